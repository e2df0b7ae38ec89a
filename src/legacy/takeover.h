// The blocking half of taking a legacy installation over: the adoption of
// its credential into the managed-client item, the migration record, and
// disabling its scheduler job, with the rollback when that fails. The
// asynchronous attempt that decides whether to get here lives with the sync
// run (companion_sync::attempt_takeover).
#pragma once

#include <optional>
#include <string>

#include "legacy/error.h"
#include "legacy/host.h"
#include "legacy/installation.h"
#include "legacy/migration.h"
#include "secure_store/credential_store.h"
#include "support/result.h"
#include "support/secret.h"

namespace legacy {

// The text stored in the managed-client item for an adopted client: compact
// JSON, every object's keys in byte order: "client" (clientToken,
// displayName, id, providers, updatePolicy), "credentials" {}, the release
// trust as "releaseTrust", "source" "legacy-takeover". Invalid "release
// trust" when the trust file is unreadable or not JSON; Credential when the
// managed-client reader would refuse the text (a client that can never be
// adopted is not offered to the service either).
support::Result<support::SecretText, LegacyError> adoption_document(
    const LegacyInstallation& installation, const support::SecretText& token);

// The body of "/v1/client-session/desired": compact JSON with "clientId",
// "clientToken", "displayName", "hostname", "platform", "providers",
// "updatePolicy" in that order.
support::SecretText desired_body(const LegacyInstallation& installation,
                                 const support::SecretText& token, std::string_view hostname,
                                 std::string_view platform);

// Adopts the installation. Reads the item (Credential on error) and keeps its
// text for a rollback; builds the adoption document (its errors, nothing
// written); records the migration ("adopted", reused when this client's
// "adopted" record exists). When no sync client runs, disables the job, then
// writes the document unless the item already names this client, then
// records "disabled". The item is written only after the job is disabled, so
// a rollback never has to give back a text that a stopped process lost: a
// failed disable (or item write) re-enables the job, records "rolled_back"
// with the error's text form and answers the error, the item untouched. When
// an earlier attempt of this record already wrote the item over the client
// it replaced, a failed disable rolls nothing back: the record stays
// "adopted" for the next attempt. A busy computer answers the "adopted"
// record with the job and the item left alone. Blocking.
support::Result<MigrationState, LegacyError> begin_takeover(
    const fs::path& home, const LegacyInstallation& installation, const support::SecretText& token,
    secure_store::CredentialStore& store, SchedulerHost& host, const std::string& started_at);

// True when the terminal record belongs to this installation's client while
// the companion holds a different client of its own: the terminal connection
// is then retired, not taken over.
bool keeps_own_enrollment(const fs::path& home, const LegacyInstallation& installation,
                          const std::optional<std::string>& managed_id);

}  // namespace legacy
