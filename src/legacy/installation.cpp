/*
 * Works out whether an older, scheduler-started or terminal-connected sync client is installed
 * under a home folder, only by reading files. `detect` first reads the scheduled-task receipt.
 * Without one, it falls back to the terminal record via `terminal_connection`. With one, it checks
 * the receipt's fields in a fixed order and answers the first rule broken. It then picks the
 * scheduler job, the credential and the launcher script from the `launcher` value. The update
 * policy comes from a terminal record with the same client id, else from the launcher script's
 * tokens. `scheduler_json` and `read_scheduler` carry a scheduler job to and from JSON for the
 * migration record.
 */
#include "legacy/installation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/paths.h"
#include "support/files.h"
#include "support/utf8.h"

namespace legacy {

namespace {

// Limit of `text_rule`, in bytes rather than characters: a 301-byte value refuses the field even
// when it is 100 three-byte characters.
constexpr std::size_t kMaxTextBytes = 300;
constexpr std::size_t kMaxTerminalBytes = 65536;
// Terminal records take client ids up to 64 bytes, stricter than the receipt's 300, so a 65-byte
// id passes a receipt but not a terminal record.
constexpr std::size_t kMaxTerminalClientId = 64;
// A receipt is small; this only bounds what a broken one can make us read.
constexpr std::size_t kMaxReceiptBytes = 1 << 20;
// A script larger than this reads as no script, so its policy falls back to "automatic".
constexpr std::size_t kMaxScriptBytes = 4 << 20;

// Compared byte for byte, so "Claude" or "kimi " is not a known provider.
constexpr std::array<std::string_view, 5> kKnownProviders{"kimi", "codex", "claude", "cursor",
                                                          "opencode"};

// The text rule: a JSON string of 1 to 300 bytes, taken as it stands.
const std::string* text_rule(const support::Json& object, std::string_view key) {
  const std::string* value = support::get_string(object, key);
  // A missing key, a non-string value and "" are all refused alike.
  if (value == nullptr || value->empty() || value->size() > kMaxTextBytes) return nullptr;
  return value;
}

// The known providers among the array's strings, in order, duplicates kept;
// empty when the key is missing or not an array.
std::vector<std::string> known_providers(const support::Json& object) {
  std::vector<std::string> out;
  const support::Json* list = support::get_array(object, "providers");
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    // Non-string items are skipped without refusing the array: ["kimi", 3, "other", "kimi"] gives
    // ["kimi", "kimi"].
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    if (std::find(kKnownProviders.begin(), kKnownProviders.end(), name) != kKnownProviders.end()) {
      out.push_back(name);
    }
  }
  return out;
}

bool is_version_one(const support::Json& object) {
  const auto version = support::get_int(object, "version");
  return version && *version == 1;
}

// Splits at Unicode white space, double quotes and apostrophes.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto step = support::utf8::sequence_at(text, at);
    // A sequence that is not valid UTF-8 is never a separator, so its bytes stay inside the
    // current token.
    const bool separator = step.valid && (support::utf8::is_white_space(step.scalar) ||
                                          step.scalar == U'"' || step.scalar == U'\'');
    if (separator) {
      // The `at > start` test drops empty tokens, so runs of separators such as `" '` between
      // words yield nothing.
      if (at > start) out.push_back(text.substr(start, at - start));
      start = at + step.length;
    }
    at += step.length;
  }
  // Flushes the last token when the text does not end in a separator.
  if (at > start) out.push_back(text.substr(start, at - start));
  return out;
}

}  // namespace

bool launchd_label_ok(std::string_view label) {
  if (label.size() < kLegacyLabelPrefix.size()) return false;
  // A label that is exactly the prefix passes, since nothing more is required after it.
  if (label.substr(0, kLegacyLabelPrefix.size()) != kLegacyLabelPrefix) return false;
  if (label.find('/') != std::string_view::npos) return false;
  if (label.find('\0') != std::string_view::npos) return false;
  return label != "." && label != "..";
}

fs::path plist_path(const fs::path& home, std::string_view label) {
  // The label plus ".plist" is appended as one component; this is why the label rules forbid "/"
  // and NUL.
  return home / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
}

bool regular_file(const fs::path& path) {
  struct stat info {};
  // `stat` follows links: a link to a regular file counts, a dangling link or a folder does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

support::Result<LegacyInstallation, LegacyError> detect(const fs::path& home) {
  const fs::path client = client_folder(home);
  std::optional<support::Json> receipt;
  // A missing file, or one beyond kMaxReceiptBytes, leaves `receipt` empty and sends detection
  // down the terminal way.
  if (auto bytes = support::read_file(client / core::kScheduledTask, kMaxReceiptBytes)) {
    // The older installer's files are plain JSON documents: a key given
    // twice keeps its last value.
    receipt = support::parse_strict(*bytes, support::DuplicateKeys::KeepLast);
  }

  // This path always gives `NotInstalled`. A missing DPAPI credential means NotFound rather than
  // Invalid, while a missing release trust is Invalid.
  if (!receipt) {
    // The terminal way: a computer connected from the terminal has no job.
    auto record = terminal_connection(home);
    if (!record) return support::fail(LegacyError::not_found());
    if (!regular_file(client / core::kLegacyCredentialDpapi))
      return support::fail(LegacyError::not_found());
    if (!regular_file(client / core::kReleaseTrust)) {
      return support::fail(LegacyError::invalid(invalid_word::kReleaseTrust));
    }
    return LegacyInstallation{
        std::move(record->client_id),          std::move(record->display_name),
        std::move(record->providers),          std::move(record->update_policy),
        std::move(record->control_plane_url),  NotInstalled{},
        client / core::kLegacyCredentialDpapi, client / core::kReleaseTrust};
  }

  const support::Json& r = *receipt;
  // Checks run in this order and stop at the first failure. A receipt with version 2 and no
  // clientId reports the version, and an unknown launcher is only reported once clientId and
  // providers pass.
  if (!is_version_one(r)) return support::fail(LegacyError::invalid(invalid_word::kReceiptVersion));
  const std::string* client_id = text_rule(r, "clientId");
  if (client_id == nullptr) return support::fail(LegacyError::invalid(invalid_word::kReceiptField));
  auto providers = known_providers(r);
  if (providers.empty()) return support::fail(LegacyError::invalid(invalid_word::kProviders));
  const std::string* launcher = text_rule(r, "launcher");
  if (launcher == nullptr) return support::fail(LegacyError::invalid(invalid_word::kReceiptField));

  LegacyScheduler scheduler;
  fs::path credential;
  fs::path script;
  if (*launcher == "wscript.exe" || *launcher == "launchd") {
    const std::string* task = text_rule(r, "taskName");
    if (task == nullptr) return support::fail(LegacyError::invalid(invalid_word::kReceiptField));
    // "wscript.exe" pairs the scheduled task with the DPAPI credential and the PowerShell
    // launcher. "launchd" pairs the job with the plain credential and the launcher script.
    if (*launcher == "wscript.exe") {
      scheduler = TaskScheduler{*task};
      credential = client / core::kLegacyCredentialDpapi;
      script = client / core::kLegacyPowerShellLauncher;
    } else {
      // The label is checked before `plist_path` builds a path from it.
      if (!launchd_label_ok(*task)) {
        return support::fail(LegacyError::invalid(invalid_word::kLaunchdLabel));
      }
      scheduler = Launchd{*task, plist_path(home, *task)};
      credential = client / core::kLegacyCredential;
      script = client / core::kLauncherScript;
    }
  } else {
    return support::fail(LegacyError::invalid(invalid_word::kLauncher));
  }

  // The credential and release-trust files are checked before displayName and controlPlaneUrl, so
  // a receipt missing both a credential and displayName reports Credential.
  if (!regular_file(credential)) return support::fail(LegacyError::credential());
  if (!regular_file(client / core::kReleaseTrust)) {
    return support::fail(LegacyError::invalid(invalid_word::kReleaseTrust));
  }

  std::string policy;
  auto record = terminal_connection(home);
  // A terminal record only decides the policy when it names the receipt's client. Otherwise the
  // launcher script is scanned, and a missing script gives "automatic".
  if (record && record->client_id == *client_id) {
    policy = record->update_policy;
  } else {
    policy = launcher_update_policy(script);
  }

  const std::string* display_name = text_rule(r, "displayName");
  if (display_name == nullptr) {
    return support::fail(LegacyError::invalid(invalid_word::kReceiptField));
  }
  const std::string* url = text_rule(r, "controlPlaneUrl");
  if (url == nullptr) return support::fail(LegacyError::invalid(invalid_word::kReceiptField));

  // The strings are copied out because `r` refers into the local receipt.
  return LegacyInstallation{
      *client_id, *display_name,        std::move(providers),  std::move(policy),
      *url,       std::move(scheduler), std::move(credential), client / core::kReleaseTrust};
}

std::optional<TerminalConnection> terminal_connection(const fs::path& home) {
  const fs::path client = client_folder(home);
  // The partial record is read when the main one is missing, unreadable or breaks any rule, not
  // only when it is absent.
  if (auto record = terminal_record(client / core::kTerminalRecord)) return record;
  return terminal_record(client / core::kTerminalRecordPartial);
}

std::optional<TerminalConnection> terminal_record(const fs::path& path) {
  auto bytes = support::read_file(path, kMaxTerminalBytes);
  if (!bytes) return std::nullopt;
  auto parsed = support::parse_strict(*bytes, support::DuplicateKeys::KeepLast);
  if (!parsed) return std::nullopt;
  const support::Json& r = *parsed;
  if (!is_version_one(r)) return std::nullopt;
  const std::string* client_id = text_rule(r, "clientId");
  // `text_rule` already caps at 300 bytes; this tightens it to 64.
  if (client_id == nullptr || client_id->size() > kMaxTerminalClientId) return std::nullopt;
  auto providers = known_providers(r);
  if (providers.empty()) return std::nullopt;
  const std::string* display_name = text_rule(r, "displayName");
  if (display_name == nullptr) return std::nullopt;
  const std::string* policy = support::get_string(r, "updatePolicy");
  // Not passed through `text_rule`: only the exact words "manual" and "automatic" count, so
  // "Manual" refuses the record.
  if (policy == nullptr || (*policy != "manual" && *policy != "automatic")) return std::nullopt;
  const std::string* url = text_rule(r, "controlPlaneUrl");
  if (url == nullptr) return std::nullopt;
  return TerminalConnection{*client_id, *display_name, std::move(providers), *policy, *url};
}

std::string launcher_update_policy(const fs::path& path) {
  std::string text = support::read_file(path, kMaxScriptBytes).value_or(std::string());
  // Invalid UTF-8 anywhere empties the whole text, which then yields "automatic".
  if (!support::utf8::is_valid(text)) text.clear();
  const auto words = tokens(text);
  // Only the first "--update-policy" counts. In `--update-policy automatic --update-policy manual`
  // the answer is "automatic", and `--update-policy=manual` is one token, so it is not matched.
  const auto option = std::find(words.begin(), words.end(), "--update-policy");
  if (option != words.end() && option + 1 != words.end() && *(option + 1) == "manual") {
    return "manual";
  }
  return "automatic";
}

support::OrderedJson scheduler_json(const LegacyScheduler& scheduler) {
  // OrderedJson keeps insertion order, which puts "kind" first in the written record.
  support::OrderedJson out = support::OrderedJson::object();
  if (const auto* job = std::get_if<Launchd>(&scheduler)) {
    out["kind"] = "launchd";
    out["label"] = job->label;
    out["plist"] = job->plist.native();
  } else if (const auto* task = std::get_if<TaskScheduler>(&scheduler)) {
    out["kind"] = "task_scheduler";
    out["name"] = task->name;
  } else {
    out["kind"] = "not_installed";
  }
  return out;
}

std::optional<LegacyScheduler> read_scheduler(const support::Json& value) {
  const std::string* kind = support::get_string(value, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "launchd") {
    const std::string* label = support::get_string(value, "label");
    const std::string* plist = support::get_string(value, "plist");
    if (label == nullptr || plist == nullptr) return std::nullopt;
    // The label and path are taken as written. `read_scheduler` checks neither; `parse_state` does
    // that afterwards.
    return Launchd{*label, fs::path(*plist)};
  }
  if (*kind == "task_scheduler") {
    const std::string* name = support::get_string(value, "name");
    if (name == nullptr) return std::nullopt;
    return TaskScheduler{*name};
  }
  if (*kind == "not_installed") return NotInstalled{};
  return std::nullopt;
}

}  // namespace legacy
