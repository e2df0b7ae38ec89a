#include "companion_sync/supervisor.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>

#include "authorization/flow.h"
#include "companion_sync/driver.h"
#include "legacy/run_lock.h"
#include "support/rfc3339.h"
#include "sync_status/sync_status.h"

namespace companion_sync {

namespace {

constexpr std::int64_t kJitterSeconds = 300;
constexpr std::chrono::seconds kScheduleInterval{3600};

support::SystemTime now_of(const core::App& app) { return app.clock.now(); }

sync_status::SyncOverview derive(const core::App& app, const std::filesystem::path& home) {
  return sync_status::read_overview_for(home, now_of(app), authorization::current_client_id(app));
}

// Everything that must happen once a run is over, however it ended: the
// failure is stored and recorded, the running flag is cleared, the overview
// is rebuilt, a success moves the schedule, and the window hears of it.
// When the task is dropped without running, or the run throws, the finish
// still happens, with the run counted as one that could not start.
class RunFinish {
 public:
  RunFinish(core::App app, SyncSupervisor& supervisor, std::filesystem::path home)
      : app_(std::move(app)), supervisor_(supervisor), home_(std::move(home)) {}
  RunFinish(const RunFinish&) = delete;
  RunFinish& operator=(const RunFinish&) = delete;
  ~RunFinish() {
    if (!done_) finish(sync_status::CompanionFailure::SyncStartFailed);
  }

  const core::App& app() const { return app_; }
  const std::filesystem::path& home() const { return home_; }

  void finish(std::optional<sync_status::CompanionFailure> failure) noexcept {
    if (done_) return;
    done_ = true;
    try {
      if (failure) {
        std::lock_guard lock(supervisor_.failure_mutex);
        supervisor_.failure = failure;
        sync_status::record_companion_failure(home_, *failure,
                                              support::format_rfc3339(now_of(app_)));
      }
    } catch (...) {
      // The record is best effort; the flag below must still be cleared.
    }
    supervisor_.running.store(false);
    try {
      auto overview = derive(app_, home_);
      auto client_id = authorization::current_client_id(app_);
      if (overview.state == sync_status::RunState::Succeeded && overview.completed_at &&
          client_id) {
        sync_status::record_last_success(home_, *client_id, *overview.completed_at);
        supervisor_.advance_schedule(now_of(app_));
      }
      apply_supervisor(overview, supervisor_);
      emit_sync_overview(app_, overview);
    } catch (...) {
      // Nothing is left to undo: the flag is already clear.
    }
  }

 private:
  core::App app_;
  SyncSupervisor& supervisor_;
  std::filesystem::path home_;
  bool done_ = false;
};

}  // namespace

std::int64_t draw_schedule_jitter() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device source;
    std::array<std::uint32_t, 8> seed{};
    for (auto& word : seed) word = source();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  std::uniform_int_distribution<std::int64_t> offset(-kJitterSeconds, kJitterSeconds);
  return offset(generator);
}

void SyncSupervisor::advance_schedule(support::SystemTime now) {
  advance_schedule_with(now, draw_schedule_jitter());
}

void SyncSupervisor::advance_schedule_with(support::SystemTime now, std::int64_t offset_seconds) {
  const auto offset =
      std::chrono::seconds(std::clamp(offset_seconds, -kJitterSeconds, kJitterSeconds));
  std::lock_guard lock(schedule_mutex);
  if (!schedule) return;
  schedule = now + kScheduleInterval + offset;
}

void SyncSupervisor::set_schedule(support::SystemTime at) {
  std::lock_guard lock(schedule_mutex);
  schedule = at;
}

std::optional<support::SystemTime> SyncSupervisor::next_run() {
  std::lock_guard lock(schedule_mutex);
  return schedule;
}

std::optional<sync_status::CompanionFailure> SyncSupervisor::stored_failure() {
  std::lock_guard lock(failure_mutex);
  return failure;
}

support::Result<sync_status::SyncOverview, core::CommandFailure> start_sync_with(
    const core::App& app, SyncSupervisor& supervisor, bool explicit_run) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());

  auto overview = derive(app, *home);
  overview.state = sync_status::RunState::Running;
  overview.stage.reset();
  overview.reason.reset();

  // A sync client this instance did not start (one an earlier instance left
  // behind, or a legacy run) holds the run lock: a second client must not
  // start beside it. The answer shows a run under way, as for our own run.
  if (legacy::run_lock_held(*home)) return overview;
  if (supervisor.running.exchange(true)) return overview;
  {
    std::lock_guard lock(supervisor.failure_mutex);
    supervisor.failure.reset();
  }
  emit_sync_overview(app, overview);

  auto finish = std::make_shared<RunFinish>(app, supervisor, *home);
  SyncDriver driver =
      supervisor.driver ? supervisor.driver : SyncDriver(companion_sync::drive_sync);
  try {
    app.tasks->spawn([finish, driver = std::move(driver), explicit_run]() mutable {
      // The failure is set inside the handler, not before the call: g++ 12 at
      // -O2 drops an initial value that only the exception path would read.
      std::optional<sync_status::CompanionFailure> failure;
      try {
        failure = driver(finish->app(), finish->home(), explicit_run);
      } catch (...) {
        // An unexpected end of the run counts as a run that could not start.
        failure = sync_status::CompanionFailure::SyncStartFailed;
      }
      finish->finish(failure);
    });
  } catch (...) {
    // The task could not be started: `finish` ends the run when it goes.
  }
  return overview;
}

void apply_supervisor(sync_status::SyncOverview& overview, SyncSupervisor& supervisor) {
  if (overview.owner == "companion") {
    auto next = supervisor.next_run();
    if (next) {
      overview.next_run_at = support::format_rfc3339(*next);
    } else {
      overview.next_run_at.reset();
    }
  }
  if (supervisor.running.load()) {
    overview.state = sync_status::RunState::Running;
    return;
  }
  auto failure = supervisor.stored_failure();
  if (!failure) return;
  overview.state = sync_status::RunState::Failed;
  overview.stage = "companion";
  overview.reason = std::string(failure->code());
}

void emit_sync_overview(const core::App& app, const sync_status::SyncOverview& overview) {
  try {
    core::emit_event(app, "sync-overview", sync_status::to_json(overview));
  } catch (...) {
    // Delivery failures are ignored.
  }
}

support::Result<sync_status::SyncOverview, core::CommandFailure> get_sync_overview(
    const core::App& app) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());
  auto overview = derive(app, *home);
  apply_supervisor(overview, app.supervisor);
  return overview;
}

support::Result<sync_status::SyncOverview, core::CommandFailure> sync_now(const core::App& app) {
  return start_sync_with(app, app.supervisor, true);
}

}  // namespace companion_sync
