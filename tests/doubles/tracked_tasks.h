// A task runner that knows how many tasks it still runs, so that a test ends
// only after every background or follow-up task has let go of its fixture.
// Safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "support/tasks.h"

namespace test_doubles {

class TrackedTasks final : public support::TaskRunner {
 public:
  explicit TrackedTasks(unsigned keep_idle = 4) : pool_(support::make_thread_pool(keep_idle)) {}

  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    pool_->spawn([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // drop the task's handles before it counts as done
      std::lock_guard lock(mutex_);
      --running_;
      idle_.notify_all();
    });
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::shared_ptr<support::TaskRunner> pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace test_doubles
