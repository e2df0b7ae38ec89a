/*
 * Drives scheduled sync runs. schedule_start sets the first due time two minutes ahead and may
 * start a catch-up run. run_schedule then repeats a one-minute cycle: deliver owed revocations,
 * sleep on the app's clock, then call schedule_tick. schedule_tick starts a run only once the
 * supervisor's due time has passed. Each step sits in its own try block, so an exception ends that
 * step and never the loop.
 */
#include "schedule/schedule.h"

#include <chrono>

#include "authorization/credentials.h"
#include "authorization/revocations.h"
#include "authorization/status.h"
#include "companion_sync/supervisor.h"
#include "core/app.h"
#include "core/state.h"
#include "legacy/migration.h"

namespace schedule {

namespace {

constexpr std::chrono::seconds kFirstRunDelay{120};
constexpr std::chrono::seconds kCycle{60};

// Reads the shared status under inner_mutex; no status yet counts as not ready.
bool status_is_ready(core::RuntimeState& state) {
  std::lock_guard lock(state.inner_mutex);
  return state.inner.status &&
         state.inner.status->phase == authorization::AuthorizationPhase::Ready;
}

}  // namespace

void schedule_start(const core::App& app) {
  app.supervisor.set_schedule(app.clock.now() + kFirstRunDelay);
  auto home = core::user_home(app);
  if (!home) return;
  if (legacy::takeover_pending(*home) && authorization::credential_access_is_quiet(app)) {
    (void)companion_sync::start_sync_with(app, app.supervisor, false);
  }
}

void schedule_tick(const core::App& app) {
  companion_sync::SyncSupervisor& supervisor = app.supervisor;
  const auto now = app.clock.now();
  const auto due = supervisor.next_run();
  if (!due || now < *due) return;
  // The schedule moves on before any start is decided, so a cycle that returns early below still
  // counts as the due run.
  supervisor.advance_schedule(now);

  auto home = core::user_home(app);
  if (!home) return;
  const bool takeover = legacy::takeover_pending(*home);
  // While a legacy takeover is pending, the run waits for quiet credential access instead of a
  // Ready authorization status.
  const bool start =
      takeover ? authorization::credential_access_is_quiet(app) : status_is_ready(app.state);
  if (start) (void)companion_sync::start_sync_with(app, supervisor, false);
}

// Takes App by value, so the long-lived task holds its own copy.
void schedule_loop(core::App app) { run_schedule(app, nullptr); }

void run_schedule(const core::App& app, const std::atomic<bool>* stop) {
  try {
    schedule_start(app);
  } catch (...) {
    // The loop goes on without the start steps rather than not at all.
  }
  for (;;) {
    try {
      if (app.state.revocations_pending.load()) {
        authorization::deliver_pending_revocations(app);
      }
    } catch (...) {
      // Owed revocations are tried again next cycle.
    }
    app.clock.sleep_for(kCycle);
    // Stop is checked only after the sleep, so a request takes effect within one cycle and skips
    // that cycle's tick.
    if (stop != nullptr && stop->load()) return;
    try {
      schedule_tick(app);
    } catch (...) {
      // A failed cycle is dropped; the next one comes a minute later.
    }
  }
}

}  // namespace schedule
