// Access to the shell's toolkit objects for the window tests, the benchmark
// harness and the development executables' page control (shell/dev/). Not
// for application code: the application talks to the shell through
// shell/shell_host.h only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/shell_host.h"

namespace shell::testing {

// Main thread, after `run` built the window; null before.
GtkWindow* main_window(shell::ShellHost& host);
WebKitWebView* main_view(shell::ShellHost& host);
// Activates a tray menu item the way a click in the menu does. True when the
// item exists.
bool choose_menu_item(shell::ShellHost& host, std::string_view item_id);
// Whether the tray icon exists.
bool has_tray_icon(shell::ShellHost& host);
// Replaces the tray icon with one that never reaches the tray's watcher (its
// bus answers go to a loop nobody runs), as the indicator library's start-up
// race leaves it, and lets the shell's check find it. Main thread.
void stall_tray_icon(shell::ShellHost& host);

}  // namespace shell::testing
