// Replacing the installed application bundle with the one a verified release
// archive holds. The new bundle is unpacked and checked first; only then is
// it swapped in, so every failure before the swap leaves the installed
// bundle as it was. Blocking: runs on the blocking pool, or alone in the
// install program. Installs of one bundle exclude one another through a lock
// on the bundle's folder, across processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/semver.h"

namespace platform {
class AdminRunner;
}

namespace updater {

namespace fs = std::filesystem;

class ReleaseFile;

// The one failure text of a swap that could not happen.
inline constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The install program, beside the application's executable in every bundle:
// the only code of the product that runs with administrator rights. pkexec
// starts it as `<bundle>/corvane-install-update <archive> <signature file>
// <offered version>`.
inline constexpr std::string_view kInstallProgram = "corvane-install-update";

// The file at the top of every release bundle, inside the signed archive,
// that says what the release is: exactly {"version": "<semantic version>",
// "platform": "linux-<arch>"}.
inline constexpr std::string_view kReleaseManifest = "release.json";

// The largest release archive the install program takes.
inline constexpr std::uint64_t kMaxRelease = 512ull * 1024 * 1024;

// The steps of an install, in order, for the test seam below.
enum class InstallStep {
  Locked,    // the install holds the place's lock; nothing beside the bundle changed yet
  Copied,    // install program only: the release is copied into its root-only folder
  Unpacked,  // the new bundle is verified, unpacked and checked, nothing installed changed
  Swapped,   // the new bundle is in place; the old one waits to be removed
  Removed,   // the old bundle is gone
};

// What a release must be to replace the installed bundle, read from its
// `kReleaseManifest` once it is unpacked and before anything installed
// changes. A release without that file, or with one that says anything else,
// is refused: never an older release, never another machine's, never another
// than the one offered.
struct ReleaseRules {
  // This machine's platform key, "linux-<arch>", as the runtime's.
  std::string platform;
  // The installed version: the release's must be greater.
  support::SemanticVersion installed;
  // When known, the version the update check offered: the release's must be
  // exactly this one.
  std::optional<support::SemanticVersion> offered;
};

// This build's platform and the given installed version, nothing offered.
ReleaseRules rules_for(const support::SemanticVersion& installed);

struct InstallOptions {
  // Runs the install program when the user may not write the bundle's
  // folder. Null: such an install fails with `kMoveFailed`.
  platform::AdminRunner* admin = nullptr;
  // Whether the user may create and rename entries in a folder. Empty: the
  // system's access check.
  std::function<bool(const fs::path&)> may_write;
  // The application's executable inside the bundle. The new bundle must
  // hold it and the install program as executable files, or nothing could
  // start (or update) after the swap.
  std::string executable_name;
  // Where the download's private folder is made. Empty: $TMPDIR, else /tmp.
  fs::path scratch_folder;
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
};

// Replaces the folder `bundle` with the single top-level folder of the
// downloaded, verified release, when that release passes `rules`.
//
// One install at a time: each holds an exclusive lock on the bundle's folder
// (the place) for its whole length; a second one fails at once, saying that
// another install is in progress, and changes nothing. Where the user may
// write the place, the new bundle is unpacked beside it (into a hidden
// folder ".<name>.update-XXXXXX") and exchanged with the installed one in one
// rename; the old bundle, now in the hidden folder, is removed at the end.
// Hidden folders of that name left by an interrupted earlier install are
// removed first, under the lock.
//
// Otherwise the install program of the installed bundle runs through
// `admin`, given the paths of the release's archive and signature file and
// the offered version (`rules.offered`, required then). It trusts none of
// them: see `install_as_administrator`.
//
// Refused archives (see runtime::extract_archive; also links that leave the
// top-level folder, more or fewer than one top-level entry or one that is
// not a folder, a missing executable or install program, a release the rules
// refuse) fail with a text naming the fault and change nothing installed. A
// swap that cannot happen, and any failure of the install program, fails with
// `kMoveFailed` and leaves the old bundle in place.
support::Result<void, std::string> install_bundle(ReleaseFile& release, const fs::path& bundle,
                                                  const ReleaseRules& rules,
                                                  const InstallOptions& options);

// The install program's arguments.
struct InstallModeArguments {
  fs::path archive;
  fs::path signature;
  support::SemanticVersion offered;
};

// `args` (argv, the program first) read strictly: exactly the program, the
// archive's path, the signature file's path, both absolute and plain (no "."
// or ".." component, no trailing "/"), and a semantic version. Anything
// else: nullopt.
std::optional<InstallModeArguments> parse_install_mode(const std::vector<std::string>& args);

// The user whose rights the install program reads the named files with.
struct CallerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The caller pkexec names in PKEXEC_UID (`pkexec_uid`: decimal digits), with
// the primary group and the groups the user database gives that user. Null:
// run by root itself, so the caller is root (nullopt). A malformed number or
// a user the database does not know fails.
support::Result<std::optional<CallerIdentity>, std::string> caller_from(const char* pkexec_uid);

// What the install program knows without asking its caller.
struct PrivilegedInstall {
  // The bundle of the running program: the only one it replaces.
  fs::path bundle;
  std::string executable_name;
  // The platform and the installed version; the offered version is the
  // arguments'.
  ReleaseRules rules;
  // Base64 of the minisign public-key file: the built-in release key.
  std::string public_key;
  // The user it runs for; nullopt: root itself.
  std::optional<CallerIdentity> caller;
  // Test seam: called after each step. Production leaves it empty.
  std::function<void(InstallStep)> after_step;
};

// The install program's work, run with administrator rights. The caller's
// files may still be changed by the caller's processes, so each is read
// once, and only as the caller could read it: its path is resolved with the
// caller's file-system identity without following a link at its end, it
// must be a regular file of bounded size, and only then is it opened for
// reading (still as the caller). Anything else, a missing file included,
// gets the one answer of that file ("the release archive is unreadable",
// "the signature file is unreadable"), so the answer tells nothing of files
// the caller may not read. The archive is copied into a fresh folder beside
// the bundle that only the administrator may enter (mode 0700); that copy is
// verified against the signature with `public_key`, unpacked and checked
// with the rules of `install_bundle` (the offered version being the
// arguments') and exchanged with the bundle, all under the place's lock.
// Leftovers of interrupted installs beside the bundle are removed first; the
// folder is removed at the end. Any failure leaves the installed bundle as it
// was.
support::Result<void, std::string> install_as_administrator(const InstallModeArguments& arguments,
                                                            const PrivilegedInstall& install);

// The installed bundle that holds `executable`: its folder, when that folder
// holds the bundle's desktop entry "<identifier>.desktop" beside it (as the
// release archive lays it out); none otherwise (a development build).
std::optional<fs::path> installed_bundle(const fs::path& executable, std::string_view identifier);

}  // namespace updater
