// The two commands that belong to the shell itself.
#pragma once

#include <string>

#include "commands/failures.h"
#include "core/app.h"
#include "core/command_failure.h"
#include "support/result.h"

namespace commands {

// Opens the console origin followed by `page`, one of five exact paths.
// Main thread; hands the URL to the system handler and returns.
support::Result<void, core::CommandFailure> open_console_page(const core::App& app,
                                                              const std::string& page);

// Turns start at login on or off, then answers whether it is on now.
support::Result<bool, core::CommandFailure> set_launch_at_login(const core::App& app, bool enabled);

}  // namespace commands
