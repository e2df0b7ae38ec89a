// The records that tell the window how syncing stands: the run state, the ten
// ways a companion run can fail, and the overview itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace sync_status {

// State of the current or last run, written as its lower-case text.
enum class RunState : std::uint8_t { Never, Running, Succeeded, Failed, Interrupted };

std::string_view to_text(RunState state);

// How a companion sync run failed. Callers hold it as an optional value
// (none = no failure). Each value has one fixed code text, used in the
// failure record and in the overview's "reason".
class CompanionFailure {
 public:
  enum Value : std::uint8_t {
    RuntimeConnectionUnavailable = 0,
    RuntimeServerError = 1,
    RuntimeVerificationFailed = 2,
    RuntimeInstallationFailed = 3,
    CredentialUnavailable = 4,
    TrustChanged = 5,
    TrustUnknown = 6,
    InstallFailed = 7,
    SyncStartFailed = 8,
    AppsNeedUpdate = 9,
  };

  constexpr CompanionFailure(Value value) : value_(value) {}  // NOLINT: implicit by design

  constexpr Value value() const { return value_; }
  // The snake_case code text, for example "trust_unknown".
  std::string_view code() const;
  // Exact, case-sensitive match against the ten code texts.
  static std::optional<CompanionFailure> from_code(std::string_view text);

  friend constexpr bool operator==(CompanionFailure a, CompanionFailure b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

inline constexpr int kCompanionFailureCount = 10;

// The sync status record sent to the window. Every optional member is
// written as null when absent, never left out.
struct SyncOverview {
  bool installed = false;
  bool scheduled = false;
  RunState state = RunState::Never;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> stage;
  std::optional<std::string> reason;
  std::string owner = "none";  // "legacy", "companion" or "none"
  std::optional<std::string> runtime_id;
  std::optional<std::string> last_success_at;
  std::optional<std::string> next_run_at;

  friend bool operator==(const SyncOverview&, const SyncOverview&) = default;
};

// {"installed",...,"nextRunAt"}: the eleven keys in declaration order.
support::OrderedJson to_json(const SyncOverview& overview);

}  // namespace sync_status
