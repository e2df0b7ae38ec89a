/*
 * Gives tests reach into the shell's private state through `host.impl()`: the window and view,
 * tray menu items by id, whether an indicator exists, and a way to stall the tray icon.
 */
#include "shell/gtk_testing.h"

#include <string>

#include "shell/gtk_shell_impl.h"

namespace shell::testing {

GtkWindow* main_window(shell::ShellHost& host) {
  return host.impl().window ? GTK_WINDOW(host.impl().window) : nullptr;
}

WebKitWebView* main_view(shell::ShellHost& host) { return host.impl().view; }

bool choose_menu_item(shell::ShellHost& host, std::string_view item_id) {
  auto& items = host.impl().menu_items;
  auto found = items.find(std::string(item_id));
  if (found == items.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
  return true;
}

bool has_tray_icon(shell::ShellHost& host) { return host.impl().indicator != nullptr; }

void stall_tray_icon(shell::ShellHost& host) {
  auto& impl = host.impl();
  // The new indicator is created while this never-iterated context is thread-default, so its
  // asynchronous bus answers never arrive. `replace_indicator` also counts toward `kTrayRebuilds`.
  GMainContext* unattended = g_main_context_new();
  g_main_context_push_thread_default(unattended);
  impl.replace_indicator();
  g_main_context_pop_thread_default(unattended);
  // Kept: the indicator's pending answers refer to it.
  impl.check_tray_later();
}

}  // namespace shell::testing
