/*
 * Tests the sync supervisor through the application's entry points (sync_now, start_sync_with,
 * get_sync_overview, apply_supervisor) and its schedule helpers. A ScriptedDriver stands in for
 * the client run, and a manual clock fixes every timestamp. The tests expect each run to emit two
 * "sync-overview" events, one as it starts and one as it ends, so they count events to follow
 * runs. Each run ends on a worker thread, so wait_overviews and then wait_idle must both pass
 * before a test reads results. The driver's mutex and condition variable let a test hold a run
 * open, to probe starts that arrive while a run is under way.
 */
#include "companion_sync/supervisor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "companion_sync/fake_interpreter.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/manual_clock.h"
#include "support/rfc3339.h"
#include "sync_status/sync_status.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_status::CompanionFailure;

// A driver double: the test decides each run's outcome and may hold it open.
struct ScriptedDriver {
  // Guards every field below. The run lambda touches them only under this lock, and the test must
  // take it too while it reads runs.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  std::optional<CompanionFailure> failure;
  bool throws = false;
  std::function<void(const fs::path&)> effect;  // files the "client" writes
  int runs = 0;

  // The returned lambda captures this, so the driver must outlive every run. It counts the run and
  // notifies before waiting on held, so a test can see the run has begun while it is still
  // blocked. Then it applies effect to the home folder, throws if asked, and returns failure,
  // where an empty optional means no companion failure.
  companion_sync::SyncDriver bind() {
    return [this](const core::App&, const fs::path& home, bool) {
      std::unique_lock lock(mutex);
      ++runs;
      changed.notify_all();
      changed.wait(lock, [this] { return !held; });
      if (effect) effect(home);
      if (throws) throw std::runtime_error("unexpected");
      return failure;
    };
  }
  // Clearing held under the lock and notifying wakes the run blocked in the lambda's wait.
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

class Supervisor : public ::testing::Test {
 protected:
  // clock_ and driver_ are declared before sync_, so they already exist here. set_ready gives the
  // authorization status for client-a, which the success paths rely on.
  Supervisor() : sync_(clock_) {
    sync_.supervisor.driver = driver_.bind();
    sync_.set_ready("client-a");
  }

  std::vector<nlohmann::json> overviews() { return sync_.shell.json_payloads("sync-overview"); }
  // A run ends on a real thread, slowly under the thread sanitizer.
  bool wait_overviews(std::size_t n) {
    return sync_.shell.wait_for_events("sync-overview", n, std::chrono::seconds(60));
  }

  // The driver writes a succeeded last-run.json for client-a in the client folder, using the given
  // completion time.
  void succeed_at(const std::string& completed) {
    driver_.effect = [completed](const fs::path& home) {
      sync_test::write_file(
          home / ".corvane/client/last-run.json",
          R"({"status":"succeeded","version":1,"clientId":"client-a","completedAt":")" + completed +
              R"("})");
    };
  }

  // The clock is never advanced unless a test does so, so runs end at 12:00:00Z. The failure
  // record's "at" depends on this.
  test_doubles::ManualClock clock_{*support::parse_rfc3339("2026-03-01T12:00:00Z")};
  ScriptedDriver driver_;
  sync_test::SyncApp sync_;
};

// held makes the first run block inside the driver. Waiting for runs == 1 ensures the driver has
// actually been entered before the second start is tried.
TEST_F(Supervisor, SecondStartDuringARunStartsNothing) {
  driver_.held = true;
  auto first = companion_sync::sync_now(sync_.app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, sync_status::RunState::Running);
  {
    std::unique_lock lock(driver_.mutex);
    driver_.changed.wait(lock, [&] { return driver_.runs == 1; });
  }
  auto second = companion_sync::sync_now(sync_.app);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, sync_status::RunState::Running);
  // Only the first run's start event exists. The second answer reports Running without emitting an
  // event or starting anything.
  EXPECT_EQ(overviews().size(), 1u);

  driver_.release();
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());
  // After release there is still exactly one driver run: two events, one start and one end.
  EXPECT_EQ(driver_.runs, 1);
  EXPECT_EQ(overviews().size(), 2u);
}

// Another process is simulated by an flock on sync.lock plus a current-run.json record. Both
// explicit and scheduled starts must answer with that record's startedAt and start no run of their
// own.
TEST_F(Supervisor, NoRunWhileAnotherProcessHoldsTheRunLock) {
  // A client left running by an earlier instance of the application: it
  // holds the run lock and its record says it runs.
  const fs::path client = sync_.home.path() / ".corvane/client";
  sync_test::write_file(
      client / "current-run.json",
      R"({"pid":4242,"version":1,"clientId":"client-a","startedAt":"2026-03-01T11:58:00Z"})");
  const int held = ::open((client / "sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  // LOCK_NB makes the test fail at once, rather than hang, if the lock cannot be taken.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  for (const bool explicit_run : {true, false}) {
    SCOPED_TRACE(explicit_run ? "asked for" : "scheduled");
    auto answer = companion_sync::start_sync_with(sync_.app, sync_.supervisor, explicit_run);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, sync_status::RunState::Running);
    EXPECT_EQ(answer->started_at, "2026-03-01T11:58:00Z");
  }
  EXPECT_FALSE(sync_.supervisor.running.load());
  EXPECT_TRUE(overviews().empty());

  // Once that client has gone, a run starts as usual.
  ::close(held);
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(driver_.runs, 1);
}

TEST_F(Supervisor, FailureShowsUntilTheNextRunStarts) {
  driver_.failure = CompanionFailure::TrustUnknown;
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());

  const auto end = overviews().back();
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["stage"], "companion");
  EXPECT_EQ(end["reason"], "trust_unknown");
  // The clock stands at 12:00:00Z, so both the end event and the stored failure record carry that
  // time.
  EXPECT_EQ(end["completedAt"], "2026-03-01T12:00:00Z");  // from the record written at the end
  auto later = companion_sync::get_sync_overview(sync_.app);
  ASSERT_TRUE(later);
  // A later overview, serialized and parsed back, must match the end event exactly, so the failure
  // persists between runs.
  EXPECT_EQ(nlohmann::json::parse(support::write_compact(sync_status::to_json(*later))), end);
  EXPECT_EQ(sync_test::read_file(sync_status::companion_failure_path(sync_.home.path())),
            R"({"at":"2026-03-01T12:00:00Z","code":"trust_unknown","version":1})");

  // The next run clears the stored failure as it starts; one that ends
  // without failure and with a later client record no longer shows it.
  driver_.failure.reset();
  // With the clock at 12:00:10, the client record's 12:00:05 completion still comes after the
  // failure's 12:00:00.
  clock_.advance(10s);
  succeed_at("2026-03-01T12:00:05Z");
  auto start = companion_sync::sync_now(sync_.app);
  ASSERT_TRUE(start);
  // The start answer already has no reason, showing that the stored failure is cleared when a run
  // starts, not when it ends.
  EXPECT_FALSE(start->reason);
  // Event counts are cumulative: two from the first run plus two from this one.
  ASSERT_TRUE(wait_overviews(4));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(overviews().back()["state"], "succeeded");
  EXPECT_FALSE(sync_.supervisor.stored_failure());
}

TEST_F(Supervisor, SuccessMovesAnExistingScheduleOnly) {
  succeed_at("2026-03-01T11:59:30Z");
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());
  // A success with no existing schedule records last-success but creates no next_run.
  EXPECT_FALSE(sync_.supervisor.next_run());  // never started: no schedule created
  EXPECT_EQ(sync_test::read_file(sync_status::last_success_path(sync_.home.path())),
            R"({"clientId":"client-a","completedAt":"2026-03-01T11:59:30Z","version":1})");

  // Once a schedule exists, a success moves it to about an hour after now. The clock stays put, so
  // the bounds are now + 60 min ± 5 min of jitter.
  sync_.supervisor.set_schedule(clock_.now() + 5min);
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(4));
  ASSERT_TRUE(sync_.wait_idle());
  const auto next = sync_.supervisor.next_run();
  ASSERT_TRUE(next);
  EXPECT_GE(*next, clock_.now() + 55min);
  EXPECT_LE(*next, clock_.now() + 65min);
}

// Without an authorization status, a succeeded client record neither moves the schedule nor writes
// last-success.
TEST_F(Supervisor, UnknownClientRecordsNoSuccess) {
  sync_.clear_status();
  succeed_at("2026-03-01T11:59:30Z");
  sync_.supervisor.set_schedule(clock_.now() + 5min);
  const auto before = sync_.supervisor.next_run();
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(sync_.supervisor.next_run(), before);
  EXPECT_FALSE(fs::exists(sync_status::last_success_path(sync_.home.path())));
}

// A throwing driver must still clear running and emit the end event, with reason
// sync_start_failed. Otherwise the following sync_now would find a run apparently under way.
TEST_F(Supervisor, AnAbandonedRunStillClearsTheFlagAndReports) {
  driver_.throws = true;
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(2));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(overviews().back()["reason"], "sync_start_failed");
  // And the next trigger is not refused.
  driver_.throws = false;
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  ASSERT_TRUE(wait_overviews(4));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(driver_.runs, 2);
}

// With no home folder, sync_now and get_sync_overview both fail, with local_state_unavailable. No
// run flag is set and no event is sent.
TEST_F(Supervisor, NoHomeFolder) {
  sync_.app.home = [] { return std::optional<fs::path>(); };
  auto answer = companion_sync::sync_now(sync_.app);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "local_state_unavailable");
  EXPECT_FALSE(companion_sync::get_sync_overview(sync_.app));
  EXPECT_FALSE(sync_.supervisor.running.load());
  EXPECT_TRUE(overviews().empty());
}

TEST_F(Supervisor, OverlayOnTheDerivedOverview) {
  sync_status::SyncOverview base;
  base.owner = "companion";
  sync_.supervisor.set_schedule(*support::parse_rfc3339("2026-03-01T09:12:44.999Z"));
  auto o = base;
  companion_sync::apply_supervisor(o, sync_.supervisor);
  // Fractions of a second are dropped, not rounded: 09:12:44.999 formats as 09:12:44Z.
  EXPECT_EQ(o.next_run_at, "2026-03-01T09:12:44Z");
  EXPECT_EQ(o.state, sync_status::RunState::Never);

  auto legacy = base;
  legacy.owner = "legacy";
  companion_sync::apply_supervisor(legacy, sync_.supervisor);
  // A schedule is overlaid only when the owner is "companion".
  EXPECT_FALSE(legacy.next_run_at);

  sync_.supervisor.failure = CompanionFailure::AppsNeedUpdate;
  sync_.supervisor.running = true;
  o = base;
  companion_sync::apply_supervisor(o, sync_.supervisor);
  // A run under way hides a stored failure: the state is Running with no reason. Once running is
  // false, the failure shows as Failed at the companion stage.
  EXPECT_EQ(o.state, sync_status::RunState::Running);
  EXPECT_FALSE(o.reason);
  sync_.supervisor.running = false;
  o = base;
  companion_sync::apply_supervisor(o, sync_.supervisor);
  EXPECT_EQ(o.state, sync_status::RunState::Failed);
  EXPECT_EQ(o.stage, "companion");
  EXPECT_EQ(o.reason, "apps_need_update");
}

TEST(AdvanceSchedule, OffsetsAndClamping) {
  companion_sync::SyncSupervisor supervisor;
  const auto now = *support::parse_rfc3339("2026-03-01T12:00:00.5Z");
  supervisor.advance_schedule_with(now, 0);
  // Without a schedule, advancing does nothing.
  EXPECT_FALSE(supervisor.next_run());  // only moves once started
  // The offset is clamped to ±300 s: -301 gives -300, and 100000 gives 300. The result is now +
  // 3600 s + clamped offset.
  for (auto [offset, expected] : {std::pair{-300, -300}, std::pair{300, 300}, std::pair{-301, -300},
                                  std::pair{100000, 300}, std::pair{0, 0}}) {
    // The schedule is reset before each case so results do not build on the previous one.
    supervisor.set_schedule(now);
    supervisor.advance_schedule_with(now, offset);
    EXPECT_EQ(*supervisor.next_run(), now + 3600s + std::chrono::seconds(expected)) << offset;
  }
}

TEST(AdvanceSchedule, JitterIsUniformWholeSecondsWithinFiveMinutes) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const auto draw = companion_sync::draw_schedule_jitter();
    ASSERT_GE(draw, -300);
    ASSERT_LE(draw, 300);
    // The bounds are inclusive, so from -300 to 300 there are 601 possible whole-second values.
    seen.insert(draw);
  }
  // 20,000 draws over 601 values miss one with a chance far below 1e-10.
  EXPECT_EQ(seen.size(), 601u);
}

}  // namespace
