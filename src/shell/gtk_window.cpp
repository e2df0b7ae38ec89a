// Window "main": its web view with private website data under the user's
// data and cache folders, the page from the asset scheme, the size, minimum
// size and icon from the application configuration. Closing hides it.
#include <string>

#include "app_config/app_config.h"
#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;  // never destroyed while the application runs
}

// Events are held back while nobody can see the page, and the latest of
// each is sent when it is shown.
void on_shown(GtkWidget*, gpointer data) { static_cast<ShellHost::Impl*>(data)->set_shown(true); }
void on_hidden(GtkWidget*, gpointer data) { static_cast<ShellHost::Impl*>(data)->set_shown(false); }

// A new reference, or null when the configuration has no usable icon.
GdkPixbuf* window_icon(const app_config::AppContext& context) {
  if (context.window_icon_png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, context.window_icon_png.data(),
                              context.window_icon_png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void ShellHost::Impl::build_window() {
  const auto& config = context.window;
  std::string data_root = std::string(g_get_user_data_dir()) + "/" + context.identity.identifier;
  std::string cache_root = std::string(g_get_user_cache_dir()) + "/" + context.identity.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_root + "/webview").c_str(), "base-cache-directory",
      (cache_root + "/webview").c_str(), nullptr);
  WebKitWebContext* web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  serve_assets(web_context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  attach_bridge(content);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  guard_navigation(view);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon(context)) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), this);
  g_signal_connect(window, "show", G_CALLBACK(&on_shown), this);
  g_signal_connect(window, "hide", G_CALLBACK(&on_hidden), this);

  std::string start = std::string(shell::kAppOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(w);
}

void ShellHost::show_main_window() {
  Impl* self = impl_.get();
  run_on_main([self] {
    if (!self->window) return;
    GtkWindow* w = GTK_WINDOW(self->window);
    gtk_widget_show(self->window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

}  // namespace shell
