#include "support/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "support/utf8.h"

namespace support {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode_component(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // The URL API wants a terminated string and refuses embedded NULs anyway.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.scheme = *scheme;
  url.host = part(handle.get(), CURLUPART_HOST).value_or("");
  url.path = part(handle.get(), CURLUPART_PATH).value_or("");

  const auto hash = owned.find('#');
  const auto before_fragment = std::string_view(owned).substr(0, hash);
  const auto question = before_fragment.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(before_fragment.substr(question + 1));
  }
  if (hash != std::string::npos) url.fragment = owned.substr(hash + 1);
  return url;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto name = decode_component(piece.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : decode_component(piece.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      pairs.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace support
