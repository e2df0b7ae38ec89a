/*
 * Ends a terminal-connected client locally. `retire_terminal_connection` refuses while the run
 * lock is held. Otherwise it deletes the scheduler job and removes the legacy files. It then
 * writes a small JSON notice both into the client folder and into the companion folder.
 * `ended_terminal_connection` reads the companion notice back for the window, and
 * `dismiss_ended_terminal_connection` deletes it.
 */
#include "legacy/retirement.h"

#include <unistd.h>

#include "core/paths.h"
#include "legacy/files.h"
#include "legacy/run_lock.h"
#include "support/files.h"
#include "support/json.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxNoticeBytes = 64 * 1024;
constexpr std::size_t kMaxNoticeClientId = 64;

// "abc-1.2_x" passes; "a b", "a/b" or a 65-byte id fails.
bool notice_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxNoticeClientId) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

support::Result<void, LegacyError> retire_terminal_connection(
    const fs::path& home, const LegacyInstallation& installation, SchedulerHost& host,
    const std::string& at) {
  // Checked before anything is touched, so a running client leaves every file in place.
  if (!runtime_idle(home)) {
    return support::fail(LegacyError::host("a synchronization is running"));
  }
  // The deletion result is kept and returned at the end; file removal and the notices go ahead
  // whether or not it succeeded.
  auto deleted = host.delete_job(installation.scheduler, backup_dir(home));

  const fs::path client = client_folder(home);
  remove_each(client, {core::kLegacyCredential, core::kLegacyCredentialDpapi, core::kLauncherScript,
                       core::kLegacyPowerShellLauncher, core::kLegacyScriptLauncher});
  // A task whose delete failed keeps its receipt, so the orphan removal can
  // still find it.
  if (deleted) remove_each(client, {core::kScheduledTask});
  remove_each(client, {core::kLegacyLauncherArguments, core::kTerminalRecord,
                       core::kTerminalRecordPartial});

  support::OrderedJson notice = support::OrderedJson::object();
  notice["at"] = at;
  notice["clientId"] = installation.client_id;
  notice["version"] = 1;
  const std::string text = support::write_compact(notice);
  // The client-folder copy is written only when `real_folder` accepts the folder, and its failure
  // is ignored.
  if (real_folder(client)) (void)write_fresh(client / core::kTerminalRevoked, text);
  std::error_code ignored;
  const fs::path notice_path = ended_notice_path(home);
  // The companion folder may not exist yet. A failure here only makes the write below fail, which
  // is ignored too.
  fs::create_directories(notice_path.parent_path(), ignored);
  (void)write_fresh(notice_path, text);
  return deleted;
}

fs::path ended_notice_path(const fs::path& home) {
  return core::companion_folder(home) / core::kTerminalConnectionEnded;
}

std::optional<std::string> ended_terminal_connection(const fs::path& home) {
  auto bytes = support::read_file(ended_notice_path(home), kMaxNoticeBytes);
  if (!bytes) return std::nullopt;
  auto parsed = support::parse_strict(*bytes, support::DuplicateKeys::KeepLast);
  if (!parsed) return std::nullopt;
  const std::string* id = support::get_string(*parsed, "clientId");
  if (id == nullptr || !notice_id_ok(*id)) return std::nullopt;
  return *id;
}

void dismiss_ended_terminal_connection(const fs::path& home) {
  (void)::unlink(ended_notice_path(home).c_str());
}

}  // namespace legacy
