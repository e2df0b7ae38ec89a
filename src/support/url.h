// URL parsing for the few places that take a URL from outside: the service
// origins at start-up and the authorization callback. Built on libcurl's URL
// API; the presence of a query or fragment is taken from the text itself, so
// that a bare "?" or "#" counts as present.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Splits an application/x-www-form-urlencoded query into its pairs, in order,
// decoding "+" as space and percent escapes. A pair without "=" has an empty
// value. nullopt when an escape is malformed or decodes to invalid UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(
    std::string_view query);

}  // namespace support
