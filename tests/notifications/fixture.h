// The application handle of the notification tests: the complete test handle
// with the local service as the console (notifications and client-session
// routes), an enrolled client in the secret-store double, the in-memory
// notification center (or a test's own), a recording process runner and a
// tracked task pool.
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
#include "doubles/memory_credential_store.h"
#include "doubles/memory_notification_center.h"
#include "doubles/recording_process_runner.h"
#include "doubles/test_app.h"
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

// The seams the notification tests give the handle; built before it.
struct NotificationSeams {
  test_doubles::MemoryNotificationCenter center;
  test_doubles::RecordingProcessRunner processes;
  std::shared_ptr<test_doubles::TrackedTasks> tasks =
      std::make_shared<test_doubles::TrackedTasks>(2);
};

class Fixture : public ::testing::Test,
                protected NotificationSeams,
                protected test_doubles::TestApp {
 protected:
  Fixture() : Fixture(nullptr) {}
  // With `desktop`, the handle shows notifications there instead of in
  // `center`.
  explicit Fixture(platform::NotificationCenter* desktop)
      : TestApp(options(*this, desktop)), service(shared_service()) {
    service.reset();
    service.merge_module_state("notifications", {{"tokens", {{kClientId, kToken}}}});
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

 private:
  static test_doubles::TestAppOptions options(NotificationSeams& seams,
                                              platform::NotificationCenter* desktop) {
    test_doubles::DevService& console = shared_service();
    return {.api_origin = console.api_origin(),
            .console_origin = console.console_origin(),
            .http = console.client_options(),
            .managed = std::make_shared<test_doubles::MemoryCredentialStore>(
                managed_record(kClientId, kToken)),
            .notification_center = desktop != nullptr ? desktop : &seams.center,
            .processes = &seams.processes,
            .tasks = seams.tasks};
  }

  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace notifications_test
