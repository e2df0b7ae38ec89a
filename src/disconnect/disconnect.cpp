/*
 * Carries out a computer disconnect as one ordered sequence on a task thread. The managed client
 * is revoked at the service first. An unconfirmed revocation is stored under the revocation gate
 * before anything local changes, so a failure there leaves the computer connected. Then the
 * connection record is rewritten, the sync client is asked to run its own disconnect, the stored
 * credential is removed and the in-memory authorization is forgotten. After the service call, only
 * the revocation and credential steps can fail the command; the others only lower
 * localAccessRemoved.
 */
#include "disconnect/disconnect.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "authorization/client_session.h"
#include "authorization/credentials.h"
#include "authorization/failures.h"
#include "authorization/status.h"
#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "companion_sync/supervisor.h"
#include "core/blocking.h"
#include "core/paths.h"
#include "core/state.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"
#include "secure_store/records.h"
#include "support/files.h"

namespace disconnect {

support::Result<void, std::error_code> record_disconnected(const std::filesystem::path& home) {
  const auto folder = core::client_folder(home);
  // The temporary name carries the process id, so two processes writing the record never share one
  // temporary file.
  const auto temporary =
      folder / (".connection.json." + std::to_string(static_cast<long>(::getpid())) + ".tmp");
  // The folder's own mode follows the umask; the record is not secret.
  return support::write_replacing(folder / core::kConnectionRecord,
                                  R"({"clientId":null,"version":1})", temporary, 0666);
}

namespace {

namespace fs = std::filesystem;

// The sync client's own disconnect run, when the installed client offers it.
bool client_disconnects(support::ProcessRunner& runner, const fs::path& home,
                        const std::optional<runtime::RuntimePointer>& pointer,
                        const std::string& client_id, const std::string& api_origin) {
  const auto script = companion_sync::managed_sync_script(home);
  // Without an installed script or a runtime pointer there is nothing to run, and the step counts
  // as not done.
  if (!script || !pointer) return false;
  const auto capabilities = companion_sync::managed_client_capabilities(runner, *pointer, *script);
  // A client that does not list "disconnect" among its capabilities is not run at all.
  if (std::find(capabilities.begin(), capabilities.end(), "disconnect") == capabilities.end()) {
    return false;
  }
  const auto command = companion_sync::command_without_token(
      pointer->executable, companion_sync::disconnect_arguments(*script, client_id, api_origin),
      home);
  const auto outcome = companion_sync::run_process(runner, command);
  // A process that could not start or exited with any non-zero status counts as a failed
  // disconnect.
  return outcome.started && outcome.exit_status == 0;
}

}  // namespace

support::OrderedJson to_json(const DisconnectOutcome& outcome) {
  support::OrderedJson out = support::OrderedJson::object();
  out["revocationPending"] = outcome.revocation_pending;
  out["localAccessRemoved"] = outcome.local_access_removed;
  return out;
}

support::Result<DisconnectOutcome, core::CommandFailure> disconnect_computer(const core::App& app) {
  // Checked before anything else, so a refusal during a sync run leaves every record as it was.
  if (app.supervisor.running.load()) return support::fail(failures::kDisconnectSyncRunning);
  auto found_home = core::user_home(app);
  if (!found_home) return support::fail(found_home.error());
  const fs::path home = *found_home;
  core::RuntimeState& state = app.state;

  auto loaded = authorization::read_managed_client(app);
  if (!loaded) return support::fail(loaded.error());
  // The read worked but found no credential, so there is no client to revoke.
  if (!*loaded) return support::fail(authorization::failures::kAuthorizationUnavailable);
  const secure_store::ManagedClient client = std::move(**loaded);
  auto managed_store = state.managed_client_store;
  const std::string api_origin = state.config.api_origin;

  DisconnectOutcome outcome;
  // The service is asked before any local change; any answer that revocation_confirmed does not
  // accept leaves the revocation pending.
  outcome.revocation_pending = !authorization::revocation_confirmed(
      authorization::post_client_session(state.client, api_origin, "/v1/client-session/disconnect",
                                         client.id, client.client_token.view()));

  if (outcome.revocation_pending) {
    // The gate guard lives until the end of this block, covering both the store write and the flag
    // update.
    auto gate = state.revocation_gate.lock();
    auto revocation_store = state.revocation_store;
    auto stored = core::run_blocking_step(app, [revocation_store, &client] {
      return secure_store::add_pending_revocation(*revocation_store, client.id,
                                                  client.client_token);
    });
    // nullopt means the store step threw, while a returned error means the store reported failure;
    // the two answer with different codes.
    if (!stored) return support::fail(core::failures::kLocalStateUnavailable);
    if (!stored->ok()) return support::fail(failures::kDisconnectNotRecorded);
    // Set only after the store succeeded, so the flag never announces a revocation that was not
    // kept.
    state.revocations_pending.store(true);
  }

  auto recorded =
      core::run_blocking_step(app, [home] { return disconnect::record_disconnected(home); });
  // A failed or thrown write does not stop the command; it only makes localAccessRemoved false.
  const bool connection_recorded = recorded && recorded->ok();

  std::optional<runtime::RuntimePointer> pointer;
  // If no runtime can be ensured, the pointer stays empty and client_disconnects returns false
  // without running anything.
  if (auto installed = runtime::ensure_runtime(app, home, state.client))
    pointer = std::move(*installed);

  support::ProcessRunner& runner = app.processes;
  // Capturing these by reference relies on run_blocking_step waiting for the step before this
  // function goes on.
  auto disconnected = core::run_blocking_step(app, [&runner, home, &pointer, &client, &api_origin] {
    return client_disconnects(runner, home, pointer, client.id, api_origin);
  });
  // Both the client's own disconnect and the record write must succeed; a thrown step counts as
  // false.
  outcome.local_access_removed = disconnected.value_or(false) && connection_recorded;

  // The credential is removed even when the local steps failed; by now the revocation is either
  // confirmed or stored.
  auto removed = core::run_blocking_step(app, [managed_store] { return managed_store->remove(); });
  if (!removed) return support::fail(core::failures::kLocalStateUnavailable);
  if (!removed->ok()) return support::fail(authorization::failures::kAuthorizationUnavailable);

  {
    // The inner record is shared with other threads, so it is forgotten under its mutex, held only
    // for this call.
    std::lock_guard<std::mutex> lock(state.inner_mutex);
    authorization::forget_authorization(state.inner);
  }
  // Sent only after every step that can fail the command has passed, so the page never hears of a
  // disconnect that returned a failure.
  core::emit_event(app, "computer-disconnected", support::OrderedJson(nullptr));
  return outcome;
}

}  // namespace disconnect
