// Delivery of owed revocations: client credentials that a disconnect (or the
// retirement of a terminal connection) could not get confirmed by the
// service are sent again until the service confirms each one.
#pragma once

namespace core {
struct App;
}

namespace authorization {

// One delivery attempt. Under the revocation gate: reads the owed list
// quietly (never prompts), sends one disconnect call per entry in list
// order, and keeps only the entries the service did not confirm (no answer,
// or a status other than 2xx and 401). Clears RuntimeState::revocations_pending
// once the list is known to be empty; leaves it set when the list cannot be
// read or the shortened list cannot be stored. Never fails; blocks for the
// requests (20 s each at most). The schedule task calls it while the flag is set.
void deliver_pending_revocations(const core::App& app);

}  // namespace authorization
