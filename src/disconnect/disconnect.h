// Disconnecting this computer: the managed client is revoked at the service
// (or the revocation is kept to be delivered later), the sync client is told
// to disconnect, the connection record says no client is connected, the
// credential is deleted and the authorization status is forgotten.
#pragma once

#include <filesystem>
#include <system_error>

#include "core/app.h"
#include "core/command_failure.h"
#include "disconnect/failures.h"
#include "support/json.h"
#include "support/result.h"

namespace disconnect {

// Writes {"clientId":null,"version":1} to "connection.json" in the client
// folder through ".connection.json.<pid>.tmp" and one rename, creating the
// folder and its parents first. Blocking; the file-system error on failure
// (the old record, if any, is then left as it was).
support::Result<void, std::error_code> record_disconnected(const std::filesystem::path& home);

struct DisconnectOutcome {
  // The service did not confirm the revocation; it is kept and delivered later.
  bool revocation_pending = false;
  // The sync client's own disconnect succeeded and the connection record was written.
  bool local_access_removed = false;

  friend bool operator==(const DisconnectOutcome&, const DisconnectOutcome&) = default;
};

// {"revocationPending":...,"localAccessRemoved":...}
support::OrderedJson to_json(const DisconnectOutcome& outcome);

// Command "disconnect_computer" (asynchronous: run it as a task; it blocks on
// the service, the secret store and the sync client). Refuses during a sync
// run and changes nothing then. Holds the revocation gate only while it
// stores an unconfirmed revocation. On success sends "computer-disconnected"
// (payload null); "authorization-status" is not sent.
support::Result<DisconnectOutcome, core::CommandFailure> disconnect_computer(const core::App& app);

}  // namespace disconnect
