// A clock for virtual time. `now()` only moves when a test calls `advance`
// (or `set_now`); `sleep_for` blocks the calling thread until the virtual
// time passes its deadline or its Notify is signalled. Tests wait for the
// code under test to reach a sleep with `wait_for_sleepers`, so nothing
// depends on real delays.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "support/tasks.h"

namespace test_doubles {

class ManualClock final : public support::Clock {
 public:
  // 2026-01-01T00:00:00Z unless the test says otherwise.
  explicit ManualClock(
      support::SystemTime start = support::SystemTime(std::chrono::seconds(1767225600)))
      : now_ns_(start.time_since_epoch().count()) {}

  support::SystemTime now() override {
    return support::SystemTime(support::Duration(now_ns_.load()));
  }

  bool sleep_for(support::Duration d, support::Notify* wake = nullptr) override {
    support::Notify own;  // nobody signals it: a plain sleep waits for time alone
    support::Notify& notify = wake != nullptr ? *wake : own;
    const std::int64_t start = now_ns_.load();
    const std::int64_t step = std::max<std::int64_t>(d.count(), 0);
    const std::int64_t deadline = step > std::numeric_limits<std::int64_t>::max() - start
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : start + step;
    Sleeper sleeper{&notify, deadline};
    {
      std::lock_guard lock(mutex_);
      sleepers_.push_back(&sleeper);
      ++sleeps_started_;
    }
    changed_.notify_all();
    const bool woken =
        notify.wait_for_wake_or([this, deadline] { return now_ns_.load() >= deadline; });
    {
      std::lock_guard lock(mutex_);
      sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
    }
    changed_.notify_all();
    return woken;
  }

  // Moves virtual time forward and wakes every sleeper whose deadline passed.
  // Advances from several threads add up.
  void advance(support::Duration d) {
    std::lock_guard lock(mutex_);
    store_and_wake(now_ns_.load() + d.count());
  }

  void set_now(support::SystemTime t) {
    std::lock_guard lock(mutex_);
    store_and_wake(t.time_since_epoch().count());
  }

  // Blocks (in real time, at most `limit`) until at least `n` threads are
  // inside sleep_for. Answers whether they got there.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
  }

  // Blocks until `n` sleeps in total have started since the clock was made,
  // for loops that sleep again right after waking.
  bool wait_for_sleeps_started(std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleeps_started_ >= n; });
  }

  std::size_t sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // The shortest virtual time left among the current sleepers; nullopt when nobody sleeps.
  std::optional<support::Duration> next_deadline_in() {
    std::lock_guard lock(mutex_);
    std::optional<support::Duration> best;
    for (Sleeper* s : sleepers_) {
      const support::Duration left(std::max<std::int64_t>(s->deadline_ns - now_ns_.load(), 0));
      if (!best || left < *best) best = left;
    }
    return best;
  }

 private:
  // Called with mutex_ held.
  void store_and_wake(std::int64_t ns) {
    now_ns_.store(ns);
    for (Sleeper* s : sleepers_) s->notify->poke();
  }

  struct Sleeper {
    support::Notify* notify;
    std::int64_t deadline_ns;
  };

  std::atomic<std::int64_t> now_ns_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleeper*> sleepers_;
  std::size_t sleeps_started_ = 0;
};

}  // namespace test_doubles
