// The task layer. Asynchronous command bodies, background loops and blocking
// steps all run on real threads: a body may hold a gate across a secret-store
// prompt or a 20-second request, so nothing may share a thread with work that
// waits on it. The pool grows when every worker is busy, so no task starves.
//
// Time goes through `Clock`: production uses the system clock; tests use a
// manual clock and advance it, so 2-second polls, 60-second cycles and hourly
// schedules run in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace support {

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Notify;

// Wall time plus waiting. All members are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() = 0;
  // Blocks until `d` has passed on this clock. Returns early, answering true,
  // when `wake` is given and holds (or receives) a wake-up, which it consumes.
  virtual bool sleep_for(Duration d, Notify* wake = nullptr) = 0;
};

// The real clock.
Clock& system_clock();

// A notify primitive that stores at most one wake-up: `notify` when nobody
// waits leaves one permit; several notifies before the next wait count as one.
// Never fails, never blocks.
class Notify {
 public:
  void notify();
  // Consumes a stored wake-up if there is one.
  bool try_take();

  // Internal to clocks: waits on this notify's condition with a deadline
  // checker. Answers true when a wake-up was consumed.
  template <class Pred>
  bool wait_until_woken_or(std::unique_lock<std::mutex>& lock, Pred&& done);
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& condition() { return cv_; }
  bool take_locked() {
    bool had = permit_;
    permit_ = false;
    return had;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// An asynchronous gate: a mutex that may be held across long waits and is
// released by the thread that took it. `lock` waits; `try_lock` does not.
class Gate {
 public:
  class Guard {
   public:
    explicit Guard(Gate* gate) : gate_(gate) {}
    Guard(Guard&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (gate_) gate_->unlock(); }
    explicit operator bool() const { return gate_ != nullptr; }
   private:
    Gate* gate_;
  };
  Guard lock();
  Guard try_lock();  // an empty guard when the gate is taken

 private:
  void unlock();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Runs tasks. Production: a pool of threads that grows when all are busy and
// keeps a few idle ones. Tests may use the same pool (it is deterministic
// enough) or an inline runner.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts `task` and returns at once. The task's exceptions are swallowed:
  // background work never stops the application.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs `step` on the blocking pool and waits for its result. Answers
  // nullopt-like failure through the future when the step throws.
  template <class F>
  auto run_blocking(F&& step) -> std::future<decltype(step())> {
    using R = decltype(step());
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(step));
    auto result = job->get_future();
    spawn([job] { (*job)(); });
    return result;
  }
};

// The application's runner: a growable pool. Threads are named "corvane-task".
std::shared_ptr<TaskRunner> make_thread_pool(unsigned keep_idle = 4);

}  // namespace support
