/*
 * Opens a URL with GIO's default handler, after rejecting text that GLib does not accept as a URI.
 */
#include "platform/linux/desktop_url_opener.h"

#include <gio/gio.h>

#include <string>

namespace platform {

bool DesktopUrlOpener::open(std::string_view url) {
  std::string text(url);
  // An embedded NUL would cut c_str() short, so such text is refused.
  if (text.size() != url.size() || text.find('\0') != std::string::npos ||
      !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return false;
  }
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched != FALSE;
}

}  // namespace platform
