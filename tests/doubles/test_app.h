// A complete application handle built from doubles, for the tests of every
// module that takes one. It owns a recording window, URL opener and start at
// login, a manual clock, a desktop without notifications, the POSIX process
// runner, the shared state over in-memory secret-store items, a sync
// supervisor, the notification state and a private home folder, and it uses
// the built-in runtime trust and a small thread pool. A test gives the seams
// it cares about in `TestAppOptions`; the handle is built once from them.
// The handle's value members (`tasks`, `home` and the hooks) may be replaced
// afterwards; the hooks do nothing until a test gives them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "authorization/status.h"
#include "companion_sync/supervisor.h"
#include "core/app.h"
#include "core/state.h"
#include "doubles/manual_clock.h"
#include "doubles/memory_credential_store.h"
#include "doubles/recording_shell.h"
#include "doubles/temp_folder.h"
#include "notifications/state.h"
#include "platform/launch_at_login.h"
#include "platform/notification_center.h"
#include "runtime/trust.h"
#include "support/http.h"
#include "support/process.h"
#include "support/tasks.h"

namespace test_doubles {

struct TestAppOptions {
  // The shared state's origins and HTTP client. Nothing listens at the
  // default origins.
  std::string api_origin = "https://127.0.0.1:9/agent-api";
  std::string console_origin = "https://127.0.0.1:9";
  support::HttpOptions http{};
  // The two secret-store items; empty in-memory ones when not given.
  std::shared_ptr<MemoryCredentialStore> managed{};
  std::shared_ptr<MemoryCredentialStore> revocations{};
  // Seams in place of the handle's own doubles; each one not given is the
  // fixture's.
  support::Clock* clock = nullptr;
  platform::LaunchAtLogin* launch_at_login = nullptr;
  platform::NotificationCenter* notification_center = nullptr;
  support::ProcessRunner* processes = nullptr;
  const runtime::TrustConfig* runtime_trust = nullptr;
  // A pool of two idle threads when not given.
  std::shared_ptr<support::TaskRunner> tasks{};
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {})
      : managed(options.managed ? options.managed : std::make_shared<MemoryCredentialStore>()),
        revocations(options.revocations ? options.revocations
                                        : std::make_shared<MemoryCredentialStore>()),
        state(make_state(options, managed, revocations)),
        app{
            .shell = shell,
            .url_opener = opener,
            .launch_at_login = options.launch_at_login ? *options.launch_at_login : login,
            .notification_center =
                options.notification_center ? *options.notification_center : no_notifications,
            .clock = options.clock ? *options.clock : clock,
            .tasks = options.tasks ? options.tasks : support::make_thread_pool(2),
            .processes = options.processes ? *options.processes : posix_processes,
            .state = *state,
            .supervisor = supervisor,
            .notifications = notifications,
            .runtime_trust =
                options.runtime_trust ? *options.runtime_trust : runtime::built_in_trust(),
            .home = [folder = home.path()] { return std::optional<std::filesystem::path>(folder); },
            .start_sync = [](const core::App&) {},
            .authorization_changed = [] {},
        } {}

  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  TempFolder home;
  RecordingShell shell;
  RecordingUrlOpener opener;
  FakeLaunchAtLogin login;
  ManualClock clock;
  platform::NoNotificationCenter no_notifications;
  support::PosixProcessRunner posix_processes;
  companion_sync::SyncSupervisor supervisor;
  notifications::NotificationState notifications;
  std::shared_ptr<MemoryCredentialStore> managed;
  std::shared_ptr<MemoryCredentialStore> revocations;
  std::unique_ptr<core::RuntimeState> state;
  // Last, so that it goes first: when it holds the last handle on the pool,
  // the pool waits for its tasks while everything they use is still there.
  core::App app;

 private:
  static std::unique_ptr<core::RuntimeState> make_state(
      const TestAppOptions& options, std::shared_ptr<MemoryCredentialStore> managed,
      std::shared_ptr<MemoryCredentialStore> revocations) {
    auto client = support::HttpClient::build(options.http);
    if (!client) throw std::runtime_error("cannot build the HTTP client");
    return std::make_unique<core::RuntimeState>(
        std::make_shared<authorization::RuntimeInner>(), std::move(managed), std::move(revocations),
        std::move(client.value()), core::RuntimeConfig{options.api_origin, options.console_origin});
  }
};

}  // namespace test_doubles
