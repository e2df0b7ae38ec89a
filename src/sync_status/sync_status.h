// Derives the sync overview from the files under ".corvane" in the user's
// home folder, and writes the application's own two status records.
//
// Nothing here reports an error: a file that is missing, unreadable,
// oversized, malformed or breaks a rule reads as absent, and write failures
// are dropped. No state is kept between calls and no lock is taken; every
// function runs on its caller's thread and does short blocking file work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/tasks.h"
#include "sync_status/records.h"

namespace sync_status {

namespace fs = std::filesystem;

// Largest state file that is read at all.
inline constexpr std::size_t kStateFileLimit = 65536;

fs::path last_success_path(const fs::path& home);
fs::path companion_failure_path(const fs::path& home);

// The file's one JSON value when it is an object of at most 65,536 bytes of
// valid UTF-8 with nothing after it; otherwise nullopt. Anything but a
// regular file (a folder, a pipe) is absent, and opening never blocks.
std::optional<support::Json> read_object(const fs::path& path);

// The value rules shared by every record that is read.
bool passes_version_rule(const support::Json& object);
bool is_client_id(std::string_view text);
// At most 40 bytes and a full RFC 3339 date-time with any offset.
std::optional<support::SystemTime> parse_time_stamp(std::string_view text);
bool is_stage_text(std::string_view text);

// True when the runtime pointer "current.json" is usable and
// "sync_client.py" is a regular file (links followed).
bool companion_ready(const fs::path& home);

// The legacy launcher: "/bin/sh" with the full path of "sync-client.sh".
struct LauncherCommand {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const LauncherCommand&, const LauncherCommand&) = default;
};

// Present only while both "sync-client.sh" and "sync_client.py" are regular
// files in the client folder.
std::optional<LauncherCommand> launcher_command(const fs::path& home);

// The overview as the files say it now. `now` is the current time;
// `current_client_id` the client id of the authorization status, if any.
// "nextRunAt" is always null here: the supervisor fills it in.
SyncOverview read_overview_for(const fs::path& home, support::SystemTime now,
                               const std::optional<std::string>& current_client_id);

// Writes {"clientId","completedAt","version"} to "last-success.json" through
// a temporary sibling and one rename, so a reader never sees half a record.
// Failures are ignored.
void record_last_success(const fs::path& home, std::string_view client_id,
                         std::string_view completed_at);

// Writes {"at","code","version"} to "companion-failure.json" through
// "companion-failure.json.partial" and one rename. Failures are ignored; a
// failed write leaves the old record as it was.
void record_companion_failure(const fs::path& home, CompanionFailure failure, std::string_view at);

}  // namespace sync_status
