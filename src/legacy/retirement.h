// Retiring a terminal connection: when the computer was also connected from
// the terminal while the companion holds a different client of its own, the
// terminal client's job and files are removed and a notice is left for the
// window until the user dismisses it. The revocation at the service is the
// sync run's part (companion_sync::retire_terminal_connection); this is the
// local part and the notice. Blocking (files, processes).
#pragma once

#include <optional>
#include <string>

#include "legacy/error.h"
#include "legacy/host.h"
#include "legacy/installation.h"
#include "support/result.h"

namespace legacy {

// Host "a synchronization is running" (nothing changed) while a sync client
// holds the run lock. Otherwise deletes the job (its result R is kept),
// removes the legacy files ("scheduled-task.json" only when R succeeded),
// writes the notice {"at","clientId","version":1} to "terminal-revoked.json"
// in the client folder and to `ended_notice_path`, ignoring those failures,
// and answers R.
support::Result<void, LegacyError> retire_terminal_connection(
    const fs::path& home, const LegacyInstallation& installation, SchedulerHost& host,
    const std::string& at);

// home / ".corvane" / "companion" / "terminal-connection-ended.json".
fs::path ended_notice_path(const fs::path& home);
// The retired client's id when the notice names one (1 to 64 bytes of ASCII
// letters, digits, ".", "_" and "-"); none otherwise.
std::optional<std::string> ended_terminal_connection(const fs::path& home);
// Removes the notice; failures are ignored.
void dismiss_ended_terminal_connection(const fs::path& home);

}  // namespace legacy
