// The tray icon and its menu. The indicator takes its icon from a file, so
// the window icon is written to the runtime folder (else the cache folder)
// for it.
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
  menu = gtk_menu_new();
  for (const auto& item : kMenuItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
    g_object_set_data(G_OBJECT(widget), "corvane-item", const_cast<char*>(item.id));
    g_signal_connect(widget, "activate", G_CALLBACK(&on_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    menu_items[item.id] = widget;
  }
  gtk_widget_show_all(menu);
  std::string icon = context.window_icon_png.empty() ? std::string() : tray_icon_path(*this);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator = app_indicator_new(context.identity.identifier.c_str(), icon.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, context.identity.product_name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace shell
