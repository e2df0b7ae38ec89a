/*
 * Keeps the takeover's record, "migration.json" in the companion folder. `state_text` renders a
 * `MigrationState` as JSON, and `write_state` writes that to a ".partial" file and renames it over
 * the record. `read_state` reads at most 1 MiB and hands it to `parse_state`. That function
 * refuses duplicate keys, wrong types, other versions and launchd jobs whose paths do not match
 * the home. `takeover_pending` combines `detect` with the record to decide whether a takeover is
 * still due.
 */
#include "legacy/migration.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/paths.h"
#include "legacy/files.h"
#include "support/files.h"
#include "support/json.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxStateBytes = 1 << 20;

// Exact lowercase names only; "Adopted" is unknown and refuses the record.
std::optional<MigrationPhase> phase_of(std::string_view text) {
  if (text == "adopted") return MigrationPhase::Adopted;
  if (text == "disabled") return MigrationPhase::Disabled;
  if (text == "finalized") return MigrationPhase::Finalized;
  if (text == "rolled_back") return MigrationPhase::RolledBack;
  return std::nullopt;
}

// A member that may be missing or null; false when it has another type.
bool optional_text(const support::Json& object, std::string_view key,
                   std::optional<std::string>& out) {
  // A missing or null member leaves `out` as it was (nullopt in a fresh state). A number or object
  // there returns false and refuses the whole record.
  if (!object.contains(key) || support::is_null_member(object, key)) return true;
  const std::string* value = support::get_string(object, key);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

bool scheduler_safe(const LegacyScheduler& scheduler, const fs::path& home) {
  const auto* job = std::get_if<Launchd>(&scheduler);
  if (job == nullptr) return true;
  // Only launchd jobs are checked. The plist must equal the path this home and label give, so a
  // record copied from another home is refused.
  return launchd_label_ok(job->label) && job->plist == plist_path(home, job->label);
}

}  // namespace

std::string_view to_string(MigrationPhase phase) {
  switch (phase) {
    case MigrationPhase::Adopted:
      return "adopted";
    case MigrationPhase::Disabled:
      return "disabled";
    case MigrationPhase::Finalized:
      return "finalized";
    case MigrationPhase::RolledBack:
      return "rolled_back";
  }
  // Reached only for a value outside the enum's four cases.
  return "adopted";
}

fs::path state_path(const fs::path& home) {
  return core::companion_folder(home) / core::kMigrationRecord;
}

support::Result<std::string, LegacyError> state_text(const MigrationState& state) {
  support::OrderedJson record = support::OrderedJson::object();
  record["version"] = state.version;
  record["phase"] = to_string(state.phase);
  record["legacyClientId"] = state.legacy_client_id;
  record["scheduler"] = scheduler_json(state.scheduler);
  record["replacedClientId"] = support::or_null(state.replaced_client_id);
  record["startedAt"] = state.started_at;
  record["error"] = support::or_null(state.error);
  try {
    // The strict handler throws on text that is not valid UTF-8; the catch turns that into an Io
    // error instead of an exception.
    return record.dump(2, ' ', false, support::OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return support::fail(LegacyError::io(e.what()));
  }
}

std::optional<MigrationState> parse_state(std::string_view text, const fs::path& home) {
  // The record's format refuses a key given twice, at any depth.
  auto parsed = support::parse_strict(text, support::DuplicateKeys::Refuse);
  // A valid JSON array or string at the top is refused, like unparsable text.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const support::Json& r = *parsed;

  const auto version = support::get_int(r, "version");
  // The range is checked before the cast, so 4294967296 is refused rather than wrapping to 0.
  if (!version || *version < 0 || *version > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const std::string* phase_text = support::get_string(r, "phase");
  const std::string* client_id = support::get_string(r, "legacyClientId");
  const support::Json* scheduler_value = support::get_object(r, "scheduler");
  const std::string* started_at = support::get_string(r, "startedAt");
  if (phase_text == nullptr || client_id == nullptr || scheduler_value == nullptr ||
      started_at == nullptr) {
    return std::nullopt;
  }
  const auto phase = phase_of(*phase_text);
  auto scheduler = read_scheduler(*scheduler_value);
  if (!phase || !scheduler) return std::nullopt;

  MigrationState state;
  state.version = static_cast<std::uint32_t>(*version);
  state.phase = *phase;
  state.legacy_client_id = *client_id;
  state.scheduler = std::move(*scheduler);
  state.started_at = *started_at;
  if (!optional_text(r, "replacedClientId", state.replaced_client_id) ||
      !optional_text(r, "error", state.error)) {
    return std::nullopt;
  }
  // Checked after the full parse, so any version other than 1 refuses the record.
  if (state.version != 1) return std::nullopt;
  if (!scheduler_safe(state.scheduler, home)) return std::nullopt;
  return state;
}

std::optional<MigrationState> read_state(const fs::path& home) {
  auto bytes = support::read_file(state_path(home), kMaxStateBytes);
  if (!bytes) return std::nullopt;
  return parse_state(*bytes, home);
}

support::Result<void, LegacyError> write_state(const fs::path& home, const MigrationState& state) {
  const fs::path target = state_path(home);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return support::fail(LegacyError::io(ec));

  auto text = state_text(state);
  if (!text) return support::fail(text.error());

  fs::path partial = target;
  partial += ".partial";
  if (auto written = write_fresh(partial, *text); !written) {
    return support::fail(LegacyError::io(written.error()));
  }
  // `rename` replaces the record in one step within the same folder. If writing fails, the old
  // record is untouched; a leftover ".partial" is never read.
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    return support::fail(LegacyError::io_errno(errno));
  }
  return {};
}

bool takeover_pending(const fs::path& home) {
  auto installation = detect(home);
  if (!installation) return false;
  auto state = read_state(home);
  if (!state) return true;
  if (state->legacy_client_id != installation->client_id) return true;
  // For the detected client's own record, "disabled" and "finalized" mean taken over (false). An
  // unreadable record or one for another client means still pending.
  return state->phase == MigrationPhase::Adopted || state->phase == MigrationPhase::RolledBack;
}

}  // namespace legacy
