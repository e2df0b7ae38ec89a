// The application handle of enrolment tests: the complete test handle (doubles
// for the window, the browser, start at login and the two secret-store items,
// a manual clock) on a tracked task pool, and (optionally) the local HTTPS
// service as the API and console origins.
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

#include "authorization/status.h"
#include "core/app.h"
#include "core/state.h"
#include "doubles/dev_service.h"
#include "doubles/test_app.h"
#include "doubles/tracked_tasks.h"
#include "notifications/state.h"
#include "support/http.h"
#include "support/tasks.h"

namespace enrolment_test {

// One local service for the whole test program, loaded with the enrolment
// routes; it ends when the program does, and its folder of keys goes with it.
inline test_doubles::DevService& shared_service() {
  static const std::unique_ptr<test_doubles::DevService> instance = [] {
    test_doubles::DevServiceOptions options;
    options.routes = {"browser_authorizations", "client_session"};
    return std::make_unique<test_doubles::DevService>(options);
  }();
  return *instance;
}

struct Fixture : test_doubles::TestApp {
  // With `service`, the API and console origins are the service's and the
  // shared client trusts its CA; without, nothing listens there.
  explicit Fixture(test_doubles::DevService* service = nullptr)
      : TestApp(options(service)),
        service_(service),
        tasks(std::static_pointer_cast<test_doubles::TrackedTasks>(app.tasks)) {
    app.authorization_changed = [this] { notifications.wake_loop(); };
    if (service != nullptr) sync_service_clock();
  }

  ~Fixture() {
    // Ends every request, so poll tasks stop at their next cycle, then lets
    // virtual time run until no task is left.
    {
      std::lock_guard lock(state->inner_mutex);
      authorization::forget_authorization(state->inner);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tasks->wait_idle(std::chrono::milliseconds(5))) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "background tasks did not end";
        std::abort();
      }
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(2));
    }
    app.tasks.reset();
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The service's clock follows the manual clock (request lifetimes are
  // computed on it).
  void sync_service_clock() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
    service_->merge_module_state("browser_authorizations", {{"now", seconds.count()}});
  }

  // Lets virtual time run until every background task has ended; a poll
  // whose request is gone ends at its next cycle.
  bool drain(std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!tasks->wait_idle(std::chrono::milliseconds(5))) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(2));
    }
    return true;
  }

  // A copy of the authorization state, taken under the lock.
  std::optional<authorization::AuthorizationStatus> status() {
    std::lock_guard lock(state->inner_mutex);
    return state->inner.status;
  }
  std::uint64_t generation() {
    std::lock_guard lock(state->inner_mutex);
    return state->inner.generation;
  }
  bool pending() {
    std::lock_guard lock(state->inner_mutex);
    return state->inner.pending.has_value();
  }
  bool begin() {
    std::lock_guard lock(state->inner_mutex);
    return state->inner.begin;
  }
  void set_status(std::optional<authorization::AuthorizationStatus> status) {
    std::lock_guard lock(state->inner_mutex);
    state->inner.status = std::move(status);
  }
  // What a disconnect does to the authorization state.
  void disconnect() {
    std::lock_guard lock(state->inner_mutex);
    authorization::forget_authorization(state->inner);
  }

  // Waits (real time) until `done` holds for the authorization state.
  bool wait_for_status(
      const std::function<bool(const std::optional<authorization::AuthorizationStatus>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done(status());
  }

  test_doubles::DevService* service_;
  std::shared_ptr<test_doubles::TrackedTasks> tasks;

 private:
  static test_doubles::TestAppOptions options(test_doubles::DevService* service) {
    test_doubles::TestAppOptions options;
    options.http.total_timeout = std::chrono::seconds(20);
    if (service != nullptr) {
      options.http = service->client_options(options.http);
      options.api_origin = service->api_origin();
      options.console_origin = service->console_origin();
    }
    options.tasks = std::make_shared<test_doubles::TrackedTasks>();
    return options;
  }
};

}  // namespace enrolment_test
