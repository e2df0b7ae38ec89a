// URL parsing for the service origins at start-up. Built on libcurl's URL
// API; the presence of a query or fragment is taken from the text itself, so
// that a bare "?" or "#" counts as present.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // as the parser normalises it; empty when there is none
  std::string path;
  std::optional<std::string> query;     // without "?"; present (maybe empty) when the text has "?"
  std::optional<std::string> fragment;  // without "#"
};

// nullopt when the text is not an absolute URL with a scheme.
std::optional<Url> parse_url(std::string_view text);

}  // namespace support
