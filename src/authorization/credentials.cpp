/*
 * Derives the authorization status from the managed-client credential item and keeps it in the
 * shared state. Discovery reads without asking and unlock reads in a way that may prompt; both run
 * on the blocking pool under the credential gate. Their outcome replaces the status and marks it
 * discovered. The snapshot discovers only once per process and then answers whatever status
 * stands.
 */
#include "authorization/credentials.h"

#include <mutex>
#include <utility>

#include "authorization/failures.h"
#include "authorization/flow.h"
#include "authorization/status_json.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "platform/launch_at_login.h"
#include "secure_store/records.h"

namespace authorization {
namespace {

// Every locked status asks to unlock credentials; locked statuses differ only in reason.
AuthorizationStatus locked(AuthorizationReason reason) {
  return AuthorizationStatus::action_required(AuthorizationAction::UnlockCredentials, reason);
}

}  // namespace

std::optional<AuthorizationStatus> discover_initial_credential_status(
    secure_store::CredentialStore& store) {
  auto exists = store.entry_exists();
  // A failed existence check, as opposed to a "no", reads as denied.
  if (!exists) return locked(AuthorizationReason::CredentialAccessDenied);
  if (!*exists) return std::nullopt;

  auto text = store.read_without_asking();
  if (text) {
    auto id = secure_store::client_id_of(std::move(text.value()));
    // Ready only when both levels of the result hold a value; anything else falls through to the
    // access-required status.
    if (id && *id) return AuthorizationStatus::ready(std::move(**id));
  }
  return locked(AuthorizationReason::CredentialAccessRequired);
}

AuthorizationStatus load_stored_credential_status(secure_store::CredentialStore& store) {
  auto text = store.read();
  if (!text) {
    if (text.error() == secure_store::StoreError::AccessDenied) {
      return locked(AuthorizationReason::CredentialAccessDenied);
    }
    // Any failure other than a refusal, a missing item included, becomes a retry with the
    // result-lost reason.
    return AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost);
  }
  auto id = secure_store::client_id_of(std::move(text.value()));
  if (id && *id) return AuthorizationStatus::ready(std::move(**id));
  return AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost);
}

bool credential_access_is_quiet(const core::App& app) {
  {
    std::lock_guard lock(app.state.inner_mutex);
    const auto& status = app.state.inner.status;
    // A ready status answers quiet without touching the store.
    if (status && status->phase == AuthorizationPhase::Ready) return true;
  }
  auto store = app.state.managed_client_store;
  auto exists = core::run_blocking_step(app, [store] { return store->entry_exists(); });
  // Quiet only when the step ran, the check succeeded and no item exists; either failure or an
  // existing item answers false.
  return exists && exists->ok() && !exists->value();
}

support::OrderedJson CompanionSnapshot::to_json() const {
  support::OrderedJson json = support::OrderedJson::object();
  json["authorization"] = status_json(authorization);
  json["launchAtLogin"] = launch_at_login;
  json["nativeRuntime"] = native_runtime;
  return json;
}

support::Result<CompanionSnapshot, core::CommandFailure> get_companion_snapshot(
    const core::App& app) {
  core::RuntimeState& state = app.state;
  // The gate is held for the whole call, and unlock_credentials takes it too, so discovery and
  // unlock never interleave.
  auto gate = state.credential_gate.lock();

  bool discovered = false;
  {
    std::lock_guard lock(state.inner_mutex);
    discovered = state.inner.discovered;
  }
  // The flag is read and set in separate lock scopes; the gate keeps another snapshot or an unlock
  // from changing it in between.
  if (!discovered) {
    auto store = state.managed_client_store;
    auto found = core::run_blocking_step(
        app, [store] { return discover_initial_credential_status(*store); });
    if (!found) return support::fail(failures::kLocalStateUnavailable);
    {
      std::lock_guard lock(state.inner_mutex);
      state.inner.status = std::move(*found);
      state.inner.discovered = true;
    }
    // The notification loop is woken only on the first, discovering call.
    app.authorization_changed();
  }

  CompanionSnapshot snapshot;
  {
    std::lock_guard lock(state.inner_mutex);
    snapshot.authorization = state.inner.status;
  }
  auto enabled = app.launch_at_login.is_enabled();
  // A setting that cannot be read counts as off.
  snapshot.launch_at_login = enabled.ok() && enabled.value();
  return snapshot;
}

support::Result<AuthorizationStatus, core::CommandFailure> unlock_credentials(
    const core::App& app) {
  core::RuntimeState& state = app.state;
  auto gate = state.credential_gate.lock();

  auto store = state.managed_client_store;
  auto loaded =
      core::run_blocking_step(app, [store] { return load_stored_credential_status(*store); });
  if (!loaded) return support::fail(failures::kLocalStateUnavailable);
  {
    std::lock_guard lock(state.inner_mutex);
    // The outcome overwrites any status, an awaiting-browser one included, while the pending
    // request stays untouched.
    state.inner.status = *loaded;
    state.inner.discovered = true;
  }
  emit_status(app, *loaded);
  return std::move(*loaded);
}

support::Result<std::optional<secure_store::ManagedClient>, core::CommandFailure>
read_managed_client(const core::App& app) {
  auto store = app.state.managed_client_store;
  auto loaded =
      core::run_blocking_step(app, [store] { return secure_store::load_managed_client(*store); });
  if (!loaded) return support::fail(failures::kLocalStateUnavailable);
  // The step itself ran, but the store failed or its record did not validate.
  if (!loaded->ok()) return support::fail(failures::kAuthorizationUnavailable);
  return std::move(loaded->value());
}

}  // namespace authorization
