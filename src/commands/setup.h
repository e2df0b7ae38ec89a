// What the application does once the shell's event loop is ready, and the
// handlers through which the desktop reaches the running application. All of
// these run on the main thread and never wait for background work: callback
// handling, sync runs and the long-lived tasks go to app.tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace commands {

// The setup step, after the shell has built the window (hidden on close),
// the tray icon and its menu: hands the first start URL to the callback
// handling, starts the schedule task, installs the notification click
// handler, starts the notification loop and the server-command long poll, and
// enables start at login again when it is enabled (a failure there is
// written to standard error and does not stop the start). An error text
// would fail start-up; none of these steps gives one.
std::optional<std::string> run_setup(const core::App& app,
                                     const std::vector<std::string>& start_urls);

// A second launch handed over its arguments (program path first): the first
// argument that parses as an authorization callback is dispatched, as its raw
// text; the main window comes forward in every case.
void handle_second_launch(const core::App& app, const std::vector<std::string>& args);

// A tray menu item: "show", "sync" or "quit"; any other id does nothing.
void handle_menu(const core::App& app, std::string_view item_id);

}  // namespace commands
