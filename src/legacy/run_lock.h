// Small steps the takeover, its completion and the retirement share: whether
// a sync client runs right now, where disabled launchd lists are kept, the
// legacy client's token, and which client a stored managed-client text
// names. All block (file and process access): blocking pool only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "legacy/error.h"
#include "legacy/host.h"
#include "legacy/installation.h"
#include "support/result.h"
#include "support/secret.h"

namespace legacy {

// True when no sync client holds its run lock: "sync.lock" in the client
// folder (created with mode 0666 when missing, never removed) takes an
// exclusive advisory lock without waiting, which is released at once. A lock
// file that cannot be opened counts as busy. The companion never keeps the
// lock, so a client that starts right after the test is not held back.
bool runtime_idle(const fs::path& home);

// True when some process holds the run lock right now: "sync.lock" exists and
// an exclusive advisory lock on it cannot be taken without waiting. Unlike
// `runtime_idle`, a lock file that is missing or cannot be opened counts as
// free and nothing is created: the first run on a computer must be able to
// start. The lock is never kept.
bool run_lock_held(const fs::path& home);

// home / ".corvane" / "companion" / "legacy-backup" (not created here).
fs::path backup_dir(const fs::path& home);

// The legacy client's token: the plain "credential" file of a launchd
// installation (Io when unreadable or not UTF-8), else the protected one
// decrypted through the host (its error unchanged). Trimmed; Credential when
// it is empty, longer than 512 bytes or holds white space.
support::Result<support::SecretText, LegacyError> read_token(const LegacyInstallation& installation,
                                                             SchedulerHost& host);

// "client"."id" of a stored managed-client text when it is a JSON string (of
// any length); none otherwise. Every parsed text is wiped.
std::optional<std::string> stored_client_id_of(const support::SecretText& text);

}  // namespace legacy
