// Replacing the installed application bundle with the one a verified release
// archive holds. The new bundle is unpacked and checked first; only then is
// it swapped in, so every failure before the swap leaves the installed
// bundle as it was. Blocking: runs on the blocking pool. The caller runs one
// install at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform {
class AdminRunner;
}

namespace updater {

namespace fs = std::filesystem;

class ReleaseFile;

// The one failure text of a swap that could not happen.
inline constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The executable's install mode, the only thing it runs with administrator
// rights: `<installed executable> --install-update <archive> <signature file>`.
inline constexpr std::string_view kInstallModeFlag = "--install-update";

// The largest release archive the install mode takes.
inline constexpr std::uint64_t kMaxRelease = 512ull * 1024 * 1024;

// The steps of an install, in order, for the test seam below.
enum class InstallStep {
  Copied,    // install mode only: the release is copied into its root-only folder
  Unpacked,  // the new bundle is verified, unpacked and checked, nothing installed changed
  Swapped,   // the new bundle is in place; the old one waits to be removed
  Removed,   // the old bundle is gone
};

struct InstallOptions {
  // Runs the install mode when the user may not write the bundle's folder.
  // Null: such an install fails with `kMoveFailed`.
  platform::AdminRunner* admin = nullptr;
  // Whether the user may create and rename entries in a folder. Empty: the
  // system's access check.
  std::function<bool(const fs::path&)> may_write;
  // The executable's name inside the bundle; the new bundle must hold it as
  // an executable file, or nothing could start after the swap. The install
  // mode is asked of the installed one.
  std::string executable_name;
  // Where the download's private folder is made. Empty: $TMPDIR, else /tmp.
  fs::path scratch_folder;
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
};

// Replaces the folder `bundle` with the single top-level folder of the
// downloaded, verified release.
//
// Where the user may write the bundle's folder, the new bundle is unpacked
// beside it (into a hidden folder ".<name>.update-XXXXXX") and exchanged with
// the installed one in one rename; the old bundle, now in the hidden folder,
// is removed at the end. Hidden folders of that name left by an interrupted
// earlier install are removed first.
//
// Otherwise the installed executable runs in its install mode through
// `admin`, given the paths of the release's archive and signature file. It
// trusts neither: see `install_as_administrator`.
//
// Refused archives (see runtime::extract_archive; also links that leave the
// top-level folder, more or fewer than one top-level entry or one that is
// not a folder, a missing executable) fail with a text naming the fault and
// change nothing installed. A swap that cannot happen, and any failure of
// the install mode, fails with `kMoveFailed` and leaves the old bundle in
// place.
support::Result<void, std::string> install_bundle(ReleaseFile& release, const fs::path& bundle,
                                                  const InstallOptions& options);

// The install mode's arguments: two absolute paths, nothing else.
struct InstallModeArguments {
  fs::path archive;
  fs::path signature;
};

// Whether `args` (argv, the program first) asks for the install mode.
bool is_install_mode(const std::vector<std::string>& args);

// `args` read strictly: exactly the program, `kInstallModeFlag`, the
// archive's path and the signature file's path, both absolute and plain (no
// "." or ".." component, no trailing "/"). Anything else: nullopt.
std::optional<InstallModeArguments> parse_install_mode(const std::vector<std::string>& args);

// What the install mode knows without asking its caller.
struct PrivilegedInstall {
  // The bundle of the running executable: the only one it replaces.
  fs::path bundle;
  std::string executable_name;
  // Base64 of the minisign public-key file: the built-in release key.
  std::string public_key;
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
};

// The install mode's work, run with administrator rights. The caller's files
// may still be changed by the caller's processes, so they are only read
// once: each is opened without following a link, must be a regular file of
// bounded size, and is copied into a fresh folder beside the bundle that only
// the administrator may enter (mode 0700). The copy of the archive is
// verified against the copy of the signature with `public_key`, and that
// same copy is unpacked with the rules of `install_bundle` and exchanged with
// the bundle. Leftovers of interrupted installs beside the bundle are removed
// first; the folder is removed at the end. Any failure leaves the installed
// bundle as it was.
support::Result<void, std::string> install_as_administrator(const InstallModeArguments& arguments,
                                                            const PrivilegedInstall& install);

}  // namespace updater
