// The application handle of the notification tests: the local service as the
// console (notifications and client-session routes), an enrolled client in
// the secret-store double, the in-memory notification center, a recording
// window and URL opener, a manual clock and a private home folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authorization/status.h"
#include "core/app.h"
#include "core/state.h"
#include "doubles/dev_service.h"
#include "doubles/manual_clock.h"
#include "doubles/memory_credential_store.h"
#include "doubles/memory_notification_center.h"
#include "doubles/recording_process_runner.h"
#include "doubles/recording_shell.h"
#include "doubles/temp_folder.h"
#include "doubles/tracked_tasks.h"
#include "notifications/choice.h"
#include "notifications/loop.h"
#include "notifications/state.h"
#include "support/http.h"
#include "support/tasks.h"

namespace notifications_test {

inline const std::string kClientId = "client-notify";
inline const std::string kToken(43, 't');

inline std::string managed_record(const std::string& id, const std::string& token) {
  return R"({"client":{"id":")" + id + R"(","clientToken":")" + token +
         R"(","displayName":"Desk","providers":["codex"],"updatePolicy":"manual"},"releaseTrust":null})";
}

// A delivery id: "outbound-" and 32 hexadecimal digits ending in `n`.
inline std::string delivery_id(int n) {
  std::string digits = std::to_string(n);
  return "outbound-" + std::string(32 - digits.size(), '0') + digits;
}

inline nlohmann::json item(int n, const std::string& kind = "assigned",
                           const std::string& path = "/work/item-1",
                           const nlohmann::json& title = "Задача") {
  return {{"id", delivery_id(n)}, {"kind", kind}, {"workItemTitle", title}, {"path", path}};
}

// One local service for the whole test program; it ends when the program
// does, and its folder of keys goes with it.
inline test_doubles::DevService& shared_service() {
  static const std::unique_ptr<test_doubles::DevService> instance = [] {
    test_doubles::DevServiceOptions options;
    options.routes = {"notifications", "client_session", "browser_authorizations"};
    return std::make_unique<test_doubles::DevService>(options);
  }();
  return *instance;
}

class Fixture : public ::testing::Test {
 protected:
  Fixture() : service(shared_service()) {
    service.reset();
    service.merge_module_state("notifications", {{"tokens", {{kClientId, kToken}}}});
    auto client = service.client(support::HttpOptions{});
    core::RuntimeConfig config;
    config.api_origin = service.api_origin();
    config.console_origin = service.console_origin();
    state = std::make_unique<core::RuntimeState>(std::make_shared<authorization::RuntimeInner>(),
                                                 managed, revocations, std::move(client), config);
    app.shell = &shell;
    app.url_opener = &opener;
    app.notification_center = &center;
    app.clock = &clock;
    app.tasks = tasks;
    app.processes = &processes;
    app.state = state.get();
    app.notifications = &notifications;
    const std::filesystem::path folder = home.path();
    app.home = [folder] { return std::optional<std::filesystem::path>(folder); };
    set_ready(true);
  }

  ~Fixture() override {
    settle();
    app.tasks.reset();
  }

  // Stops the loop and waits until no follow-up task runs.
  void settle() {
    stop_loop();
    EXPECT_TRUE(tasks->wait_idle());
  }

  void set_ready(bool ready) {
    std::lock_guard lock(state->inner_mutex);
    if (ready) {
      state->inner.status = authorization::AuthorizationStatus::ready(kClientId);
    } else {
      state->inner.status.reset();
    }
  }

  void choose(bool on) { ASSERT_TRUE(notifications::store_on_this_computer(home.path(), on).ok()); }

  std::vector<test_doubles::RecordedRequest> sent() {
    return service.requests("/api/desktop/notifications");
  }
  std::vector<nlohmann::json> sent_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& request : sent()) out.push_back(request.json());
    return out;
  }
  nlohmann::json reports() {
    auto state_now = service.module_state("notifications");
    return state_now.contains("reports") ? state_now["reports"] : nlohmann::json::array();
  }

  // The loop on a thread of its own, stopped by the destructor.
  void start_loop() {
    loop_ = std::thread([this] { notifications::run_notification_loop(app, &stop_); });
  }
  void stop_loop() {
    if (!loop_.joinable()) return;
    stop_ = true;
    notifications.wake_loop();
    loop_.join();
  }
  // Waits until the loop has started its `n`th wait; answers that wait's length.
  std::optional<support::Duration> nth_wait(std::size_t n) {
    if (!clock.wait_for_sleeps_started(n)) return std::nullopt;
    if (!clock.wait_for_sleepers(1)) return std::nullopt;
    return clock.next_deadline_in();
  }

  test_doubles::DevService& service;
  test_doubles::TempFolder home;
  test_doubles::ManualClock clock;
  test_doubles::RecordingShell shell;
  test_doubles::RecordingUrlOpener opener;
  test_doubles::MemoryNotificationCenter center;
  test_doubles::RecordingProcessRunner processes;
  notifications::NotificationState notifications;
  std::shared_ptr<test_doubles::MemoryCredentialStore> managed =
      std::make_shared<test_doubles::MemoryCredentialStore>(managed_record(kClientId, kToken));
  std::shared_ptr<test_doubles::MemoryCredentialStore> revocations =
      std::make_shared<test_doubles::MemoryCredentialStore>();
  std::shared_ptr<test_doubles::TrackedTasks> tasks =
      std::make_shared<test_doubles::TrackedTasks>(2);
  std::unique_ptr<core::RuntimeState> state;
  core::App app;

 private:
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace notifications_test
