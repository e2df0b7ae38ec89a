// The consents module's failures, as the page receives them.
#pragma once

#include "core/command_failure.h"

namespace consents::failures {

// Answered when the consent the page names is no longer waiting to be confirmed.
inline constexpr core::CommandFailure kConsentUnknown{"consent_unknown",
                                                      "Этот запрос больше не ждёт подтверждения."};
// Answered when the confirmation could not be written; the message asks the user to try again.
inline constexpr core::CommandFailure kConsentFailed{
    "consent_failed", "Не удалось записать подтверждение. Повторите попытку."};
// Its code carries no "consent_" prefix, unlike the other two; the message points the user at the
// network.
inline constexpr core::CommandFailure kConsentServiceUnavailable{
    "service_unavailable", "Сервис Orlend сейчас недоступен. Проверьте сеть и повторите попытку."};

}  // namespace consents::failures
