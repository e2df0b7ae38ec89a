// Repair of local state: clears the three kinds of damage that keep sync
// runs failing (a runtime whose interpreter no longer works, a client script
// too old for the companion, a run marker left behind by a client that is
// gone), then the command turns start at login back on and starts a run,
// which installs whatever was removed again.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/command_failure.h"
#include "restore/failures.h"
#include "support/result.h"
#include "sync_status/records.h"

namespace runtime {
struct RuntimePointer;
}

namespace restore {

enum class Repair {
  BrokenRuntime,   // "current.json" and the runtime's folder were removed
  OutdatedClient,  // "sync_client.py" lacked "schedulerCompanion" and was removed
  StaleRunMarker,  // "current-run.json" was left while no client ran; removed
};

// The interpreter check every installed runtime must pass: exactly the four
// arguments "-E", "-s", "-c" and the import script.
std::vector<std::string> interpreter_check_arguments();

// Whether `root` may be removed as the installed runtime of `pointer`: it
// must be exactly the runtime folder of `home` joined with the pointer's id,
// and the id must be a safe folder name. A pointer naming any other folder
// (the home folder, ".", a path with "..", a folder elsewhere) is refused.
bool owns_runtime_root(const std::filesystem::path& home, const runtime::RuntimePointer& pointer);

// Runs the three repairs in order and answers those done, in that order.
// Never fails: a removal that is refused still counts as done. Blocking
// (child processes and file removals): run it on the blocking pool.
//
// An install lock that is not a regular file is removed first, unrecorded.
// A broken runtime costs its "current.json" always, and its folder only when
// `owns_runtime_root` holds; the folder is removed as it stands, so a link
// in its place is removed as a link and what it points to is left alone.
std::vector<Repair> repair_local_state(const std::filesystem::path& home, bool takeover_pending);

// Command "restore_sync" (asynchronous; run it as a task, it blocks on the
// repair). Refuses with "enrollment_required" unless the authorization status
// is ready or a legacy takeover is pending; otherwise repairs, enables start
// at login (its failure ignored) and answers start_sync_with(app, explicit).
support::Result<sync_status::SyncOverview, core::CommandFailure> restore_sync(const core::App& app);

}  // namespace restore
