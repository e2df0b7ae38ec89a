// The two commands that belong to the shell itself.
#pragma once

#include <string>

#include "lib/app.h"
#include "lib/command_failure.h"
#include "support/result.h"

namespace corvane {

namespace failures {
inline constexpr CommandFailure kPageUnknown{"page_unknown", "Эту страницу открыть нельзя."};
inline constexpr CommandFailure kBrowserUnavailable{"browser_unavailable",
                                                    "Не удалось открыть системный браузер."};
inline constexpr CommandFailure kAutostartUnavailable{
    "autostart_unavailable", "Не удалось изменить запуск при входе в систему."};
}  // namespace failures

// Opens the console origin followed by `page`, one of five exact paths.
// Main thread; hands the URL to the system handler and returns.
support::Result<void, CommandFailure> open_console_page(const App& app, const std::string& page);

// Turns start at login on or off, then answers whether it is on now.
support::Result<bool, CommandFailure> set_launch_at_login(const App& app, bool enabled);

}  // namespace corvane
