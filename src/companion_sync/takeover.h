// The takeover attempt of a sync run: may the companion take over the
// legacy installation found under the home folder, and if so, take it. The
// attempt checks that the installation belongs to this service, that the
// secret store cannot prompt, that the runtime is installed and can schedule
// the client itself, reads the legacy token, retires a terminal connection
// when the companion keeps its own enrolment, checks that the legacy client
// could be adopted here, has the service accept it, and then adopts it (legacy::begin_takeover,
// with its own rollback) and publishes the ready status.
//
// Runs inside the sync task (one run at a time); every blocking step goes to
// the blocking pool and is awaited before the next. Nothing is logged or
// shown; every failure answers false.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "legacy/installation.h"
#include "support/http.h"
#include "support/secret.h"

namespace core {
struct App;
}

namespace companion_sync {

// True when the companion got the computer. The legacy token is wiped when
// the attempt ends, on every path.
bool attempt_takeover(const core::App& app, const std::filesystem::path& home);

// POST `origin` + "/v1/client-session/desired"; true exactly for an answer
// with a status of 200 to 299 (its body is not read). Blocking.
bool token_accepted(const support::HttpClient& client, const std::string& origin,
                    const legacy::LegacyInstallation& installation, std::string_view platform,
                    const support::SecretText& token);

// Revokes the terminal client at the service through the shared client (2xx
// and 401 count as delivered), queues the revocation under the revocation
// gate when it was not delivered (and stops, changing nothing, when it
// cannot be queued), then retires the connection locally. Reports nothing.
void retire_terminal_connection(const core::App& app, const std::filesystem::path& home,
                                const legacy::LegacyInstallation& installation,
                                const support::SecretText& token);

}  // namespace companion_sync
