// The sync supervisor: at most one sync run at a time, the next scheduled
// run, and the failure of the last companion run. Every trigger (the window,
// the menu, the schedule, the service's long poll, repair, consents,
// enrolment) starts a run through `start_sync_with`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/app.h"
#include "core/command_failure.h"
#include "support/result.h"
#include "support/tasks.h"
#include "sync_status/records.h"

namespace companion_sync {

// What one sync run does from start to outcome (the real one is
// `companion_sync::drive_sync`). Answers the companion failure, if any.
using SyncDriver = std::function<std::optional<sync_status::CompanionFailure>(
    const core::App& app, const std::filesystem::path& home, bool explicit_run)>;

// One instance for the life of the process. The two mutexes are held only
// for short sections that never wait; `running` is swapped atomically.
struct SyncSupervisor {
  std::mutex schedule_mutex;
  std::optional<support::SystemTime> schedule;  // next scheduled run, if set
  std::mutex failure_mutex;
  std::optional<sync_status::CompanionFailure> failure;  // of the last finished run
  std::atomic<bool> running{false};
  // The run the sync task performs. Empty means the real driver; tests
  // put a double here before any run starts.
  SyncDriver driver;

  // Moves a set schedule to `now` + 3600 s with a random offset of -300 to
  // 300 whole seconds. Does nothing while no schedule is set.
  void advance_schedule(support::SystemTime now);
  // The same with a given offset (clamped to -300..300).
  void advance_schedule_with(support::SystemTime now, std::int64_t offset_seconds);
  // Replaces the schedule (the schedule task sets the first due time).
  void set_schedule(support::SystemTime at);
  std::optional<support::SystemTime> next_run();
  std::optional<sync_status::CompanionFailure> stored_failure();
};

// The random offset of one schedule move: uniform over -300..300 from a
// per-thread generator seeded from the system's secure random source.
std::int64_t draw_schedule_jitter();

// Starts a run unless one is under way, and answers the overview with the
// run marked as running. Never waits for the run: the run is a task on
// app.tasks. A second call during a run answers the same kind of overview
// and starts nothing, sends nothing; so does a call while another process
// holds the sync client's run lock. "local_state_unavailable" when the home
// folder is unknown (then nothing happens). Safe from any thread.
support::Result<sync_status::SyncOverview, core::CommandFailure> start_sync_with(
    const core::App& app, SyncSupervisor& supervisor, bool explicit_run);

// Lays the supervisor's state over a derived overview: the next run (owner
// "companion" only), "running" while a run is under way, else the stored
// failure as state "failed", stage "companion", reason its code.
void apply_supervisor(sync_status::SyncOverview& overview, SyncSupervisor& supervisor);

// Sends "sync-overview" with the overview; a failure to send is ignored.
void emit_sync_overview(const core::App& app, const sync_status::SyncOverview& overview);

// Command "get_sync_overview": the overview as the files and the supervisor
// say it now. Main thread; short file reads only.
support::Result<sync_status::SyncOverview, core::CommandFailure> get_sync_overview(
    const core::App& app);

// Command "sync_now": exactly start_sync_with(app, app.supervisor, true).
support::Result<sync_status::SyncOverview, core::CommandFailure> sync_now(const core::App& app);

}  // namespace companion_sync
