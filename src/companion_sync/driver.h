// One sync run from its start to its outcome: the orphaned legacy job is
// cleaned up, a pending legacy takeover is attempted, and then either the
// legacy launcher runs (explicit runs the companion does not own), nothing
// runs (scheduled ones), or the companion run: the runtime is made current,
// the managed client is read, the release trust pinned, the client script
// guarded, the providers filtered and the sync client run to its end.
//
// The driver writes no status record and sends no event: its only answer is
// the companion failure, if any. It runs as the sync task (one at a time,
// which the supervisor's running flag guarantees) and blocks until the run
// is over; each blocking step goes to the blocking pool of app.tasks. Every
// child process starts through app.processes (the POSIX runner when unset).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"
#include "sync_status/records.h"

namespace core {
struct App;
}
namespace runtime {
struct RuntimePointer;
struct RuntimeError;
}  // namespace runtime
namespace secure_store {
struct ManagedClient;
}
namespace sync_status {
struct LauncherCommand;
}

namespace companion_sync {

namespace fs = std::filesystem;
using sync_status::CompanionFailure;

// The longest one sync client run (the managed client, its installer, or
// the legacy launcher) may take before it is stopped with everything it
// started; the run then fails with sync_start_failed. A client that hangs
// would otherwise keep the running flag set, and so every later run out, for
// good. Two hours: the overview already calls a run that started longer ago
// interrupted.
inline constexpr std::chrono::hours kClientRunLimit{2};

std::optional<CompanionFailure> drive_sync(const core::App& app, const fs::path& home,
                                           bool explicit_run);

// The companion part of a run: companion HTTP client, runtime, managed
// client, then the blocking client run on the blocking pool.
std::optional<CompanionFailure> run_companion_sync(const core::App& app, const fs::path& home);

// The blocking client run: trust, guard, capabilities, provider filter and
// the sync client (or, without a client script, the runtime's installer)
// run to its end, for at most `limit`. Every child starts through `runner`.
// Blocking.
std::optional<CompanionFailure> run_client(support::ProcessRunner& runner,
                                           const std::string& api_origin, const fs::path& home,
                                           const secure_store::ManagedClient& client,
                                           const runtime::RuntimePointer& pointer,
                                           std::chrono::nanoseconds limit = kClientRunLimit);

// The failure code of a runtime installer error, by kind alone.
CompanionFailure failure_for(const runtime::RuntimeError& error);

// Runs the legacy launcher with the home folder as working folder, the
// environment unchanged and all streams discarded, for at most `limit`. No
// failure once the process started and ended (its exit status is not looked
// at); sync_start_failed when it cannot start, or when it was still running
// at the limit and was stopped with everything it started. Blocking.
std::optional<CompanionFailure> run_legacy_launcher(
    support::ProcessRunner& runner, const sync_status::LauncherCommand& command,
    const fs::path& home, std::chrono::nanoseconds limit = kClientRunLimit);

}  // namespace companion_sync
