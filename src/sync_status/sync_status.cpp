/*
 * Reads the sync client's JSON records under the home folder, folds them into one SyncOverview,
 * and writes the two records this side owns. read_object is the gate for every record file. It
 * reads only regular files, never blocks on opening, and caps the size. A record's members are
 * then used only if it passes the version rule and the client-id, time-stamp or stage checks that
 * apply to it. read_overview_for reads in a fixed order: runtime pointer and scripts,
 * scheduled-task receipt, last success, current run, last run, companion failure. A valid current
 * run returns early, and a newer companion failure overrides the last run's outcome.
 */
#include "sync_status/sync_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "core/paths.h"
#include "legacy/migration.h"
#include "runtime/pointer.h"
#include "support/files.h"
#include "support/rfc3339.h"
#include "support/unique_fd.h"

namespace sync_status {

namespace {

// Length caps in bytes; a text longer than its cap fails its check whatever its content.
constexpr std::size_t kClientIdMax = 64;
constexpr std::size_t kTimeStampMax = 40;
constexpr std::size_t kStageMax = 64;
constexpr std::size_t kLauncherMax = 80;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The member as a client id that matches `expected` (any valid id when
// there is no expectation).
bool client_matches(const support::Json& object, const std::optional<std::string>& expected) {
  // A missing or non-text "clientId" never matches, even when nothing is expected.
  const std::string* id = support::get_string(object, "clientId");
  if (id == nullptr || !is_client_id(*id)) return false;
  return !expected || *expected == *id;
}

struct Stamp {
  std::string text;
  support::SystemTime instant;
};

// Keeps both forms: the text is shown as written, while the instant is used for comparisons (the
// age of a run, a failure newer than the last run). An absent, non-text, over-long or non-RFC 3339
// member gives nullopt.
std::optional<Stamp> time_member(const support::Json& object, std::string_view key) {
  const std::string* text = support::get_string(object, key);
  if (text == nullptr) return std::nullopt;
  auto instant = parse_time_stamp(*text);
  if (!instant) return std::nullopt;
  return Stamp{*text, *instant};
}

std::optional<std::string> stage_member(const support::Json& object, std::string_view key) {
  const std::string* text = support::get_string(object, key);
  if (text == nullptr || !is_stage_text(*text)) return std::nullopt;
  return *text;
}

// A JSON integer (never a fraction such as 12.0) above 0 that fits 64 signed bits.
bool has_positive_pid(const support::Json& object) {
  auto it = object.find("pid");
  if (it == object.end()) return false;
  // An unsigned value above INT64_MAX is refused so every accepted pid fits 64 signed bits; zero
  // fails here and negatives fail in the signed branch.
  if (it->is_number_unsigned()) {
    const auto pid = it->get<std::uint64_t>();
    return pid > 0 && pid <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return it->is_number_integer() && it->get<std::int64_t>() > 0;
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // 0777 less the umask; a failure shows in the write
}

}  // namespace

using core::client_folder;
using core::companion_folder;
using core::runtime_folder;

fs::path last_success_path(const fs::path& home) {
  return companion_folder(home) / core::kLastSuccess;
}

fs::path companion_failure_path(const fs::path& home) {
  return client_folder(home) / core::kCompanionFailure;
}

std::optional<support::Json> read_object(const fs::path& path) {
  // O_NONBLOCK: a pipe planted under a record's name must not hang the reader.
  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A missing or unreadable file reads as absent.
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  // fstat on the open descriptor checks the file actually being read, not whatever the path names
  // later.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Size is checked before the buffer is used, so an oversized file is refused without reading it.
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kStateFileLimit) {
    return std::nullopt;
  }
  // One byte more than the limit tells a file that grew after the size check.
  std::string bytes(kStateFileLimit + 1, '\0');
  std::size_t filled = 0;
  // Reads until end of file or until the limit-plus-one buffer is full; EINTR is retried, any
  // other read error makes the file absent.
  while (filled < bytes.size()) {
    ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // For example, a file of 65,536 bytes at fstat that then grows fills all 65,537 bytes and is
  // refused.
  if (filled > kStateFileLimit) return std::nullopt;
  bytes.resize(filled);
  // The sync client's records are plain JSON documents: a key given twice
  // keeps its last value, as the client's own reading does.
  auto value = support::parse_strict(bytes, support::DuplicateKeys::KeepLast);
  // A parse failure or a top-level array, number or string gives nullopt.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool passes_version_rule(const support::Json& object) {
  if (!object.is_object()) return false;
  auto it = object.find("version");
  if (it == object.end()) return false;
  // Integers only: 1.0 is a float in the reader and fails.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  return false;
}

// 1 to 64 bytes of lower-case letters, digits, '.', '_' and '-', starting and ending with a letter
// or digit: "a.b-1" passes, "-a" and "A1" fail.
bool is_client_id(std::string_view text) {
  if (text.empty() || text.size() > kClientIdMax) return false;
  for (char c : text) {
    if (!is_lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return is_lower_or_digit(text.front()) && is_lower_or_digit(text.back());
}

std::optional<support::SystemTime> parse_time_stamp(std::string_view text) {
  if (text.size() > kTimeStampMax) return std::nullopt;
  return support::parse_rfc3339(text);
}

// A letter first, then letters, digits and underscores: "download_2" passes, "2nd" and "" fail.
bool is_stage_text(std::string_view text) {
  if (text.empty() || text.size() > kStageMax || !is_ascii_letter(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool companion_ready(const fs::path& home) {
  return runtime::read_pointer(runtime_folder(home), core::kCurrentPointer).has_value() &&
         is_file(client_folder(home) / core::kSyncClientScript);
}

std::optional<LauncherCommand> launcher_command(const fs::path& home) {
  const fs::path launcher = client_folder(home) / core::kLauncherScript;
  if (!is_file(launcher)) return std::nullopt;
  if (!is_file(client_folder(home) / core::kSyncClientScript)) return std::nullopt;
  // The script is passed to /bin/sh as its one argument rather than run directly.
  return LauncherCommand{"/bin/sh", {launcher.string()}};
}

SyncOverview read_overview_for(const fs::path& home, support::SystemTime now,
                               const std::optional<std::string>& current_client_id) {
  SyncOverview overview;
  const fs::path client = client_folder(home);
  const bool ready = companion_ready(home);

  // Installed when either the legacy launcher pair or the companion setup is present.
  overview.installed = launcher_command(home).has_value() || ready;
  // A pending legacy takeover wins over companion readiness; with neither, owner stays "none".
  if (legacy::takeover_pending(home)) {
    overview.owner = "legacy";
  } else if (ready) {
    overview.owner = "companion";
  }
  // The runtime id is reported whenever the pointer reads, whoever the owner is.
  if (auto pointer = runtime::read_pointer(runtime_folder(home), core::kCurrentPointer)) {
    overview.runtime_id = pointer->runtime_id;
  }

  std::optional<std::string> fallback_id;
  // Only a receipt with version 1 and a valid client id counts; only then is "scheduled" derived,
  // and it needs a launcher text of 1 to 80 bytes.
  if (auto receipt = read_object(client / core::kScheduledTask)) {
    const std::string* id = support::get_string(*receipt, "clientId");
    if (passes_version_rule(*receipt) && id != nullptr && is_client_id(*id)) {
      fallback_id = *id;
      const std::string* launcher = support::get_string(*receipt, "launcher");
      overview.scheduled =
          launcher != nullptr && !launcher->empty() && launcher->size() <= kLauncherMax;
    }
  }
  // The authorization status's client id wins over the receipt's; with neither, any valid client
  // id matches.
  const std::optional<std::string>& expected = current_client_id ? current_client_id : fallback_id;

  if (auto success = read_object(last_success_path(home))) {
    auto completed = time_member(*success, "completedAt");
    // A last success set here can be replaced below by a succeeded last run's time.
    if (passes_version_rule(*success) && client_matches(*success, expected) && completed) {
      overview.last_success_at = completed->text;
    }
  }

  if (auto current = read_object(client / core::kCurrentRun)) {
    auto started = time_member(*current, "startedAt");
    // A current-run record that passes every check decides the state on its own: the return skips
    // the last-run and companion-failure records.
    if (has_positive_pid(*current) && passes_version_rule(*current) &&
        client_matches(*current, expected) && started) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - started->instant);
      // Age is now minus startedAt in whole seconds; from -300 to 7200 inclusive counts as
      // running. Started three hours ago gives 10800, so Interrupted. Started two minutes in the
      // future gives -120, so Running.
      const bool recent = age.count() >= -300 && age.count() <= 7200;
      overview.state = recent ? RunState::Running : RunState::Interrupted;
      overview.started_at = started->text;
      return overview;
    }
  }

  // Set only when the last-run record is accepted; it decides whether a companion failure is
  // newer.
  std::optional<support::SystemTime> last_completed;
  if (auto last = read_object(client / core::kLastRun)) {
    const std::string* status = support::get_string(*last, "status");
    auto completed = time_member(*last, "completedAt");
    // Any other status, such as "running", makes the whole record ignored.
    const bool known_status = status != nullptr && (*status == "succeeded" || *status == "failed");
    if (known_status && passes_version_rule(*last) && client_matches(*last, expected) &&
        completed) {
      overview.completed_at = completed->text;
      last_completed = completed->instant;
      if (*status == "succeeded") {
        overview.state = RunState::Succeeded;
        overview.last_success_at = completed->text;
      } else {
        overview.state = RunState::Failed;
        // Each of stage and reason is kept only if it passes is_stage_text, else it stays null.
        overview.stage = stage_member(*last, "stage");
        overview.reason = stage_member(*last, "reason");
      }
    }
  }

  if (auto record = read_object(companion_failure_path(home))) {
    const std::string* code = support::get_string(*record, "code");
    auto failure = code != nullptr ? CompanionFailure::from_code(*code) : std::nullopt;
    auto at = time_member(*record, "at");
    // The failure must be strictly later than an accepted last run: a last run completed at
    // 10:00:00Z hides a failure at 10:00:00Z. With no accepted last run, any valid failure record
    // applies; its client id is not checked.
    if (passes_version_rule(*record) && failure && at &&
        (!last_completed || at->instant > *last_completed)) {
      // Overrides the state, stage, reason and completion time of a succeeded or failed last run,
      // while last_success_at is left as it was.
      overview.state = RunState::Failed;
      overview.stage = "companion";
      overview.reason = std::string(failure->code());
      overview.completed_at = at->text;
    }
  }
  return overview;
}

void record_last_success(const fs::path& home, std::string_view client_id,
                         std::string_view completed_at) {
  // A failure to create the folder is not checked; it surfaces as a failed write, which is dropped
  // too.
  create_folder(companion_folder(home));
  support::OrderedJson record = support::OrderedJson::object();
  record["clientId"] = std::string(client_id);
  record["completedAt"] = std::string(completed_at);
  // Version 1 is what passes_version_rule accepts, so read_overview_for reads the record back when
  // client_id and completed_at pass its id and time-stamp checks.
  record["version"] = 1;
  const fs::path target = last_success_path(home);
  fs::path temporary = target;
  temporary += ".partial";
  (void)support::write_replacing(target, support::write_compact(record), temporary, 0666);
}

void record_companion_failure(const fs::path& home, CompanionFailure failure, std::string_view at) {
  create_folder(client_folder(home));
  support::OrderedJson record = support::OrderedJson::object();
  record["at"] = std::string(at);
  record["code"] = std::string(failure.code());
  // The code comes from CompanionFailure::code, so from_code always recognizes it when the record
  // is read back.
  record["version"] = 1;
  const fs::path target = companion_failure_path(home);
  fs::path temporary = target;
  temporary += ".partial";
  (void)support::write_replacing(target, support::write_compact(record), temporary, 0666);
}

}  // namespace sync_status
