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

// The run lock is "sync.lock" in the client folder; a running sync client
// holds it exclusively. Both tests below only probe it, with a shared lock
// taken without waiting and released at once, so they never hold a client
// back and never see each other: any number of probes may run at the same
// moment, in this process or another, and all read the lock as free unless a
// client holds it.

// True when no sync client holds its run lock. The lock file is created with
// mode 0666 when missing and never removed; one that cannot be opened counts
// as busy.
bool runtime_idle(const fs::path& home);

// True when some process holds the run lock right now. Unlike
// `runtime_idle`, a lock file that is missing or cannot be opened counts as
// free and nothing is created: the first run on a computer must be able to
// start.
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
