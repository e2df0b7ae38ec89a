// The foundation's failures, as the page receives them: the ones any module
// may answer with.
#pragma once

#include "core/command_failure.h"

namespace core::failures {

inline constexpr CommandFailure kLocalStateUnavailable{
    "local_state_unavailable", "Локальное состояние приложения недоступно. Перезапустите Orlend."};
inline constexpr CommandFailure kConfigurationInvalid{
    "configuration_invalid",
    "Настройки Orlend некорректны. Переустановите приложение; если не поможет, напишите на "
    "support@orlend.app."};

}  // namespace core::failures
