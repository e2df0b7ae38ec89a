// The record of a takeover in progress, "migration.json" in the companion
// folder: which legacy client was adopted, how far the takeover got, which
// scheduler job it concerns, which client id it replaced, when it started and
// why it was rolled back. The takeover and its completion are its only
// writers, inside a sync run (one at a time); readers may run on any thread
// and see the old or the new record whole, since the writer renames.
// Blocking (file access); no lock, no cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/error.h"
#include "legacy/installation.h"
#include "support/result.h"

namespace legacy {

enum class MigrationPhase { Adopted, Disabled, Finalized, RolledBack };

std::string_view to_string(MigrationPhase phase);

struct MigrationState {
  std::uint32_t version = 1;
  MigrationPhase phase = MigrationPhase::Adopted;
  std::string legacy_client_id;
  LegacyScheduler scheduler;
  std::optional<std::string> replaced_client_id;
  std::string started_at;            // RFC 3339, UTC, whole seconds, "Z"
  std::optional<std::string> error;  // text form of the rollback's error

  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

// home / ".corvane" / "companion" / "migration.json".
fs::path state_path(const fs::path& home);

// The record's text: pretty JSON, two-space indent, keys in declaration
// order, both optional members written as null, no final line feed. Fails
// (Io with the writer's message) only for a path that is not UTF-8.
support::Result<std::string, LegacyError> state_text(const MigrationState& state);
// The record in `text`, or none for anything the reader does not accept
// (not JSON, a key twice, a missing or mistyped required key, an unknown
// phase or scheduler kind, a version other than 1). A launchd job whose
// label breaks the label rules or whose property list is not the one the
// label names under `home` is refused too: the record's paths are removed
// and moved later, and must never lead anywhere else.
std::optional<MigrationState> parse_state(std::string_view text, const fs::path& home);

// The record on disk, or none (missing, unreadable or refused as above).
std::optional<MigrationState> read_state(const fs::path& home);
// Creates the companion folder, writes "migration.json.partial" and renames
// it over the record. Io on failure; the previous record then stays whole.
support::Result<void, LegacyError> write_state(const fs::path& home, const MigrationState& state);

// True while a detectable legacy installation has not been taken over: no
// record, a record of another client, or this client's record in "adopted"
// or "rolled_back". Never fails; detection errors count as not pending.
bool takeover_pending(const fs::path& home);

}  // namespace legacy
