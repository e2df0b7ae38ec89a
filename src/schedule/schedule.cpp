#include "schedule/schedule.h"

#include <chrono>

#include "authorization/credentials.h"
#include "authorization/revocations.h"
#include "companion_sync/supervisor.h"
#include "legacy/migration.h"
#include "lib/app.h"
#include "lib/state.h"

namespace schedule {

namespace {

constexpr std::chrono::seconds kFirstRunDelay{120};
constexpr std::chrono::seconds kCycle{60};

bool status_is_ready(corvane::RuntimeState& state) {
  std::lock_guard lock(state.inner_mutex);
  return state.inner.status &&
         state.inner.status->phase == authorization::AuthorizationPhase::Ready;
}

}  // namespace

void schedule_start(const corvane::App& app) {
  app.supervisor->set_schedule(app.clock->now() + kFirstRunDelay);
  auto home = corvane::user_home(app);
  if (!home) return;
  if (legacy::takeover_pending(*home) && authorization::credential_access_is_quiet(app)) {
    (void)corvane::start_sync_with(app, *app.supervisor, false);
  }
}

void schedule_tick(const corvane::App& app) {
  corvane::SyncSupervisor& supervisor = *app.supervisor;
  const auto now = app.clock->now();
  const auto due = supervisor.next_run();
  if (!due || now < *due) return;
  supervisor.advance_schedule(now);

  auto home = corvane::user_home(app);
  if (!home) return;
  const bool takeover = legacy::takeover_pending(*home);
  const bool start = takeover ? authorization::credential_access_is_quiet(app)
                              : (app.state != nullptr && status_is_ready(*app.state));
  if (start) (void)corvane::start_sync_with(app, supervisor, false);
}

void schedule_loop(corvane::App app) { run_schedule(app, nullptr); }

void run_schedule(const corvane::App& app, const std::atomic<bool>* stop) {
  try {
    schedule_start(app);
  } catch (...) {
    // The loop goes on without the start steps rather than not at all.
  }
  for (;;) {
    try {
      if (app.state != nullptr && app.state->revocations_pending.load()) {
        authorization::deliver_pending_revocations(app);
      }
    } catch (...) {
      // Owed revocations are tried again next cycle.
    }
    app.clock->sleep_for(kCycle);
    if (stop != nullptr && stop->load()) return;
    try {
      schedule_tick(app);
    } catch (...) {
      // A failed cycle is dropped; the next one comes a minute later.
    }
  }
}

}  // namespace schedule
