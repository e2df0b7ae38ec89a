// The tray icon and its menu. The indicator takes its icon from a file, so
// the window icon is written to the runtime folder (else the cache folder)
// for it.
//
// The indicator library asks for the session bus and looks for the tray's
// watcher at the same time. When the watcher's answer is handled first (a
// loaded machine, as at login), the library tries to reach the watcher
// without a bus, gives up, and the icon never shows: nothing in the library
// tries again until the watcher itself restarts. So, once the loop runs, an
// indicator that is still not connected while a watcher owns its name is
// replaced by a new one, a few times at most.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app_config/app_config.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

struct MenuItem {
  const char* id;
  const char* label;
};
constexpr MenuItem kMenuItems[] = {
    {"show", "Открыть Orlend"},
    {"sync", "Синхронизировать сейчас"},
    {"quit", "Выйти (синхронизация остановится)"},
};

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<ShellHost::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-item"));
  if (id && self->hooks.menu) self->hooks.menu(id);
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Long enough for a library that is merely slow to connect; a replaced one
// that connects late does nothing, as its bus is gone.
constexpr guint kTrayCheckSeconds = 3;
constexpr int kTrayRebuilds = 5;

bool indicator_connected(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected;
}

// The icon file's path, or "" when it could not be written.
std::string tray_icon_path(const ShellHost::Impl& self) {
  std::filesystem::path folder = self.runtime_folder;
  if (folder.empty()) {
    folder = std::filesystem::path(g_get_user_cache_dir()) / self.context.identity.identifier;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  std::filesystem::path file = folder / "tray-icon.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(self.context.window_icon_png.data()),
            static_cast<std::streamsize>(self.context.window_icon_png.size()));
  return out ? file.string() : std::string();
}

}  // namespace

void ShellHost::Impl::build_tray() {
  // Held here too: a replaced indicator drops its hold on the menu.
  menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const auto& item : kMenuItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
    g_object_set_data(G_OBJECT(widget), "corvane-item", const_cast<char*>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(&on_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    menu_items[item.id] = widget;
  }
  gtk_widget_show_all(menu);
  tray_icon_file = context.window_icon_png.empty() ? std::string() : tray_icon_path(*this);
  create_indicator();
  check_tray_later();
}

void ShellHost::Impl::create_indicator() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator = app_indicator_new(context.identity.identifier.c_str(), tray_icon_file.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, context.identity.product_name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void ShellHost::Impl::check_tray_later() {
  // One check at a time: two would each replace the indicator the other just
  // made.
  if (tray_check_pending || tray_rebuilds >= kTrayRebuilds) return;
  tray_check_pending = true;
  g_timeout_add_seconds(kTrayCheckSeconds, &check_tray, this);
}

gboolean ShellHost::Impl::check_tray(gpointer data) {
  auto* self = static_cast<ShellHost::Impl*>(data);
  GDBusConnection* bus = nullptr;
  if (self->indicator && !indicator_connected(self->indicator)) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  if (!bus) {
    self->tray_check_pending = false;
    return G_SOURCE_REMOVE;
  }
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kWatcherName),
                         G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         &on_watcher_owner, self);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

void ShellHost::Impl::on_watcher_owner(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<ShellHost::Impl*>(data);
  self->tray_check_pending = false;
  GVariant* owner = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  // No watcher: there is no tray to show in, and the library registers by
  // itself when one appears.
  if (!owner) return;
  g_variant_unref(owner);
  if (!self->indicator || indicator_connected(self->indicator)) return;
  self->replace_indicator();
  self->check_tray_later();
}

void ShellHost::Impl::replace_indicator() {
  ++tray_rebuilds;
  // Dispose first, whoever else holds it: the library keeps a reference of
  // its own in the failed case, and a live old indicator would keep the
  // item's bus path, on which the new one must register.
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
  indicator = nullptr;
  create_indicator();
}

}  // namespace shell
