// Finding an older installation of the sync client: the one a scheduler
// started before the companion existed (a launchd job, or in the records of
// the Windows installer a scheduled task), or one connected from the
// terminal. Detection only reads: it writes, repairs and starts nothing,
// keeps no state between calls and may run on any thread, several at once.
// Every function here blocks on file reads; callers use the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/paths.h"
#include "legacy/error.h"
#include "support/json.h"
#include "support/result.h"

namespace legacy {

namespace fs = std::filesystem;

// Every launchd label of the older installer starts with this (32 bytes).
inline constexpr std::string_view kLegacyLabelPrefix = "com.orlend.cloud.syncclient.job.";

struct Launchd {
  std::string label;
  fs::path plist;  // home / "Library/LaunchAgents" / label + ".plist"
  friend bool operator==(const Launchd&, const Launchd&) = default;
};
struct TaskScheduler {
  std::string name;
  friend bool operator==(const TaskScheduler&, const TaskScheduler&) = default;
};
struct NotInstalled {
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
// The scheduler job that starts the legacy client.
using LegacyScheduler = std::variant<Launchd, TaskScheduler, NotInstalled>;

// One validated terminal record.
struct TerminalConnection {
  std::string client_id;  // 1 to 64 bytes
  std::string display_name;
  std::vector<std::string> providers;  // known providers only, never empty
  std::string update_policy;           // "manual" or "automatic"
  std::string control_plane_url;
  friend bool operator==(const TerminalConnection&, const TerminalConnection&) = default;
};

// What detection found. A plain value: copies are independent.
struct LegacyInstallation {
  std::string client_id;  // 1 to 300 bytes from a receipt, 1 to 64 from a terminal record
  std::string display_name;
  std::vector<std::string> providers;  // never empty
  std::string update_policy;           // "manual" or "automatic"
  std::string control_plane_url;
  LegacyScheduler scheduler;
  fs::path credential;     // "credential" or "credential.dpapi" in the client folder
  fs::path release_trust;  // "release-trust.json" in the client folder
  friend bool operator==(const LegacyInstallation&, const LegacyInstallation&) = default;
};

using core::client_folder;

// The label rules: at least 32 bytes, starting with the legacy prefix, and
// nothing that could lead its property list out of "Library/LaunchAgents"
// (no "/" or NUL, not "." or "..").
bool launchd_label_ok(std::string_view label);
// home / "Library/LaunchAgents" / label + ".plist".
fs::path plist_path(const fs::path& home, std::string_view label);

// The installation under `home`, or NotFound, or the first rule a receipt
// breaks (Invalid with its word, Credential for a missing credential file).
support::Result<LegacyInstallation, LegacyError> detect(const fs::path& home);

// "terminal.json" of the client folder, else "terminal.json.partial".
std::optional<TerminalConnection> terminal_connection(const fs::path& home);
// One terminal record file; none when it is missing, unreadable, larger than
// 65,536 bytes, not JSON, or breaks a rule.
std::optional<TerminalConnection> terminal_record(const fs::path& path);
// "manual" when the script's first "--update-policy" token is followed by
// the token "manual"; "automatic" otherwise (also for no script).
std::string launcher_update_policy(const fs::path& path);

// Whether the path, following links, names a regular file.
bool regular_file(const fs::path& path);

// The JSON form of a scheduler job, "kind" first. Reading accepts "kind"
// anywhere and ignores unknown keys; nullopt for an unknown or missing kind
// or a missing field.
support::OrderedJson scheduler_json(const LegacyScheduler& scheduler);
std::optional<LegacyScheduler> read_scheduler(const support::Json& value);

}  // namespace legacy
