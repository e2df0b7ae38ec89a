// Opens a URL with the desktop's default handler (the browser for https).
#pragma once

#include <string_view>

namespace platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL to the system handler and returns without waiting for the
  // page. True when the handler accepted it. Safe from any thread.
  virtual bool open(std::string_view url) = 0;
};

}  // namespace platform
