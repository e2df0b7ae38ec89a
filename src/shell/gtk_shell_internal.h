// Access to the shell's toolkit objects for the window tests and the
// benchmark harness. Not for application code: the application talks to the
// shell through platform/shell_host.h only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "platform/shell_host.h"

namespace shell::testing {

// Main thread, after `run` built the window; null before.
GtkWindow* main_window(platform::ShellHost& host);
WebKitWebView* main_view(platform::ShellHost& host);
// Activates a tray menu item the way a click in the menu does. True when the
// item exists.
bool choose_menu_item(platform::ShellHost& host, std::string_view item_id);
// Whether the tray icon exists.
bool has_tray_icon(platform::ShellHost& host);

}  // namespace shell::testing
