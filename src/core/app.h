// The application handle: what every command body and background task is
// given. It names the platform seams and the three pieces of shared state;
// it owns nothing. It is complete when built: every seam is a reference, so
// no module chooses a default or checks for a missing one. Start-up builds
// one for the life of the process; tests build one from doubles.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/command_failure.h"
#include "core/failures.h"
#include "support/json.h"
#include "support/result.h"
#include "support/tasks.h"

namespace platform {
class Shell;
class UrlOpener;
class LaunchAtLogin;
class NotificationCenter;
}  // namespace platform

namespace support {
class ProcessRunner;
}

namespace notifications {
class NotificationState;
}

namespace runtime {
struct TrustConfig;
}

namespace companion_sync {
struct SyncSupervisor;
}

namespace core {

struct RuntimeState;

struct App {
  platform::Shell& shell;
  platform::UrlOpener& url_opener;
  platform::LaunchAtLogin& launch_at_login;
  // A desktop without notifications is given `platform::NoNotificationCenter`.
  platform::NotificationCenter& notification_center;
  support::Clock& clock;
  // Never null. Shared, so that a task holding a copy of the handle keeps
  // the pool it runs on.
  std::shared_ptr<support::TaskRunner> tasks;
  support::ProcessRunner& processes;
  RuntimeState& state;
  companion_sync::SyncSupervisor& supervisor;
  notifications::NotificationState& notifications;
  // What the runtime installer trusts and downloads from: the built-in
  // configuration in the shipped executable, a test key in tests.
  const runtime::TrustConfig& runtime_trust;
  // The shell's home-folder lookup; never empty, reads no file and never
  // blocks.
  std::function<std::optional<std::filesystem::path>()> home;

  // Calls from a module to one above it, given at the composition root so
  // that no module includes a higher one. Each runs on the caller's thread
  // and returns at once. Never empty: one with nothing to do is a no-op.
  //
  // Starts a sync run that is not explicit and drops its answer (enrolment,
  // when a legacy takeover is pending at a start).
  std::function<void(const App&)> start_sync;
  // The authorization status changed (the notification loop wakes).
  std::function<void()> authorization_changed;
};

// The user's home folder, or "local_state_unavailable" when there is none.
support::Result<std::filesystem::path, CommandFailure> user_home(const App& app);

// Brings the main window forward; safe from any thread.
void show_main_window(const App& app);

// Sends `event` with `payload` to the page; failures are ignored.
void emit_event(const App& app, std::string_view event, const support::OrderedJson& payload);

}  // namespace core
