// The restore module's failures, as the page receives them.
#pragma once

#include "core/command_failure.h"

namespace restore::failures {

inline constexpr core::CommandFailure kEnrollmentRequired{
    "enrollment_required",
    "Сначала откройте подключение компьютера: разрешите доступ или подключите компьютер заново."};

}  // namespace restore::failures
