/*
 * Implements the window's consent commands. pending_consents only reads the consent file.
 * grant_consent checks the key's shape, then requires that the key is listed in the file right
 * now. It then makes the runtime ready and has the client record the grant on the blocking pool.
 * Afterwards it starts a sync and rereads the file, so the answer shows the list as the client
 * left it.
 */
#include "consents/commands.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "companion_sync/supervisor.h"
#include "core/blocking.h"
#include "core/state.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"

namespace consents {

namespace {

namespace fs = std::filesystem;

// The client records the grant; true exactly when it ran and exited with 0. Blocking.
bool client_grants(support::ProcessRunner& runner, const fs::path& home, const fs::path& executable,
                   const std::string& key) {
  const auto script = companion_sync::managed_sync_script(home);
  // Without a managed sync script nothing runs, and the grant is reported as failed.
  if (!script) return false;
  const auto command = companion_sync::command_without_token(
      executable, consents::consent_arguments(*script, key), home);
  const auto outcome = companion_sync::run_process(runner, command);
  return outcome.started && outcome.exit_status == 0;
}

}  // namespace

support::Result<std::vector<consents::PendingConsent>, core::CommandFailure> pending_consents(
    const core::App& app) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());
  return consents::read_pending_consents(*home);
}

support::Result<std::vector<consents::PendingConsent>, core::CommandFailure> grant_consent(
    const core::App& app, const std::string& key) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());
  // The cheap shape check runs first; a key that passes must still appear in the file's current
  // list.
  if (!consents::valid_consent_key(key)) return support::fail(failures::kConsentUnknown);
  const auto listed = consents::read_pending_consents(*home);
  if (std::none_of(listed.begin(), listed.end(),
                   [&key](const consents::PendingConsent& c) { return c.key == key; })) {
    return support::fail(failures::kConsentUnknown);
  }

  auto installed = runtime::ensure_runtime(app, *home, app.state.client);
  // Every runtime error maps to the same single failure here, unlike in the connection check.
  if (!installed) return support::fail(failures::kConsentServiceUnavailable);

  support::ProcessRunner& runner = app.processes;
  const bool granted = core::run_blocking_step(app, [&runner, folder = *home,
                                                     executable = installed->executable, key] {
                         return client_grants(runner, folder, executable, key);
                       }).value_or(false);
  if (!granted) return support::fail(failures::kConsentFailed);

  (void)start_sync_with(app, app.supervisor, /*explicit_run=*/true);
  return consents::read_pending_consents(*home);
}

}  // namespace consents
