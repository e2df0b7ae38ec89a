/*
 * Turns the status records into text and JSON. Run states become fixed lower-case words. Companion
 * failures map to and from their code texts through one table indexed by the enum value. An
 * overview becomes an ordered JSON object whose absent optionals are written as null.
 */
#include "sync_status/records.h"

#include <array>

namespace sync_status {

namespace {

// Position i holds the code of the Value numbered i, so the entries must stay in enum order, and
// from_code turns a matching index straight back into a value: index 6 gives "trust_unknown", and
// "trust_unknown" gives TrustUnknown.
constexpr std::array<std::string_view, kCompanionFailureCount> kCodes = {
    "runtime_connection_unavailable",
    "runtime_server_error",
    "runtime_verification_failed",
    "runtime_installation_failed",
    "credential_unavailable",
    "trust_changed",
    "trust_unknown",
    "install_failed",
    "sync_start_failed",
    "apps_need_update",
};

}  // namespace

std::string_view to_text(RunState state) {
  switch (state) {
    case RunState::Never:
      return "never";
    case RunState::Running:
      return "running";
    case RunState::Succeeded:
      return "succeeded";
    case RunState::Failed:
      return "failed";
    case RunState::Interrupted:
      return "interrupted";
  }
  // Reached only for a value outside the five enumerators, which then reads as "never".
  return "never";
}

std::string_view CompanionFailure::code() const { return kCodes[value_]; }

std::optional<CompanionFailure> CompanionFailure::from_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // A linear scan over the ten codes; a text that matches none, the empty text included, falls
    // through to nullopt.
    if (kCodes[i] == text) return CompanionFailure(static_cast<Value>(i));
  }
  return std::nullopt;
}

support::OrderedJson to_json(const SyncOverview& overview) {
  support::OrderedJson out = support::OrderedJson::object();
  out["installed"] = overview.installed;
  out["scheduled"] = overview.scheduled;
  out["state"] = std::string(to_text(overview.state));
  out["startedAt"] = support::or_null(overview.started_at);
  out["completedAt"] = support::or_null(overview.completed_at);
  out["stage"] = support::or_null(overview.stage);
  out["reason"] = support::or_null(overview.reason);
  out["owner"] = overview.owner;
  out["runtimeId"] = support::or_null(overview.runtime_id);
  out["lastSuccessAt"] = support::or_null(overview.last_success_at);
  out["nextRunAt"] = support::or_null(overview.next_run_at);
  return out;
}

}  // namespace sync_status
