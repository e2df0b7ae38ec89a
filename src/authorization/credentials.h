// The credential status of this computer as the window sees it: the first,
// prompt-free discovery, the unlock that may prompt, the question background
// work asks before reading the credential, and the companion snapshot.
#pragma once

#include <optional>

#include "authorization/status.h"
#include "core/command_failure.h"
#include "secure_store/credential_store.h"
#include "secure_store/records.h"
#include "support/json.h"
#include "support/result.h"

namespace core {
struct App;
}

namespace authorization {

// Blocking, never prompts. None when there is no credential item; ready(id)
// when its client id can be read quietly; action_required/unlock_credentials
// with credential_access_denied when the existence check fails, or with
// credential_access_required when the item exists but cannot be read quietly
// or holds no valid client id.
std::optional<AuthorizationStatus> discover_initial_credential_status(
    secure_store::CredentialStore& store);

// Blocking, may prompt. ready(id); action_required/unlock_credentials/
// credential_access_denied when access is refused; retry_authorization/
// redemption_result_lost for no item, an unreadable record or any other error.
AuthorizationStatus load_stored_credential_status(secure_store::CredentialStore& store);

// True when reading the managed-client item cannot make the secret store
// prompt: the status is ready, or there is no item. False when an item exists
// or the check fails. Waits for one blocking step; takes no gate.
bool credential_access_is_quiet(const core::App& app);

// Reads the managed client for a background step: the store's `read` (which
// may prompt) on the blocking pool, awaited. nullopt when none is stored;
// "local_state_unavailable" when the step itself fails;
// "authorization_unavailable" when the store fails or its record does not
// validate. Call it from a task, never from the main thread.
support::Result<std::optional<secure_store::ManagedClient>, core::CommandFailure>
read_managed_client(const core::App& app);

struct CompanionSnapshot {
  std::optional<AuthorizationStatus> authorization;
  bool launch_at_login = false;
  bool native_runtime = true;

  // {"authorization":{...}|null,"launchAtLogin":...,"nativeRuntime":true}
  support::OrderedJson to_json() const;
};

// "get_companion_snapshot". Under the credential gate: the first call of the
// process discovers the credential status (no prompt), stores it and wakes
// the notification loop; every call answers the status as it stands and
// whether start at login is on (false when that cannot be read).
support::Result<CompanionSnapshot, core::CommandFailure> get_companion_snapshot(
    const core::App& app);

// "unlock_credentials". Under the credential gate: reads the credential (the
// user may be asked), replaces the status with the outcome, marks the status
// discovered, emits it and answers it. A pending request stays as it is.
support::Result<AuthorizationStatus, core::CommandFailure> unlock_credentials(const core::App& app);

}  // namespace authorization
