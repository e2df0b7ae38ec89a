/*
 * Implements the window's two connection-check commands on top of the sync client.
 * check_connection refuses while the supervisor's running flag is set, resolves the home folder,
 * makes the runtime ready, then hands run_check to core::run_blocking_step. run_check asks the
 * client for its capabilities and, only when "connectionCheck" is among them, runs the client with
 * captured stdout and parses that output. last_connection_check runs no process: it reads the
 * result file the client saved and passes it through the same parser. connection_check_failure
 * turns runtime errors into the page's failures.
 */
#include "connection_check/commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "companion_sync/supervisor.h"
#include "core/blocking.h"
#include "core/paths.h"
#include "core/state.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"
#include "support/files.h"

namespace connection_check {

namespace {

namespace fs = std::filesystem;
using connection_check::ConnectionCheckOutcome;
using CheckAnswer = support::Result<ConnectionCheckOutcome, core::CommandFailure>;

// The blocking half: capability query, then the check itself. Blocking.
CheckAnswer run_check(support::ProcessRunner& runner, const fs::path& home,
                      const runtime::RuntimePointer& pointer) {
  const auto script = companion_sync::managed_sync_script(home);
  // Without a managed sync script there is nothing to ask, so the answer is "unsupported"
  // (supported false, no check) rather than a failure.
  if (!script) return ConnectionCheckOutcome{};
  const auto capabilities = companion_sync::managed_client_capabilities(runner, pointer, *script);
  // An exact, case-sensitive match on one entry of the capability list; a client that does not
  // list it also answers "unsupported".
  if (std::find(capabilities.begin(), capabilities.end(), "connectionCheck") ==
      capabilities.end()) {
    return ConnectionCheckOutcome{};
  }
  auto command = companion_sync::command_without_token(
      pointer.executable, connection_check::connection_check_arguments(*script), home);
  // Stdout is captured so that outcome.output holds the text that parse_connection_check reads.
  command.stdout_mode = support::StreamMode::Capture;
  const auto outcome = companion_sync::run_process(runner, command);
  if (!outcome.started) return support::fail(failures::kCheckNotStarted);
  // The exit status is not looked at: a readable result line is the answer.
  auto check = connection_check::parse_connection_check(outcome.output);
  // The client started, but no line of its output parsed as a whole result.
  if (!check) return support::fail(failures::kCheckWithoutResult);
  return ConnectionCheckOutcome{true, std::move(check)};
}

}  // namespace

core::CommandFailure connection_check_failure(const runtime::RuntimeError& error) {
  using runtime::RuntimeErrorKind;
  // Each listed kind picks one failure, and every kind in a group gets the same answer.
  switch (error.kind) {
    case RuntimeErrorKind::Network:
      return failures::kRuntimeConnectionUnavailable;
    case RuntimeErrorKind::HttpStatus:
      return failures::kRuntimeServerError;
    case RuntimeErrorKind::Parse:
    case RuntimeErrorKind::Signature:
    case RuntimeErrorKind::Manifest:
    case RuntimeErrorKind::TooLarge:
    case RuntimeErrorKind::ArchiveMismatch:
      return failures::kRuntimeVerificationFailed;
    case RuntimeErrorKind::Extraction:
    case RuntimeErrorKind::Probe:
    case RuntimeErrorKind::Io:
      return failures::kRuntimeInstallationFailed;
  }
  // Reached only for a kind value outside the listed enumerators.
  return failures::kRuntimeInstallationFailed;
}

CheckAnswer check_connection(const core::App& app) {
  // This is checked before anything else, so a refusal neither installs a runtime nor starts a
  // process.
  if (app.supervisor.running.load()) return support::fail(failures::kCheckSyncRunning);
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());

  auto installed = runtime::ensure_runtime(app, *home, app.state.client);
  if (!installed) return support::fail(connection_check_failure(installed.error()));

  support::ProcessRunner& runner = app.processes;
  auto checked =
      core::run_blocking_step(app, [&runner, folder = *home, pointer = std::move(*installed)] {
        return run_check(runner, folder, pointer);
      });
  // An empty result means the blocking step gave no answer at all; a failure of the check itself
  // comes back inside *checked.
  if (!checked) return support::fail(core::failures::kLocalStateUnavailable);
  return std::move(*checked);
}

support::Result<std::optional<connection_check::ConnectionCheck>, core::CommandFailure>
last_connection_check(const core::App& app) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());
  // Links are followed; anything but a regular file up to the limit reads as absent.
  const auto text = support::read_file(core::client_folder(*home) / core::kConnectionCheck,
                                       kConnectionCheckFileLimit);
  // A missing, oversized or unreadable file is a successful "no result", not a failure.
  if (!text) return std::optional<connection_check::ConnectionCheck>();
  return connection_check::parse_connection_check(*text);
}

}  // namespace connection_check
