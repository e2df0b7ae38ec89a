// Replacing the installed application bundle with the one a verified release
// archive holds. The new bundle is unpacked and checked first; only then is
// it swapped in, so every failure before the swap leaves the installed
// bundle as it was. Blocking: runs on the blocking pool. The caller runs one
// install at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {
class AdminRunner;
}

namespace updater {

namespace fs = std::filesystem;

// The one failure text of a swap that could not happen.
inline constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The steps of an install, in order, for the test seam below.
enum class InstallStep {
  Unpacked,  // the new bundle is unpacked and checked, nothing installed changed
  Swapped,   // the new bundle is in place; the old one waits to be removed
  Removed,   // the old bundle is gone
};

struct InstallOptions {
  // Runs the swap when the user may not write the bundle's folder. Null: such
  // an install fails with `kMoveFailed`.
  platform::AdminRunner* admin = nullptr;
  // Whether the user may create and rename entries in a folder. Empty: the
  // system's access check.
  std::function<bool(const fs::path&)> may_write;
  // The executable's name inside the bundle; the new bundle must hold it as
  // an executable file, or nothing could start after the swap.
  std::string executable_name;
  // Where the new bundle is unpacked when the bundle's folder is not
  // writable. Empty: $TMPDIR, else /tmp.
  fs::path scratch_folder;
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
};

// Unpacks `archive` (a gzip-compressed tar, already verified) and replaces
// the folder `bundle` with its single top-level folder.
//
// Where the user may write the bundle's folder, the new bundle is unpacked
// beside it (a hidden folder ".<name>.update-XXXXXX") and exchanged with the
// installed one in one rename; the old bundle, now in the hidden folder, is
// removed at the end. Hidden folders of that name left by an interrupted
// earlier install are removed first. Otherwise the new bundle is unpacked
// into the scratch folder and the swap runs through `admin`.
//
// Refused archives (see runtime::extract_archive; also links that leave the
// top-level folder, more or fewer than one top-level entry or one that is
// not a folder, a missing executable) fail with a text naming the fault and
// change nothing installed. A swap that cannot happen fails with
// `kMoveFailed` and leaves the old bundle in place.
support::Result<void, std::string> install_bundle(std::string_view archive, const fs::path& bundle,
                                                  const InstallOptions& options);

}  // namespace updater
