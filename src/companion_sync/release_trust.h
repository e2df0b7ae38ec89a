// Before each companion run: pin the release-trust file the sync client
// reads, then guard the installed client script (restore it from the
// "previous" copy, or remove it, when its self-check fails). Each guard step
// appends a line to the launcher event log. All of it is blocking file and
// process work for the blocking pool; one sync run at a time uses it, so
// nothing here locks.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/json.h"
#include "support/process.h"
#include "support/result.h"

namespace runtime {
struct RuntimePointer;
}

namespace companion_sync {

namespace fs = std::filesystem;

enum class ReleaseTrustError {
  Changed,     // the pinned file says something else, or cannot be read or parsed
  Unknown,     // the managed client's release trust has no entry for the built-in key
  Unwritable,  // the file cannot be written
};

// Pins "release-trust.json" in the client folder to {"keys":{id: entry},
// "version":1}, where the entry is the managed client's entry for the
// built-in release key, copied whole. Writes the file only when it is
// missing (through "release-trust.json.partial" and one rename); never
// rewrites or repairs an existing one. Answers the file's path.
support::Result<fs::path, ReleaseTrustError> ensure_release_trust(
    const fs::path& home, const support::Json& release_trust);

// The same against a given key, for tests and for the built-in one.
support::Result<fs::path, ReleaseTrustError> ensure_release_trust_for_key(
    const fs::path& home, const support::Json& release_trust, std::string_view key_id,
    std::string_view public_key);

// Self-checks "sync_client.py" with the runtime's interpreter; when it fails,
// restores every ".py" file of "previous" (if the previous script passes its
// own self-check) or removes the script, so the next run installs it again.
// Reports nothing: the outcome shows in the event log and in the files.
// The self-checks start through `runner`; without one, through the POSIX
// runner.
void guard_managed_client(support::ProcessRunner& runner, const fs::path& executable,
                          const fs::path& home);
void guard_managed_client(const runtime::RuntimePointer& pointer, const fs::path& home);
void guard_managed_client(const fs::path& executable, const fs::path& home);

// Appends {"event":NAME,"at":TIME} and a line feed to "launcher-events.jsonl"
// in `client_folder` (created with 0666 less the umask; the folder is not).
// Answers the error of opening the file; a failed write is ignored.
support::Result<void, std::error_code> record_launcher_event(const fs::path& client_folder,
                                                             std::string_view event);

}  // namespace companion_sync
