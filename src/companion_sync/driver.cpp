/*
 * Carries one sync run to its outcome. drive_sync first clears a leftover legacy job and attempts
 * a pending takeover. If the companion does not own the run, only an explicit run goes on, through
 * the legacy launcher. Otherwise run_companion_sync installs the runtime with a dedicated HTTP
 * client, reads the managed client and sends run_client to the blocking pool. run_client pins
 * release trust, guards the script, works out capabilities, filters providers and runs the client;
 * each problem along the way maps to one CompanionFailure. A companion run without failure then
 * completes the takeover.
 */
#include "companion_sync/driver.h"

#include <chrono>
#include <exception>
#include <utility>

#include "authorization/credentials.h"
#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "companion_sync/release_trust.h"
#include "companion_sync/takeover.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "legacy/completion.h"
#include "legacy/host.h"
#include "legacy/migration.h"
#include "runtime/error.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"
#include "secure_store/records.h"
#include "support/http.h"
#include "sync_status/sync_status.h"

namespace companion_sync {

namespace {

// The run's own client for the runtime download: HTTPS only, 30 s to
// connect, 600 s per request. It trusts what the shared client trusts.
support::Result<support::HttpClient, support::HttpError> companion_client(
    const core::RuntimeState& state) {
  support::HttpOptions options;
  options.total_timeout = std::chrono::seconds(600);
  options.connect_timeout = std::chrono::seconds(30);
  // Only the extra CA certificates are taken from the shared client; every other option keeps the
  // HttpOptions defaults.
  options.extra_ca_pem = state.client.options().extra_ca_pem;
  return support::HttpClient::build(std::move(options));
}

}  // namespace

CompanionFailure failure_for(const runtime::RuntimeError& error) {
  using Kind = runtime::RuntimeErrorKind;
  // Kinds are grouped by cause: unreachable server, server error status, downloaded data that
  // fails checks, or a local install step that fails.
  switch (error.kind) {
    case Kind::Network:
      return CompanionFailure::RuntimeConnectionUnavailable;
    case Kind::HttpStatus:
      return CompanionFailure::RuntimeServerError;
    case Kind::Parse:
    case Kind::Signature:
    case Kind::Manifest:
    case Kind::TooLarge:
    case Kind::ArchiveMismatch:
      return CompanionFailure::RuntimeVerificationFailed;
    case Kind::Extraction:
    case Kind::Probe:
    case Kind::Io:
      return CompanionFailure::RuntimeInstallationFailed;
  }
  // Reached only for a kind value outside the enumerators.
  return CompanionFailure::RuntimeInstallationFailed;
}

std::optional<CompanionFailure> drive_sync(const core::App& app, const fs::path& home,
                                           bool explicit_run) {
  legacy::SchedulerHost& host = legacy::host::system_host();
  (void)core::run_blocking_step(app, [&] { return legacy::remove_orphan_job(home, host); });

  bool owned = true;
  // A check that yields no value counts as no takeover pending, which leaves owned true.
  if (core::run_blocking_step(app, [&] {
        return legacy::takeover_pending(home);
      }).value_or(false)) {
    owned = attempt_takeover(app, home);
  }

  if (!owned) {
    // A scheduled run the companion does not own ends with no failure and nothing started.
    if (!explicit_run) return std::nullopt;
    auto launcher = sync_status::launcher_command(home);
    if (!launcher) return CompanionFailure::SyncStartFailed;
    auto answer = core::run_blocking_step(
        app, [&] { return run_legacy_launcher(app.processes, *launcher, home); });
    // A blocking step that yields no answer is reported as sync_start_failed, the same as a
    // missing launcher.
    if (!answer) return CompanionFailure::SyncStartFailed;
    return *answer;
  }

  auto failure = run_companion_sync(app, home);
  if (failure) return failure;
  (void)core::run_blocking_step(app, [&] { return legacy::complete_takeover(home, host).ok(); });
  return std::nullopt;
}

std::optional<CompanionFailure> run_companion_sync(const core::App& app, const fs::path& home) {
  core::RuntimeState& state = app.state;

  // The immediately invoked lambda lets both the HTTP client failure and the runtime failure leave
  // through one Result; a client that cannot be built counts as an installation failure.
  auto pointer = [&]() -> support::Result<runtime::RuntimePointer, CompanionFailure> {
    auto client = companion_client(state);
    if (!client) return support::fail(CompanionFailure::RuntimeInstallationFailed);
    auto installed = runtime::ensure_runtime(app, home, *client);
    if (!installed) return support::fail(failure_for(installed.error()));
    return std::move(installed.value());
  }();
  if (!pointer) return pointer.error();

  // Read only once the runtime is in place.
  auto loaded = authorization::read_managed_client(app);
  // Both a read error and an absent record give credential_unavailable.
  if (!loaded || !*loaded) return CompanionFailure::CredentialUnavailable;
  secure_store::ManagedClient client = std::move(**loaded);

  auto answer =
      core::run_blocking_step(app, [&runner = app.processes, api_origin = state.config.api_origin,
                                    home, &client, runtime_pointer = *pointer]() {
        return run_client(runner, api_origin, home, client, runtime_pointer);
      });
  if (!answer) return CompanionFailure::SyncStartFailed;
  return *answer;
}

std::optional<CompanionFailure> run_client(support::ProcessRunner& runner,
                                           const std::string& api_origin, const fs::path& home,
                                           const secure_store::ManagedClient& client,
                                           const runtime::RuntimePointer& pointer,
                                           std::chrono::nanoseconds limit) {
  // An unwritable trust file is a start failure; a changed or unknown trust each has its own code.
  auto trust_file = ensure_release_trust(home, client.release_trust);
  if (!trust_file) {
    switch (trust_file.error()) {
      case ReleaseTrustError::Changed:
        return CompanionFailure::TrustChanged;
      case ReleaseTrustError::Unknown:
        return CompanionFailure::TrustUnknown;
      case ReleaseTrustError::Unwritable:
        return CompanionFailure::SyncStartFailed;
    }
  }

  guard_managed_client(runner, pointer.executable, home);

  const std::optional<fs::path> script = managed_sync_script(home);
  bool every_app = false;
  bool cursor = false;
  if (script) {
    // A self-check that fails gives no capabilities, so both flags stay false and
    // providers_to_sync keeps only codex and claude.
    for (const auto& capability : managed_client_capabilities(runner, pointer, *script)) {
      every_app = every_app || capability == "appProviders";
      cursor = cursor || capability == "cursorApp";
    }
  } else {
    every_app = installer_serves_every_app(pointer.installer);
    cursor = installer_serves_cursor(pointer.installer);
  }

  const auto providers = providers_to_sync(client.providers, every_app, cursor);
  // Example: client providers ["cursor"] without the cursor flag filter to nothing, so
  // apps_need_update is answered before any process starts.
  if (providers.empty()) return CompanionFailure::AppsNeedUpdate;

  auto invocation = sync_arguments(pointer, script, client, providers, api_origin, *trust_file);
  auto outcome = run_process(
      runner, command(invocation.executable, std::move(invocation.arguments), home, client), limit);
  // A run stopped at the limit counts as a start failure, whatever it did before it was stopped.
  if (!outcome.started || outcome.timed_out) return CompanionFailure::SyncStartFailed;
  if (script) return std::nullopt;  // the client reports its own outcome in its records

  // An installer run must exit with 0 and leave the client script behind, or the answer is
  // install_failed.
  if (outcome.exit_status != 0 || !managed_sync_script(home))
    return CompanionFailure::InstallFailed;
  return std::nullopt;
}

std::optional<CompanionFailure> run_legacy_launcher(support::ProcessRunner& runner,
                                                    const sync_status::LauncherCommand& launcher,
                                                    const fs::path& home,
                                                    std::chrono::nanoseconds limit) {
  ProcessCommand run;
  run.program = launcher.executable;
  run.args = launcher.arguments;
  run.working_folder = home;
  // The launcher keeps the application's environment, except the one
  // variable only a companion sync run may carry.
  run.drop_env_names = {std::string(kClientTokenVariable)};
  const auto outcome = run_process(runner, run, limit);
  if (!outcome.started || outcome.timed_out) return CompanionFailure::SyncStartFailed;
  return std::nullopt;
}

}  // namespace companion_sync
