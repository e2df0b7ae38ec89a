// The window's two commands over the consent requests of the sync client.
#pragma once

#include <string>
#include <vector>

#include "consents/consents.h"
#include "lib/app.h"
#include "lib/command_failure.h"
#include "support/result.h"

namespace corvane {

namespace failures {
inline constexpr CommandFailure kConsentUnknown{"consent_unknown",
                                                "Этот запрос больше не ждёт подтверждения."};
inline constexpr CommandFailure kConsentFailed{
    "consent_failed", "Не удалось записать подтверждение. Повторите попытку."};
inline constexpr CommandFailure kConsentServiceUnavailable{
    "service_unavailable", "Сервис Orlend сейчас недоступен. Проверьте сеть и повторите попытку."};
}  // namespace failures

// Command "pending_consents" (main thread; one file read).
support::Result<std::vector<companion_sync::PendingConsent>, CommandFailure> pending_consents(
    const App& app);

// Command "grant_consent" with the argument "key" (asynchronous: run it as a
// task). Only a key listed in the consent file now is granted: the runtime is
// made current, the installed client records the grant (no token, no other
// flag), a sync run is started (a run already under way is left alone), and
// the list is answered as the client left it. Takes no lock and does not look
// at the running flag.
support::Result<std::vector<companion_sync::PendingConsent>, CommandFailure> grant_consent(
    const App& app, const std::string& key);

}  // namespace corvane
