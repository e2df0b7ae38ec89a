// The schedule of the sync engine: when the next scheduled run is due, and
// the long-lived task that starts scheduled runs.
#pragma once

#include <atomic>
#include <chrono>

namespace core {
struct App;
}

namespace schedule {

// A wall-clock instant (the system clock, not a monotonic one), so a change
// of the computer's clock moves the due time with it.
using Schedule = std::chrono::system_clock::time_point;

// Sets the first scheduled run 120 seconds ahead, starts a catch-up run when
// a legacy takeover is pending and credential access is quiet, then loops
// for the life of the process: delivers owed revocations, sleeps 60 seconds
// on app.clock, and starts a scheduled run when one is due. Never returns;
// run it as its own task.
void schedule_loop(core::App app);

// The same loop, ending after the sleep in which `*stop` became true (tests
// set it and then move their clock). A null `stop` never ends.
void run_schedule(const core::App& app, const std::atomic<bool>* stop);

// One cycle after the sleep: the due check and its consequences. Exposed so
// that tests can drive the loop's decisions one by one.
void schedule_tick(const core::App& app);

// The steps before the first sleep: the first due time and the catch-up run.
void schedule_start(const core::App& app);

}  // namespace schedule
