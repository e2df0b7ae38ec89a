// The steps of every sync run that finish or clean up after the legacy
// client: completing a takeover once the adopted client has had a good run,
// and deleting a scheduled task the Windows installer left behind. Both block
// (files, processes) and run on the blocking pool inside a sync run, which
// makes them, with the takeover and the retirement, the only writers of the
// migration record and the legacy files.
#pragma once

#include <optional>
#include <string_view>

#include "legacy/error.h"
#include "legacy/host.h"
#include "legacy/migration.h"
#include "support/result.h"

namespace legacy {

// Whether the run that finished at `completed_at` ended after the takeover
// that started at `started_at`, compared as instants. False when either is
// not an RFC 3339 time: an unreadable time never counts as later.
bool finished_after(std::string_view completed_at, std::string_view started_at);

// For a record in "disabled" whose client's "last-run.json" reports a
// success that finished after the takeover started: deletes the job, removes
// the legacy files and records "finalized" (answered). None when there is
// nothing to do yet; the host's or the record writer's error otherwise (the
// record then stays "disabled"). The legacy credential never outlives a
// finalized record: a client folder that is a link (Io "not a directory",
// nothing done) or a credential that cannot be removed is an error too.
support::Result<std::optional<MigrationState>, LegacyError> complete_takeover(const fs::path& home,
                                                                              SchedulerHost& host);

// Deletes a scheduled task of the Windows installer ("Orlend Sync (" or
// "Corvane Sync (" names of at most 300 bytes) whose credential and terminal
// record are gone, then its four files. False only when such a task was
// found and deleting it failed (nothing is removed then).
bool remove_orphan_job(const fs::path& home, SchedulerHost& host);

}  // namespace legacy
