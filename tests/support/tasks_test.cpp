/*
 * Exercises the task primitives. Notify is a single stored wake-up that can end a clock's
 * sleep_for. Two clocks are covered: the real system clock, and a ManualClock whose virtual time
 * moves only through advance. Gate is an exclusive lock handed out as movable guards. The pool
 * from make_thread_pool is tested for blocking and fire-and-forget submission, growth when all
 * workers are busy, shutdown and idle behavior. A sleep returns true when a wake-up ended it and
 * false when its time ran out.
 */
#include "support/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "doubles/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using test_doubles::ManualClock;

// ---- Notify ----

TEST(Notify, WakeUpBeforeTheWaitIsKept) {
  support::Notify wake;
  // The notify comes before anyone waits, so the wake-up must be stored rather than delivered only
  // to threads already sleeping.
  wake.notify();
  const auto start = std::chrono::steady_clock::now();
  // A lost wake-up would make this wait the whole two seconds and answer false.
  EXPECT_TRUE(support::system_clock().sleep_for(2s, &wake));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Notify, SeveralWakeUpsCountAsOne) {
  support::Notify wake;
  wake.notify();
  wake.notify();
  wake.notify();
  EXPECT_TRUE(support::system_clock().sleep_for(2s, &wake));
  // The three notifies left a single wake-up. The first sleep consumed it, so the next one runs
  // out after 30 ms and try_take finds nothing.
  EXPECT_FALSE(support::system_clock().sleep_for(30ms, &wake));
  EXPECT_FALSE(wake.try_take());
}

TEST(Notify, ZeroSleepOnlyConsumesAStoredWakeUp) {
  support::Notify wake;
  // A zero or negative sleep never waits. It returns true only when a wake-up is already stored,
  // and it consumes that wake-up.
  EXPECT_FALSE(support::system_clock().sleep_for(0s, &wake));
  wake.notify();
  EXPECT_TRUE(support::system_clock().sleep_for(-1s, &wake));
  EXPECT_FALSE(wake.try_take());
}

TEST(Notify, WakesASleeperInVirtualTime) {
  ManualClock clock;
  support::Notify wake;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1h, &wake); });
  // Blocks until one thread is sleeping on the clock, so the notify reaches a sleep in progress;
  // the hour of virtual time never passes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  wake.notify();
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
  EXPECT_FALSE(wake.try_take());  // consumed by the sleeper
}

TEST(Notify, SystemClockSleeperWokenFromAnotherThread) {
  support::Notify wake;
  std::atomic<bool> started{false};
  auto slept = std::async(std::launch::async, [&] {
    started = true;
    return support::system_clock().sleep_for(10s, &wake);
  });
  while (!started) std::this_thread::yield();
  // Whether the notify lands before or during the sleep, it must end it.
  wake.notify();
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
}

// ---- Clocks ----

TEST(SystemClock, PlainSleepTakesItsTime) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(support::system_clock().sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  const auto wall = support::system_clock().now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 5s);
}

TEST(ManualClock, SleepEndsOnlyWhenVirtualTimePassesTheDeadline) {
  ManualClock clock;
  const auto t0 = clock.now();
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(60s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // next_deadline_in gives the time left until the earliest sleeper's deadline, as an optional. It
  // is empty once no one sleeps, as checked at the end.
  EXPECT_EQ(clock.next_deadline_in(), support::Duration(60s));
  clock.advance(59s);
  // After 59 of the 60 seconds the sleeper must still be waiting; the 20 ms of real time gives it
  // the chance to end too early.
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.now() - t0, 60s);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.next_deadline_in());
}

TEST(ManualClock, OneAdvanceWakesEveryDueSleeper) {
  ManualClock clock;
  auto a = std::async(std::launch::async, [&] { return clock.sleep_for(2s); });
  auto b = std::async(std::launch::async, [&] { return clock.sleep_for(1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(2s);
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(20ms), std::future_status::timeout);
  clock.advance(1h);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  // Both sleeps count as started even though both have ended, whereas sleepers() counts only
  // current ones.
  EXPECT_TRUE(clock.wait_for_sleeps_started(2));
}

TEST(ManualClock, AdvancesFromSeveralThreadsAddUp) {
  ManualClock clock;
  const auto t0 = clock.now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) clock.advance(1s);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each adding 5000 s must give exactly 20000 s; a lost update would show as a
  // shortfall.
  EXPECT_EQ(clock.now() - t0, 20000s);
}

// ---- Gate ----

TEST(Gate, ExclusiveAndHeldAcrossWaits) {
  support::Gate gate;
  {
    auto held = gate.lock();
    ASSERT_TRUE(held);
    // While the gate is held, try_lock returns an empty guard, which tests false.
    EXPECT_FALSE(gate.try_lock());
    std::atomic<bool> entered{false};
    std::thread other([&] {
      auto g = gate.lock();
      entered = true;
    });
    // The other thread gets 20 ms to enter and must still be blocked, because the guard is held.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered);
    auto moved = std::move(held);  // a guard may change hands
    // A moved-from guard is empty and releases nothing; only destroying the guard in the block
    // below opens the gate.
    EXPECT_FALSE(held);
    { auto release = std::move(moved); }
    other.join();
    EXPECT_TRUE(entered);
  }
  EXPECT_TRUE(gate.try_lock());
}

TEST(Gate, NoTwoHoldersUnderContention) {
  support::Gate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Odd iterations block until they get the gate, while even ones give up if it is held. The
        // 250 blocking entries per thread therefore give the lower bound of 8 * 250 on counter.
        auto g = (i % 2) ? gate.lock() : gate.try_lock();
        if (!g) continue;
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_GE(counter, 8 * 250);
}

// ---- Thread pool ----

TEST(ThreadPool, RunBlockingReturnsValuesAndExceptions) {
  auto pool = support::make_thread_pool(2);
  EXPECT_EQ(pool->run_blocking([] { return 41 + 1; }).get(), 42);
  auto failing = pool->run_blocking([]() -> int { throw std::runtime_error("step failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::string name = pool->run_blocking([] {
                           char buffer[32] = {};
                           pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                           return std::string(buffer);
                         })
                         .get();
  // The pool gives its worker threads a fixed name, read back here from inside a task with
  // pthread_getname_np.
  EXPECT_EQ(name, "corvane-task");
}

TEST(ThreadPool, ThrowingTaskDoesNotStopThePool) {
  auto pool = support::make_thread_pool(1);
  // Exceptions from spawned tasks have no future to reach; the single worker must outlive all four
  // and still run the next task.
  for (int i = 0; i < 4; ++i) pool->spawn([] { throw std::runtime_error("background failure"); });
  EXPECT_EQ(pool->run_blocking([] { return 7; }).get(), 7);
}

TEST(ThreadPool, ChainOfWaitingTasksLongerThanTheIdleCountCompletes) {
  // Task i waits for task i+1, and the tasks are started first to last: a
  // pool that queued work behind busy threads would never start the last one.
  constexpr int kTasks = 40;
  // Each of the first 39 tasks blocks until its successor finishes. With two threads kept, all 40
  // tasks must therefore be running at once, so the pool has to add a worker whenever none is
  // free.
  auto pool = support::make_thread_pool(2);
  std::vector<std::promise<void>> done(kTasks);
  std::vector<std::shared_future<void>> done_f;
  for (auto& p : done) done_f.push_back(p.get_future().share());
  std::atomic<bool> give_up{false};
  for (int i = 0; i < kTasks; ++i) {
    pool->spawn([&, i] {
      while (i + 1 < kTasks && done_f[i + 1].wait_for(5ms) != std::future_status::ready) {
        if (give_up) break;  // lets a starving pool drain quickly when the test fails
      }
      done[i].set_value();
    });
  }
  const bool completed = done_f[0].wait_for(10s) == std::future_status::ready;
  give_up = true;
  EXPECT_TRUE(completed);
  pool.reset();  // waits for every task
}

TEST(ThreadPool, DestructionWaitsForQueuedAndRunningTasks) {
  std::atomic<int> ran{0};
  {
    // A pool with zero kept workers still runs spawned tasks. Leaving the scope destroys the pool,
    // which must wait until all 20 tasks have run.
    auto pool = support::make_thread_pool(0);
    for (int i = 0; i < 20; ++i) {
      pool->spawn([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 20);
}

// How often a thread of this process went to sleep; -1 when it has ended.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 is a prefix test. The label is 24 characters long, so substr(24) leaves
    // the count with leading blanks, which stol skips.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(ThreadPool, KeptWorkersSleepUntilWorkWhileSurplusOnesEnd) {
  // Three tasks at once make three workers; once idle, one is kept and two
  // are surplus. Over more than the surplus wait, the kept one must not
  // wake at all (an idle application pays for every wake-up) and the
  // surplus ones must end.
  auto pool = support::make_thread_pool(1);
  std::mutex mutex;
  std::set<pid_t> workers;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(pool->run_blocking([&, released] {
      {
        std::lock_guard lock(mutex);
        workers.insert(static_cast<pid_t>(::gettid()));
      }
      released.wait();
    }));
  }
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return workers.size();
  };
  // Waits up to 2 s (200 tries of 10 ms) for three distinct thread ids. Since each task blocks on
  // released, the three ids prove three workers ran at once.
  for (int i = 0; i < 200 && seen() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen(), 3u);
  release.set_value();
  for (auto& d : done) d.wait();
  std::this_thread::sleep_for(200ms);  // every worker back to waiting

  std::map<pid_t, long> before;
  for (pid_t tid : workers) before[tid] = voluntary_switches(tid);
  std::this_thread::sleep_for(12s);
  int alive = 0;
  for (pid_t tid : workers) {
    const long now = voluntary_switches(tid);
    // A worker whose status file is gone returns -1 and is counted as ended, not as woken.
    if (now < 0) continue;  // ended
    ++alive;
    EXPECT_EQ(now, before[tid]) << "the kept worker woke while idle";
  }
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(pool->run_blocking([] { return 5; }).get(), 5);  // the kept worker still serves
}

TEST(ThreadPool, TaskMayDropTheLastReferenceToItsPool) {
  auto pool = support::make_thread_pool(1);
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  auto keep = pool;
  // The task owns a second reference and drops it while running. Whichever reset comes last
  // destroys the pool, so destruction may happen on the pool's own worker thread.
  pool->spawn([keep = std::move(keep), &finished]() mutable {
    keep.reset();
    finished.set_value();
  });
  pool.reset();  // may run before or after the task's reset
  // In either order the task must reach set_value within 10 s, without the test hanging.
  EXPECT_EQ(finished_f.wait_for(10s), std::future_status::ready);
}

}  // namespace
