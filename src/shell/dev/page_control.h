// The page control of the development executables: a Unix socket through
// which test drivers reach the running instance's page, tray menu and
// window. A development-only piece: the shipped executable does not link it
// (a test checks its symbols), so no environment variable can open it there.
//
// The socket takes lines "<id> <verb> [text]" and answers each with one
// JSON line {"id": .., "ok": .., "value": ..}:
//   eval <function body>   runs the body as an async function in the page of
//                          window "main" and answers its value as JSON
//   menu <item id>         chooses a tray menu item as a click would
//   close                  closes window "main" as its close button does
// Bodies are one line. Any number of clients may connect; an answer goes to
// the connection that asked.
#pragma once

#include <string>

#include "shell/shell_host.h"

namespace shell::dev {

// Main thread, once the setup step succeeded; `host` must outlive the
// process's event loop. Listens at `path` (mode 0600, whatever the path's
// length) for as long as the process runs. A socket left behind by an
// earlier run at the same path is replaced; anything else there is kept and
// the control stays off, with a line on standard error saying why.
void start_page_control(const std::string& path, shell::ShellHost& host);

}  // namespace shell::dev
