// Turning a downloaded, signed runtime archive into the current runtime:
// check, extract into staging, self-test, move into place, switch the
// pointer files, prune. Blocking: runs on the blocking pool. The caller
// serialises installs into one runtime folder (`ensure_runtime` does).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "runtime/error.h"
#include "runtime/extract.h"
#include "runtime/pointer.h"
#include "support/result.h"
#include "support/tasks.h"

namespace support {
class ProcessRunner;
}

namespace runtime {

struct RuntimeManifest;

// The steps of an install, in order, for the test seam below.
enum class InstallStep {
  StagingCreated,  // an empty staging folder exists
  Extracted,       // every entry is in staging
  LinksVerified,
  StagingProbed,
  FinalCleared,  // whatever was at the final folder is gone
  Renamed,       // staging is now the final folder
  FinalProbed,
  PreviousWritten,  // only when the current runtime changes
  CurrentWritten,   // the new runtime is current from here on
  PrunedOne,        // after each folder the prune removed
};

// What an install leaves free on the runtime folder's file system for every
// other program of the user, beyond its own rough estimate of the room its
// entries take.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{32} << 20;

struct InstallOptions {
  support::ProcessRunner* processes = nullptr;  // runs the self-test; required
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
  // What an archive may unpack to; refused (Extraction) before the entry
  // that would pass a limit, and the staging folder removed again. Where
  // the free space is known, it less `kFreeSpaceReserve` replaces `disk`.
  UnpackLimits unpack_limits;
  // Test seam: the bytes free for an unprivileged user on the file system
  // of the given folder, nullopt when unknown. Empty: asked of the system.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space;
  // How long `ensure_runtime_in` waits for another install into the same
  // runtime folder (in this process or another) before it gives up with Io.
  // The wait is measured on `clock`, the system clock when null.
  support::Duration lock_wait = std::chrono::minutes(2);
  support::Clock* clock = nullptr;
};

// `root` is the runtime folder, `manifest` one that `select_from_index`
// validated, `archive` the downloaded bytes. Returns the new pointer, now in
// "current.json". On failure nothing outside the staging and final folders
// of this runtime id has changed, and the pointer files are untouched unless
// the failure came from writing "current.json" or from the prune.
//
// A final folder left by an earlier install is reused without extraction;
// when it fails its self-test it is extracted afresh once. The archive is
// hashed once, then decoded once while it is extracted. The unpack limits and
// the free space are checked on the running total before each entry is
// written: past a limit the archive is refused (Extraction), and an entry
// that would leave less than `kFreeSpaceReserve` free on the runtime folder's
// file system (as it was when the extraction started) fails the install with
// Io "not enough free space"; either way the staging folder is removed again.
support::Result<RuntimePointer, RuntimeError> install_verified(const fs::path& root,
                                                               const RuntimeManifest& manifest,
                                                               std::string_view archive,
                                                               const InstallOptions& options);

// The pointer an install of `manifest` into `root` produces.
RuntimePointer pointer_for(const fs::path& root, const RuntimeManifest& manifest);

}  // namespace runtime
