// The scheduler host: the one narrow door through which the migration
// drives a legacy client's scheduler job and reads a protected credential.
// `host::SystemSchedulerHost` runs the scheduler tools ("launchctl",
// "schtasks.exe", "powershell.exe") found by name through PATH, without a
// shell, one at a time, and waits for each; it does not look at the
// operating system it runs on, so a tool that is missing fails to start and
// the operation answers Host with "entity not found". Tests put recording
// tools of those names on PATH.
//
// Every operation blocks until its child processes have ended, each tool for
// at most the host's tool limit: a tool still running then is killed and the
// operation fails with Host "<label>: timed out". Callers run it on the
// blocking pool of a sync run. The host takes no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "legacy/error.h"
#include "legacy/installation.h"
#include "support/process.h"
#include "support/result.h"
#include "support/secret.h"

namespace legacy {

class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  // Stops the job from starting the legacy client; a launchd job's property
  // list is moved into `backup`.
  virtual support::Result<void, LegacyError> disable(const LegacyScheduler& job,
                                                     const fs::path& backup) = 0;
  // Undoes `disable`.
  virtual support::Result<void, LegacyError> enable(const LegacyScheduler& job,
                                                    const fs::path& backup) = 0;
  // Removes the job for good.
  virtual support::Result<void, LegacyError> delete_job(const LegacyScheduler& job,
                                                        const fs::path& backup) = 0;
  // The plain text of a credential kept in the Windows data-protection form,
  // trimmed; wiped when released.
  virtual support::Result<support::SecretText, LegacyError> read_protected_credential(
      const fs::path& path) = 0;
};

namespace host {

// How long one scheduler tool may run. They answer within a second or two
// (the credential decrypt starts a PowerShell); one that hangs must not keep
// the sync run, and so every later run, waiting.
inline constexpr std::chrono::seconds kToolLimit{60};

// "gui/" and the owner's user id of $HOME (0 when unset or not found).
std::string gui_domain();

// "exit status: 5", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string status_text(const support::ProcessStatus& status);

// Runs `command` (its program a bare name looked up in PATH, or a path),
// with the standard streams of the application, and waits at most `limit`.
// Host with "<label>: <kind>" when it cannot start, "<label>: timed out"
// when it was killed at the limit, "<label>: exit <status>" when it ends
// otherwise than with exit code 0.
support::Result<void, LegacyError> run(const support::ProcessSpec& command, std::string_view label,
                                       std::chrono::nanoseconds limit = kToolLimit);

// The PowerShell script that decrypts the credential at `path`: the path as
// text (invalid UTF-8 replaced) inside a single-quoted literal, with every
// character PowerShell reads as a single quote doubled.
std::string decrypt_script(const fs::path& path);

class SystemSchedulerHost final : public SchedulerHost {
 public:
  explicit SystemSchedulerHost(std::chrono::nanoseconds tool_limit = kToolLimit)
      : tool_limit_(tool_limit) {}
  support::Result<void, LegacyError> disable(const LegacyScheduler& job,
                                             const fs::path& backup) override;
  support::Result<void, LegacyError> enable(const LegacyScheduler& job,
                                            const fs::path& backup) override;
  support::Result<void, LegacyError> delete_job(const LegacyScheduler& job,
                                                const fs::path& backup) override;
  support::Result<support::SecretText, LegacyError> read_protected_credential(
      const fs::path& path) override;

 private:
  std::chrono::nanoseconds tool_limit_;
};

// The one system host of the application.
SchedulerHost& system_host();

}  // namespace host

}  // namespace legacy
