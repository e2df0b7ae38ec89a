#include "support/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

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
  // A part that cannot be read becomes nullopt; a returned string is freed with curl_free once it
  // has been copied.
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // The URL API wants a terminated string and refuses embedded NULs anyway.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME makes the handle accept schemes that libcurl itself cannot fetch.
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

}  // namespace support
