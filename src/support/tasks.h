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
  // A stored wake-up ends even a zero or negative sleep with true.
  virtual bool sleep_for(Duration d, Notify* wake = nullptr) = 0;
};

// The real clock.
Clock& system_clock();

// A notify primitive that stores at most one wake-up: `notify` when nobody
// waits leaves one permit; several notifies before the next wait count as
// one. All members are safe to call from any thread.
class Notify {
 public:
  // Stores the wake-up and wakes a waiter. Never fails, never blocks for long.
  void notify();
  // Consumes a stored wake-up if there is one.
  bool try_take();

  // Blocks until a wake-up arrives (consumed; true) or the steady clock
  // reaches `deadline` (false). A stored wake-up ends it at once.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  // For clock implementations. Blocks until a wake-up arrives (consumed;
  // true) or `done()` holds (false); a stored wake-up wins over `done`.
  // `done` runs under this notify's lock, so it must not take locks that are
  // held while calling `poke`; whoever makes it true calls `poke` afterwards.
  bool wait_for_wake_or(const std::function<bool()>& done);
  // Makes every waiter re-check its condition; stores nothing.
  void poke();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// An asynchronous gate: a mutex that may be held across long waits and is
// released by the thread that took it. `lock` waits; `try_lock` does not.
// Not reentrant: a thread that locks a gate it holds waits forever.
class Gate {
 public:
  class Guard {
   public:
    explicit Guard(Gate* gate) : gate_(gate) {}
    Guard(Guard&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (gate_) gate_->unlock();
    }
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
// keeps a few idle ones. Tests use the same pool.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts `task` and returns at once. The task's exceptions are swallowed:
  // background work never stops the application.
  virtual void spawn(std::function<void()> task) = 0;
  // Starts `step` on the pool and returns its future at once; the caller
  // waits on it. When the step throws, the future holds the exception.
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
// A task never waits for a free thread: when every thread is busy a new one
// starts (if the system refuses a thread, the task waits for the next free
// one, or runs on the caller when the pool has no thread at all). Threads
// idle beyond `keep_idle` end after a while. Destroying the pool waits for
// the tasks already started or queued to finish.
std::shared_ptr<TaskRunner> make_thread_pool(unsigned keep_idle = 4);

}  // namespace support
