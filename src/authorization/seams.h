// Hooks into parts of the application that enrolment calls but does not own.
// Each is installed once at start-up, before any command runs; until then it
// does the safe nothing described below.
#pragma once

namespace core {
struct App;
}

namespace authorization {

// Starts a sync run that is not explicit and drops its answer (the sync
// engine's start_sync_with with explicit = false). Used when a legacy
// takeover is pending at a start. Default: does nothing.
using StartSyncHook = void (*)(const core::App& app);
void set_start_sync_hook(StartSyncHook hook);
void start_background_sync(const core::App& app);

}  // namespace authorization
