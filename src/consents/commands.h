// The window's two commands over the consent requests of the sync client.
#pragma once

#include <string>
#include <vector>

#include "consents/consents.h"
#include "consents/failures.h"
#include "core/app.h"
#include "core/command_failure.h"
#include "support/result.h"

namespace consents {

// Command "pending_consents" (main thread; one file read).
support::Result<std::vector<consents::PendingConsent>, core::CommandFailure> pending_consents(
    const core::App& app);

// Command "grant_consent" with the argument "key" (asynchronous: run it as a
// task). Only a key listed in the consent file now is granted: the runtime is
// made current, the installed client records the grant (no token, no other
// flag), a sync run is started (a run already under way is left alone), and
// the list is answered as the client left it. Takes no lock and does not look
// at the running flag.
support::Result<std::vector<consents::PendingConsent>, core::CommandFailure> grant_consent(
    const core::App& app, const std::string& key);

}  // namespace consents
