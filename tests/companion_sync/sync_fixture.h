// A small application for the sync engine's tests: the complete test handle
// (recording shell, in-memory secret-store items, supervisor, notification
// state, temporary home folder) on a thread pool and a clock of the test's.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "authorization/status.h"
#include "core/state.h"
#include "doubles/test_app.h"
#include "support/http.h"
#include "support/tasks.h"

namespace sync_test {

struct SyncApp : test_doubles::TestApp {
  // `options` names the origins and the seams a test gives itself (the
  // runtime trust, the process runner); the clock is `run_clock`.
  explicit SyncApp(support::Clock& run_clock, test_doubles::TestAppOptions options = {})
      : TestApp(with_clock(std::move(options), run_clock)), tasks(app.tasks) {
    state->revocations_pending = false;
    app.authorization_changed = [this] { notifications.wake_loop(); };
  }

  SyncApp(const SyncApp&) = delete;
  SyncApp& operator=(const SyncApp&) = delete;

  // Tasks hold copies of the handle, and with it the pool: wait until the
  // last of them is gone, so the pool is never released from its own thread.
  ~SyncApp() {
    app.tasks.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tasks.use_count() > 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void set_ready(const std::string& client_id) {
    std::lock_guard lock(state->inner_mutex);
    state->inner.status = authorization::AuthorizationStatus::ready(client_id);
  }
  void clear_status() {
    std::lock_guard lock(state->inner_mutex);
    state->inner.status.reset();
  }

  // Waits until no run is under way (real time).
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (supervisor.running.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The pool, held apart from the handle so that the destructor can wait
  // for the tasks' copies.
  std::shared_ptr<support::TaskRunner> tasks;

 private:
  static test_doubles::TestAppOptions with_clock(test_doubles::TestAppOptions options,
                                                 support::Clock& run_clock) {
    options.clock = &run_clock;
    return options;
  }
};

}  // namespace sync_test
