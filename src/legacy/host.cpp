/*
 * Runs the legacy scheduler tools as child processes and turns their outcomes into LegacyError
 * texts. Each operation builds a ProcessSpec, and resolve finds the program through absolute PATH
 * folders. start_and_wait then runs it in its own process group, under the limit, through one
 * shared PosixProcessRunner. run and read_protected_credential map a start failure, a timeout or a
 * failing status to Host with a label. SystemSchedulerHost picks the launchd or Task Scheduler
 * branch by the variant the job holds; a job holding neither succeeds with nothing done.
 */
#include "legacy/host.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "legacy/files.h"
#include "support/utf8.h"

namespace legacy::host {

namespace {

// Conventional names of the signals a child may end by.
const char* signal_name(int number) {
  // A signal outside this list gets no name, and status_text then leaves the number bare.
  switch (number) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

// The program a bare name stands for: the first executable regular file of
// that name in an absolute PATH folder (relative folders, the empty one
// included, are never searched: they would depend on the working folder).
// A name holding "/" is used as it is.
support::Result<fs::path, int> resolve(const fs::path& program) {
  // "./tool" or "/usr/bin/launchctl" skip the search; only a bare name like "launchctl" is looked
  // up.
  if (program.native().find('/') != std::string::npos) return program;
  const char* variable = std::getenv("PATH");
  std::string search;
  if (variable != nullptr) {
    search = variable;
  } else {
    // An unset PATH searches these two folders; a set but empty PATH searches none, as its only
    // entry is empty.
    search = "/bin:/usr/bin";
  }
  int error = ENOENT;
  std::size_t start = 0;
  // The "<=" keeps the entry after a trailing colon: for "/bin:" the loop also sees an empty last
  // entry, which is skipped below.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path candidate = fs::path(folder) / program;
    struct stat info {};
    // Folders and other non-regular files are passed over without changing the error.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // A regular file that is not executable turns the final answer from ENOENT into EACCES, unless
    // a later folder holds an executable one.
    error = EACCES;
  }
  return support::fail(error);
}

support::PosixProcessRunner& runner() {
  static support::PosixProcessRunner posix;
  return posix;
}

// Starts the command found through PATH and waits at most `limit`; the
// start error's errno on failure, ETIMEDOUT when it was killed at the limit.
support::Result<support::ProcessOutput, int> start_and_wait(const support::ProcessSpec& command,
                                                            std::chrono::nanoseconds limit) {
  auto program = resolve(command.program);
  if (!program) return support::fail(program.error());
  // Only the cloned copy carries the resolved path; the caller's spec is left as given.
  support::ProcessSpec resolved = command.clone();
  resolved.program = *program;
  // Killed at the limit together with anything it started.
  resolved.own_process_group = true;
  auto output = runner().run(resolved, limit);
  if (!output) {
    // Only a timeout maps to ETIMEDOUT; any other failure passes on its errno.
    if (output.error().kind == support::ProcessError::Kind::TimedOut)
      return support::fail(ETIMEDOUT);
    return support::fail(output.error().error_number);
  }
  return std::move(output.value());
}

support::ProcessSpec tool(std::string_view program, std::vector<std::string> args) {
  support::ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = std::move(args);
  // The tool shares the application's standard streams, and nothing is captured.
  spec.stdin_mode = support::StreamMode::Inherit;
  spec.stdout_mode = support::StreamMode::Inherit;
  spec.stderr_mode = support::StreamMode::Inherit;
  return spec;
}

// With uid 501 and label L, this gives "gui/501/L".
std::string service_target(const std::string& label) { return gui_domain() + "/" + label; }

// Only the list's file name is kept, so disable, enable and delete_job agree on where the backup
// copy lies.
fs::path backup_copy(const Launchd& job, const fs::path& backup) {
  return backup / job.plist.filename();
}

// Must be called right after the failing call, before anything else can change errno.
LegacyError io_now() { return LegacyError::io_errno(errno); }

}  // namespace

std::string gui_domain() {
  // The owner of the $HOME folder stands for the user, not the process's own uid.
  unsigned long uid = 0;
  if (const char* home = std::getenv("HOME")) {
    struct stat info {};
    if (::stat(home, &info) == 0) uid = info.st_uid;
  }
  return "gui/" + std::to_string(uid);
}

std::string status_text(const support::ProcessStatus& status) {
  if (status.exited) return "exit status: " + std::to_string(status.code);
  std::string out = "signal: " + std::to_string(status.code);
  if (const char* name = signal_name(status.code)) {
    out += " (";
    out += name;
    out += ")";
  }
  if (status.core_dumped) out += " (core dumped)";
  return out;
}

support::Result<void, LegacyError> run(const support::ProcessSpec& command, std::string_view label,
                                       std::chrono::nanoseconds limit) {
  auto output = start_and_wait(command, limit);
  // The timeout is checked first because both failure cases leave output empty.
  if (!output && output.error() == ETIMEDOUT) {
    return support::fail(LegacyError::host(std::string(label) + ": timed out"));
  }
  if (!output) {
    return support::fail(LegacyError::host(std::string(label) + ": " +
                                           kind_text({output.error(), std::generic_category()})));
  }
  // A tool killed by SIGKILL gives "<label>: exit signal: 9 (SIGKILL)".
  if (!output->status.success()) {
    return support::fail(
        LegacyError::host(std::string(label) + ": exit " + status_text(output->status)));
  }
  return {};
}

std::string decrypt_script(const fs::path& path) {
  const std::string text = support::utf8::replace_invalid(path.native());
  std::string quoted;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto step = support::utf8::sequence_at(text, at);
    const std::string_view piece(text.data() + at, step.length);
    quoted.append(piece);
    // U+0027 and the four typographic single quotes all end a literal.
    const char32_t c = step.scalar;
    // A single-quoted PowerShell literal holds a quote by doubling it: a'b becomes 'a''b', and the
    // typographic quotes are doubled the same way.
    if (c == U'\'' || (c >= 0x2018 && c <= 0x201b)) quoted.append(piece);
    at += step.length;
  }
  // The Security module is imported from $PSHOME and its cmdlet called by module-qualified name,
  // so a same-named command elsewhere is not picked. The BSTR holding the plain text is zeroed in
  // finally, even when printing fails.
  return "$ErrorActionPreference='Stop'; Import-Module (Join-Path $PSHOME "
         "'Modules\\Microsoft.PowerShell.Security\\Microsoft.PowerShell.Security.psd1') -Force; "
         "$s = Get-Content -LiteralPath '" +
         quoted +
         "' | Microsoft.PowerShell.Security\\ConvertTo-SecureString; $p = "
         "[Runtime.InteropServices.Marshal]::SecureStringToBSTR($s); try { "
         "[Runtime.InteropServices.Marshal]::PtrToStringBSTR($p) } finally { "
         "[Runtime.InteropServices.Marshal]::ZeroFreeBSTR($p) }";
}

support::Result<void, LegacyError> SystemSchedulerHost::disable(const LegacyScheduler& job,
                                                                const fs::path& backup) {
  if (const auto* launchd = std::get_if<Launchd>(&job)) {
    // A job that is not loaded (or a failing tool) still has its list moved.
    (void)run(tool("launchctl", {"bootout", service_target(launchd->label)}), "launchctl bootout",
              tool_limit_);
    // A list already moved, or never present, leaves nothing more to do, so a second disable also
    // succeeds.
    if (!regular_file(launchd->plist)) return {};
    std::error_code ec;
    // The backup folder is made on demand; a failure here, or of the rename below, is reported as
    // Io.
    fs::create_directories(backup, ec);
    if (ec) return support::fail(LegacyError::io(ec));
    if (std::rename(launchd->plist.c_str(), backup_copy(*launchd, backup).c_str()) != 0) {
      return support::fail(io_now());
    }
    return {};
  }
  if (const auto* task = std::get_if<TaskScheduler>(&job)) {
    return run(tool("schtasks.exe", {"/Change", "/TN", task->name, "/DISABLE"}), "schtasks disable",
               tool_limit_);
  }
  return {};
}

support::Result<void, LegacyError> SystemSchedulerHost::enable(const LegacyScheduler& job,
                                                               const fs::path& backup) {
  if (const auto* launchd = std::get_if<Launchd>(&job)) {
    const fs::path copy = backup_copy(*launchd, backup);
    // Only a copy still in the backup is moved back; without one, bootstrap runs on whatever
    // stands at the list's path.
    if (regular_file(copy) && std::rename(copy.c_str(), launchd->plist.c_str()) != 0) {
      return support::fail(io_now());
    }
    return run(tool("launchctl", {"bootstrap", gui_domain(),
                                  support::utf8::replace_invalid(launchd->plist.native())}),
               "launchctl bootstrap", tool_limit_);
  }
  if (const auto* task = std::get_if<TaskScheduler>(&job)) {
    return run(tool("schtasks.exe", {"/Change", "/TN", task->name, "/ENABLE"}), "schtasks enable",
               tool_limit_);
  }
  return {};
}

support::Result<void, LegacyError> SystemSchedulerHost::delete_job(const LegacyScheduler& job,
                                                                   const fs::path& backup) {
  if (const auto* launchd = std::get_if<Launchd>(&job)) {
    // Booted out when it was disabled: only its files are left. A backup
    // folder that is a link is never followed.
    if (real_folder(backup)) (void)::unlink(backup_copy(*launchd, backup).c_str());
    (void)::unlink(launchd->plist.c_str());
    // Unlink failures, a missing file included, are ignored, so the launchd branch answers
    // success.
    return {};
  }
  if (const auto* task = std::get_if<TaskScheduler>(&job)) {
    return run(tool("schtasks.exe", {"/Delete", "/TN", task->name, "/F"}), "schtasks delete",
               tool_limit_);
  }
  return {};
}

support::Result<support::SecretText, LegacyError> SystemSchedulerHost::read_protected_credential(
    const fs::path& path) {
  support::ProcessSpec spec;
  spec.program = "powershell.exe";
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", decrypt_script(path)};
  // stdin is null so PowerShell cannot wait for input, and both outputs are captured rather than
  // inherited because stdout holds the plain credential.
  spec.stdin_mode = support::StreamMode::Null;
  spec.stdout_mode = support::StreamMode::Capture;
  spec.stderr_mode = support::StreamMode::Capture;
  auto output = start_and_wait(spec, tool_limit_);
  if (!output && output.error() == ETIMEDOUT) {
    return support::fail(LegacyError::host("credential decrypt: timed out"));
  }
  if (!output) {
    return support::fail(LegacyError::host("credential decrypt start: " +
                                           kind_text({output.error(), std::generic_category()})));
  }
  // stderr is never reported, so it is wiped at once; stdout is wiped on every path, after its
  // text is copied on success.
  support::wipe(output->err);
  if (!output->status.success()) {
    support::wipe(output->out);
    return support::fail(
        LegacyError::host("credential decrypt: exit " + status_text(output->status)));
  }
  if (!support::utf8::is_valid(output->out)) {
    support::wipe(output->out);
    return support::fail(LegacyError::host("credential decrypt: output encoding"));
  }
  // The trimmed copy is taken before the captured buffer is wiped.
  support::SecretText text(support::utf8::trim(output->out));
  support::wipe(output->out);
  return text;
}

SchedulerHost& system_host() {
  // Constructed once, on the first call, with the default tool limit.
  static SystemSchedulerHost host;
  return host;
}

}  // namespace legacy::host
