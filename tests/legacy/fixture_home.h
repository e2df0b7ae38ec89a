// A small generator of home folders holding an older installation of the
// sync client: scheduler receipts (launchd and wscript.exe), terminal
// records, credentials, release trust, launcher scripts and the launchd
// property list. Every file is made here from a few parameters; a test then
// breaks the one rule it is about.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "legacy/installation.h"

namespace legacy_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kLabel = std::string(legacy::kLegacyLabelPrefix) + "ann";
inline const std::string kTaskName = "Orlend Sync (ann)";
inline const std::string kToken = "legacy-token-0123456789";
inline const std::string kTrust = "{\n  \"version\": 1,\n  \"keys\": {\"k1\": \"pub\"}\n}\n";

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline fs::path client(const fs::path& home) { return home / ".corvane" / "client"; }

inline json launchd_receipt(const std::string& origin, const std::string& id = "legacy-1") {
  return {{"version", 1},
          {"clientId", id},
          {"providers", {"codex", "claude"}},
          {"launcher", "launchd"},
          {"taskName", kLabel},
          {"displayName", "Old Mac"},
          {"controlPlaneUrl", origin}};
}

inline json wscript_receipt(const std::string& origin, const std::string& id = "legacy-1") {
  json receipt = launchd_receipt(origin, id);
  receipt["launcher"] = "wscript.exe";
  receipt["taskName"] = kTaskName;
  return receipt;
}

inline json terminal_record(const std::string& origin, const std::string& id = "legacy-1",
                            const std::string& policy = "manual") {
  return {{"version", 1},           {"clientId", id},
          {"providers", {"kimi"}},  {"displayName", "Old Mac"},
          {"updatePolicy", policy}, {"controlPlaneUrl", origin}};
}

// A launchd installation: receipt, plain credential, release trust, launcher
// script and property list.
inline void lay_launchd(const fs::path& home, const json& receipt) {
  write(client(home) / "scheduled-task.json", receipt.dump());
  write(client(home) / "credential", kToken + "\n");
  write(client(home) / "release-trust.json", kTrust);
  write(client(home) / "sync-client.sh",
        "#!/bin/sh\nexec python3 sync.py --update-policy manual\n");
  write(legacy::plist_path(home, receipt.value("taskName", kLabel)), "<plist/>");
}

// A Windows task's installation: receipt, protected credential, release
// trust and its PowerShell launcher.
inline void lay_wscript(const fs::path& home, const json& receipt) {
  write(client(home) / "scheduled-task.json", receipt.dump());
  write(client(home) / "credential.dpapi", "AQAAAN...protected");
  write(client(home) / "release-trust.json", kTrust);
  write(client(home) / "sync-client.ps1", "& python sync.py --update-policy 'automatic'\n");
  write(client(home) / "sync-client.vbs", "CreateObject(\"WScript.Shell\")\n");
  write(client(home) / "sync-client.arguments.json", "[]");
}

// A computer connected from the terminal: record, protected credential and
// release trust; no scheduler job.
inline void lay_terminal(const fs::path& home, const json& record) {
  write(client(home) / "terminal.json", record.dump());
  write(client(home) / "credential.dpapi", "AQAAAN...protected");
  write(client(home) / "release-trust.json", kTrust);
}

}  // namespace legacy_test
