#include "schedule/schedule.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "companion_sync/fake_interpreter.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/manual_clock.h"
#include "support/rfc3339.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Schedule : public ::testing::Test {
 protected:
  Schedule() : sync_(clock_) {
    // Every run succeeds at the virtual time it runs, as the client would say.
    sync_.supervisor.driver = [this](const core::App&, const fs::path& home, bool explicit_run) {
      EXPECT_FALSE(explicit_run);
      const auto now = clock_.now();
      {
        std::lock_guard lock(mutex_);
        starts_.push_back(now);
      }
      sync_test::write_file(
          home / ".corvane/client/last-run.json",
          R"({"status":"succeeded","version":1,"clientId":"client-a","completedAt":")" +
              support::format_rfc3339(now) + R"("})");
      return std::optional<sync_status::CompanionFailure>();
    };
  }
  ~Schedule() override {
    stop_ = true;
    clock_.advance(1min);
    if (loop_.joinable()) loop_.join();
  }

  std::vector<support::SystemTime> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  // One loop cycle in virtual time: the minute passes, the tick runs, the
  // run it started (if any) ends, and the loop is asleep again.
  void minute(std::size_t& sleeps) {
    clock_.advance(60s);
    ASSERT_TRUE(clock_.wait_for_sleeps_started(++sleeps));
    // A run the tick started has set the running flag already; its end (the
    // second event, sent after the schedule moved) closes the minute.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (sync_.supervisor.running.load() ||
           sync_.shell.json_payloads("sync-overview").size() % 2 != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(200us);
    }
  }

  test_doubles::ManualClock clock_{*support::parse_rfc3339("2026-03-01T00:00:00Z")};
  sync_test::SyncApp sync_;
  std::mutex mutex_;
  std::vector<support::SystemTime> starts_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(Schedule, ADayOfScheduledRuns) {
  sync_.set_ready("client-a");
  const auto start = clock_.now();
  loop_ = std::thread([this] { schedule::run_schedule(sync_.app, &stop_); });
  std::size_t sleeps = 1;
  ASSERT_TRUE(clock_.wait_for_sleeps_started(sleeps));
  EXPECT_EQ(sync_.supervisor.next_run(), start + 120s);
  EXPECT_TRUE(starts().empty());  // no catch-up without a pending takeover

  for (int m = 0; m < 24 * 60; ++m) minute(sleeps);

  const auto runs = starts();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), start + 120s);  // the second wake-up
  // A success sets the next run 55 to 65 minutes after it; the minute
  // wake-ups pick it up within the following minute.
  std::set<std::int64_t> gaps;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(runs[i] - runs[i - 1]);
    EXPECT_GE(gap, 55min);
    EXPECT_LE(gap, 66min);
    gaps.insert(gap.count());
  }
  EXPECT_GE(runs.size(), 21u);
  EXPECT_LE(runs.size(), 27u);
  EXPECT_GT(gaps.size(), 1u);  // jitter moves them
}

TEST_F(Schedule, NotEnrolledMovesTheScheduleWithoutRuns) {
  const auto start = clock_.now();
  schedule::schedule_start(sync_.app);
  clock_.set_now(start + 121s);
  schedule::schedule_tick(sync_.app);
  const auto next = sync_.supervisor.next_run();
  ASSERT_TRUE(next);
  EXPECT_GE(*next, start + 121s + 55min);
  EXPECT_LE(*next, start + 121s + 65min);
  EXPECT_TRUE(starts().empty());
}

TEST_F(Schedule, ClockJumps) {
  sync_.set_ready("client-a");
  const auto start = clock_.now();
  schedule::schedule_start(sync_.app);  // due at start + 120 s

  // Set back by a day: nothing is due until the clock reaches the due time.
  clock_.set_now(start - 24h);
  for (int m = 0; m < 5; ++m) {
    clock_.advance(60s);
    schedule::schedule_tick(sync_.app);
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(sync_.supervisor.next_run(), start + 120s);

  // Forward by a day: the next check finds the run due, starts it, and the
  // schedule lies about an hour after that moment.
  const auto jumped = start + 24h;
  clock_.set_now(jumped);
  schedule::schedule_tick(sync_.app);
  ASSERT_TRUE(sync_.wait_idle());
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0], jumped);
  const auto next = sync_.supervisor.next_run();
  ASSERT_TRUE(next);
  EXPECT_GE(*next, jumped + 55min);
  EXPECT_LE(*next, jumped + 65min);
}

TEST_F(Schedule, DeliversOwedRevocationsBeforeEachSleep) {
  sync_.state->revocations_pending = true;  // nothing is actually owed
  loop_ = std::thread([this] { schedule::run_schedule(sync_.app, &stop_); });
  ASSERT_TRUE(clock_.wait_for_sleeps_started(1));
  EXPECT_FALSE(sync_.state->revocations_pending.load());
  EXPECT_GE(sync_.revocations->calls(test_doubles::MemoryCredentialStore::Op::ReadWithoutAsking),
            1);
}

}  // namespace
