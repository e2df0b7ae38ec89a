#include "legacy/completion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "legacy/files.h"
#include "legacy/run_lock.h"
#include "support/files.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr std::size_t kMaxTaskNameBytes = 300;

bool own_task_name(std::string_view name) {
  if (name.size() > kMaxTaskNameBytes) return false;
  return name.starts_with("Orlend Sync (") || name.starts_with("Corvane Sync (");
}

std::optional<support::Json> read_json(const fs::path& path) {
  auto bytes = support::read_file(path, kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  // The sync client's and the older installer's records are plain JSON
  // documents: a key given twice keeps its last value.
  return support::parse_strict(*bytes, support::DuplicateKeys::KeepLast);
}

}  // namespace

bool finished_after(std::string_view completed_at, std::string_view started_at) {
  // A text that is not a time never counts as later: comparing its bytes
  // could let any garbage finish the takeover and remove the legacy files.
  const auto completed = support::parse_rfc3339(completed_at);
  const auto started = support::parse_rfc3339(started_at);
  return completed && started && *completed > *started;
}

support::Result<std::optional<MigrationState>, LegacyError> complete_takeover(const fs::path& home,
                                                                              SchedulerHost& host) {
  using Answer = std::optional<MigrationState>;
  auto state = read_state(home);
  if (!state || state->phase != MigrationPhase::Disabled) return Answer();

  const fs::path client = client_folder(home);
  auto last_run = read_json(client / core::kLastRun);
  if (!last_run) return Answer();
  const std::string* client_id = support::get_string(*last_run, "clientId");
  const std::string* status = support::get_string(*last_run, "status");
  const std::string* completed_at = support::get_string(*last_run, "completedAt");
  if (client_id == nullptr || *client_id != state->legacy_client_id || status == nullptr ||
      *status != "succeeded" || completed_at == nullptr ||
      !finished_after(*completed_at, state->started_at)) {
    return Answer();
  }

  // The legacy files are removed by name inside the client folder itself,
  // never through a link; a linked folder is reported, not finalized, so the
  // legacy credential never outlives a finished takeover.
  if (!real_folder(client)) return support::fail(LegacyError::io_errno(ENOTDIR));

  if (auto deleted = host.delete_job(state->scheduler, backup_dir(home)); !deleted) {
    return support::fail(deleted.error());
  }
  std::optional<LegacyError> credential_left;
  for (const auto name : {core::kLegacyCredential, core::kLegacyCredentialDpapi}) {
    if (::unlink((client / name).c_str()) != 0 && errno != ENOENT && !credential_left) {
      credential_left = LegacyError::io_errno(errno);
    }
  }
  remove_each(client,
              {core::kLauncherScript, core::kLegacyPowerShellLauncher, core::kLegacyScriptLauncher,
               core::kScheduledTask, core::kLegacyLauncherArguments, core::kTerminalRecord,
               core::kTerminalRecordPartial});
  const fs::path onboarding = core::onboarding_folder(home);
  remove_each(onboarding, {core::kOnboardingSession});
  if (real_folder(onboarding)) {
    std::error_code ignored;
    fs::remove_all(onboarding / core::kOnboardingPython, ignored);
  }

  // The record stays "disabled" and the next good run tries again.
  if (credential_left) return support::fail(*credential_left);

  state->phase = MigrationPhase::Finalized;
  if (auto written = write_state(home, *state); !written) return support::fail(written.error());
  return Answer(std::move(*state));
}

bool remove_orphan_job(const fs::path& home, SchedulerHost& host) {
  const fs::path client = client_folder(home);
  auto receipt = read_json(client / core::kScheduledTask);
  if (!receipt) return true;
  const std::string* task = support::get_string(*receipt, "taskName");
  const bool own = task != nullptr && own_task_name(*task);
  const std::string* launcher = support::get_string(*receipt, "launcher");
  if (launcher == nullptr || *launcher != "wscript.exe") return true;
  struct stat info {};
  if (::stat((client / core::kLegacyCredentialDpapi).c_str(), &info) == 0) return true;
  if (terminal_connection(home)) return true;
  if (!own) return true;  // a task of unknown name is never deleted

  if (!host.delete_job(TaskScheduler{*task}, backup_dir(home))) return false;
  remove_each(client, {core::kScheduledTask, core::kLegacyPowerShellLauncher,
                       core::kLegacyScriptLauncher, core::kLegacyLauncherArguments});
  return true;
}

}  // namespace legacy
