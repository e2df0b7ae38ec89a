// Runtime pointers: which installed client runtime is in use
// ("current.json") and which one was in use before the last switch
// ("previous.json"), both in the runtime folder. Readers never fail; every
// problem reads as "no pointer". Writes replace the file in one rename, so a
// reader sees either the old or the new complete file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "runtime/error.h"
#include "support/result.h"

namespace runtime {

namespace fs = std::filesystem;

struct RuntimeManifest;

struct RuntimePointer {
  std::string runtime_id;
  fs::path root;        // the runtime folder joined with the id, not resolved through links
  fs::path executable;  // root joined with the manifest's interpreter path
  fs::path installer;   // root joined with the manifest's installer path
  std::vector<std::string> capabilities;
  std::optional<std::string> created_at;  // RFC 3339 build time, when known

  friend bool operator==(const RuntimePointer&, const RuntimePointer&) = default;
};

using core::kCurrentPointer;
using core::kPreviousPointer;
// The advisory lock that serialises installs into one runtime folder.
using core::kInstallLock;
// Staging folders and pointer files being written end with this.
inline constexpr std::string_view kPartialSuffix = ".partial";

// The pointer file `name` in `folder`, or nullopt when it is missing,
// unreadable, not a pointer, or names an executable or installer that is not
// a file (links followed). Blocking but short; takes no lock.
std::optional<RuntimePointer> read_pointer(const fs::path& folder, std::string_view name);

// Parses a pointer file's text (object or six-element array form) without
// looking at the disk.
std::optional<RuntimePointer> parse_pointer(std::string_view text);
// The file's text: pretty-printed, members in a fixed order, no final newline.
// nullopt when a path is not valid UTF-8.
std::optional<std::string> format_pointer(const RuntimePointer& pointer);

// Writes `pointer` to `path` through "<path>.partial" and one rename.
// Fails with Io; on failure the old file is unchanged.
support::Result<void, RuntimeError> write_json_atomically(const fs::path& path,
                                                          const RuntimePointer& pointer);

using Instant = std::chrono::system_clock::time_point;

// The build time: `created` when it parses as RFC 3339, else midnight UTC of
// a "YYYYMMDD-" prefix of the id, else nullopt.
std::optional<Instant> built_at(std::string_view runtime_id,
                                const std::optional<std::string>& created);

// True exactly when both build times are known and the offered runtime was
// built strictly earlier than the installed one.
bool is_downgrade(const RuntimeManifest& offered, const RuntimePointer& current);

}  // namespace runtime
