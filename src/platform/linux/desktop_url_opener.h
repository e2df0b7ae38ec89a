// Opens URLs with the desktop's default handler for their scheme, through
// GIO (the handlers registered as x-scheme-handler/<scheme>).
#pragma once

#include <string_view>

#include "platform/url_opener.h"

namespace platform {

class DesktopUrlOpener final : public UrlOpener {
 public:
  // Launches the handler and returns once it was started (it does not wait
  // for the page). False for text that is not a URL, a scheme without a
  // handler, or a handler that failed to start. Safe from any thread;
  // blocks only for the launch itself.
  bool open(std::string_view url) override;
};

}  // namespace platform
