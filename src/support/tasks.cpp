#include "support/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

namespace support {

// ---- Notify ----

void Notify::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool Notify::try_take() {
  std::lock_guard lock(mutex_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return permit_; });
  const bool had = permit_;
  permit_ = false;
  return had;
}

bool Notify::wait_for_wake_or(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return permit_ || done(); });
  const bool had = permit_;
  permit_ = false;
  return had;
}

void Notify::poke() {
  // Taking the lock orders this after a waiter's check of its condition.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// ---- The system clock ----

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() override { return std::chrono::system_clock::now(); }

  bool sleep_for(Duration d, Notify* wake) override {
    if (wake == nullptr) {
      if (d > Duration::zero()) std::this_thread::sleep_for(d);
      return false;
    }
    if (d <= Duration::zero()) return wake->try_take();
    // Waiting runs on the steady clock, so changes of the wall time do not
    // stretch or cut a sleep; very long sleeps are capped to avoid overflow.
    const auto start = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - start;
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return wake->wait_until(step >= room ? std::chrono::steady_clock::time_point::max()
                                         : start + step);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- Gate ----

Gate::Guard Gate::lock() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
  return Guard(this);
}

Gate::Guard Gate::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return Guard(nullptr);
  held_ = true;
  return Guard(this);
}

void Gate::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_one();
}

// ---- The thread pool ----

namespace {

// How long a thread beyond the idle allowance waits for work before ending.
constexpr std::chrono::seconds kSurplusIdle{10};

struct PoolState {
  std::mutex mutex;
  std::condition_variable work;      // a task was queued, or the pool stops
  std::condition_variable finished;  // a worker ended
  std::deque<std::function<void()>> queue;
  unsigned idle = 0;   // workers waiting for a task
  unsigned alive = 0;  // workers started and not yet ended
  unsigned keep_idle = 0;
  bool stopping = false;
};

// The pool whose worker the current thread is, if any.
thread_local const PoolState* t_worker_of = nullptr;

void run_worker(const std::shared_ptr<PoolState>& state) {
  pthread_setname_np(pthread_self(), "corvane-task");
  t_worker_of = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Background work never stops the application.
      }
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const auto has_work = [&] { return !state->queue.empty() || state->stopping; };
    if (state->idle <= state->keep_idle) {
      // A kept worker waits without a time limit: waking now and then only
      // to wait again would cost the idle application wake-ups for nothing.
      state->work.wait(lock, has_work);
      --state->idle;
      continue;
    }
    const bool woken = state->work.wait_for(lock, kSurplusIdle, has_work);
    --state->idle;
    if (!woken && state->idle >= state->keep_idle) break;  // surplus thread, long idle
  }
  --state->alive;
  state->finished.notify_all();
}

class ThreadPool final : public TaskRunner {
 public:
  explicit ThreadPool(unsigned keep_idle) : state_(std::make_shared<PoolState>()) {
    state_->keep_idle = keep_idle;
  }

  ~ThreadPool() override {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    // A task may drop the last reference to its own pool: then the worker
    // running this destructor is still alive and must not wait for itself.
    const unsigned self = t_worker_of == state_.get() ? 1 : 0;
    state_->finished.wait(lock, [&] { return state_->alive == self; });
  }

  void spawn(std::function<void()> task) override {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // Each queued task needs its own idle worker; otherwise start one more.
    if (state_->queue.size() <= state_->idle) {
      state_->work.notify_one();
      return;
    }
    ++state_->alive;
    try {
      std::thread([state = state_] { run_worker(state); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task runs when a worker comes free.
      --state_->alive;
      if (state_->alive == 0) {
        // Nobody would ever pick it up; run it here rather than lose it.
        std::function<void()> orphan = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        try {
          orphan();
        } catch (...) {
        }
      }
    }
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

std::shared_ptr<TaskRunner> make_thread_pool(unsigned keep_idle) {
  return std::make_shared<ThreadPool>(keep_idle);
}

}  // namespace support
