// The commands module's failures, as the page receives them.
#pragma once

#include "core/command_failure.h"

namespace commands::failures {

inline constexpr core::CommandFailure kPageUnknown{"page_unknown", "Эту страницу открыть нельзя."};
inline constexpr core::CommandFailure kBrowserUnavailable{"browser_unavailable",
                                                          "Не удалось открыть системный браузер."};
inline constexpr core::CommandFailure kAutostartUnavailable{
    "autostart_unavailable", "Не удалось изменить запуск при входе в систему."};

}  // namespace commands::failures
