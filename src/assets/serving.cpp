/*
 * Answers one asset request. `serve` walks the keys from `candidate_keys` and takes the first
 * entry the table can decompress. It then decides that entry's media type and, for HTML, a policy
 * built by `page_policy` from the configured text, the table's hashes for that key and the
 * caller's nonce. `media_type_for` trusts the lower-cased key's extension before sniffing bytes,
 * and `make_nonce` supplies the per-response nonce from kernel randomness.
 */
#include "assets/serving.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace assets {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `offset` lets a signature sit further in, as with the WebP check at byte 8; the size test keeps
// the compare inside `content`.
bool starts_with_bytes(std::span<const unsigned char> content, std::string_view magic,
                       std::size_t offset = 0) {
  return content.size() >= offset + magic.size() &&
         std::memcmp(content.data() + offset, magic.data(), magic.size()) == 0;
}

// Adds the leading "/" that table keys carry unless one is already there, so "a.js" becomes
// "/a.js" and "" becomes "/".
std::string as_key(std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    return std::string(text);
  }
#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
  return "/" + std::string(text);
#pragma GCC diagnostic pop
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\f";
  std::size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) {
    return {};
  }
  std::size_t end = s.find_last_not_of(space);
  return s.substr(start, end - start + 1);
}

// Splits on runs of the same whitespace set `trim` uses and never emits an empty token, so "  a  b
// " gives two tokens.
std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::strchr(" \t\r\n\f", s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::strchr(" \t\r\n\f", s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

struct Directive {
  std::string name;  // lower case
  std::vector<std::string> sources;
};

// Standard alphabet with '=' padding: every 3 input bytes give 4 characters, and a final group of
// 1 byte gives 2 characters plus "==".
std::string base64(const unsigned char* bytes, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<std::string> candidate_keys(std::string_view request_path) {
  std::string p;
  if (request_path.empty()) {
    p = "index.html";
  } else {
    p = std::string(request_path.front() == '/' ? request_path.substr(1) : request_path);
  }
  // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html", "/index.html".
  return {as_key(p), as_key(p + ".html"), as_key(p + "/index.html"), as_key("index.html")};
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path,
                                 std::string_view configured_policy, std::string_view nonce) {
  for (auto& key : candidate_keys(request_path)) {
    // A key whose stream fails to decompress is skipped like an absent one, so the next fallback
    // is tried.
    auto body = table.get(key);
    if (!body) {
      continue;
    }
    ServedAsset served;
    // Media type and policy come from the key actually found, and `hashes_for(key)` reads `key`
    // before it is moved into the result.
    served.media_type = media_type_for(key, *body);
    // Whatever is rendered as a page carries the page's policy, so a name in
    // another letter case or without extension never escapes it.
    if (served.media_type.starts_with("text/html")) {
      served.content_security_policy = page_policy(configured_policy, table.hashes_for(key), nonce);
    }
    served.key = std::move(key);
    served.body = std::move(*body);
    return served;
  }
  return std::nullopt;
}

std::string media_type_for(std::string_view key, std::span<const unsigned char> content) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Known, 15> kByExtension{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  std::string lowered = lower(key);
  for (const auto& known : kByExtension) {
    // The first matching suffix wins; "/App.JS" is lower-cased to "/app.js" and typed as
    // JavaScript.
    if (ends_with(lowered, known.extension)) {
      return std::string(known.type);
    }
  }
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "RIFF") && starts_with_bytes(content, "WEBP", 8)) {
    return "image/webp";
  }
  if (starts_with_bytes(content, "wOF2")) return "font/woff2";
  if (starts_with_bytes(content, "wOFF")) return "font/woff";
  // Only the first 64 bytes are sniffed, lower-cased and trimmed of leading whitespace, so "
  // <!DOCTYPE HTML>" still counts as a page.
  std::string head = lower(std::string_view(reinterpret_cast<const char*>(content.data()),
                                            std::min<std::size_t>(content.size(), 64)));
  std::string_view start = trim(head);
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string page_policy(std::string_view configured, std::span<const CspHash> hashes,
                        std::string_view nonce) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // `<=` lets the text after the last ';' count as a segment. An empty or whitespace-only segment
  // yields no tokens and is dropped, so "a; ;b" keeps two directives.
  while (start <= configured.size()) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    auto parts = tokens(configured.substr(start, end - start));
    if (!parts.empty()) {
      Directive d{lower(parts.front()), {parts.begin() + 1, parts.end()}};
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  auto find = [&directives](std::string_view name) -> Directive* {
    for (auto& d : directives) {
      // Names compare lower-cased and the first directive of a name is the one that receives
      // sources.
      if (d.name == name) return &d;
    }
    return nullptr;
  };

  for (HashKind kind : {HashKind::script, HashKind::style}) {
    std::vector<std::string> added;
    for (const auto& h : hashes) {
      if (h.kind == kind) added.emplace_back(h.source);
    }
    if (!nonce.empty()) {
      added.push_back("'nonce-" + std::string(nonce) + "'");
    }
    if (added.empty()) {
      continue;
    }
    const char* name = kind == HashKind::script ? "script-src" : "style-src";
    auto takes_sources = [](const std::vector<std::string>& sources) {
      bool inline_allowed = std::any_of(sources.begin(), sources.end(), [](const std::string& s) {
        return lower(s) == "'unsafe-inline'";
      });
      bool none_only = sources.size() == 1 && lower(sources[0]) == "'none'";
      return !inline_allowed && !none_only;
    };
    Directive* target = find(name);
    if (!target) {
      Directive* fallback = find("default-src");
      // Worked case: configured "default-src 'self'" with one script hash and no nonce gains
      // "script-src 'self' 'sha256-…'" at the end. style-src would receive nothing, so none is
      // created.
      if (!fallback || !takes_sources(fallback->sources)) {
        continue;
      }
      // The new Directive is built before push_back, so `fallback` is read while it still points
      // into the vector.
      directives.push_back(Directive{name, fallback->sources});
      target = &directives.back();
    }
    if (!takes_sources(target->sources)) {
      continue;
    }
    for (auto& source : added) {
      // Exact text comparison skips a source already listed, so a hash given both globally and for
      // the page appears once.
      if (std::find(target->sources.begin(), target->sources.end(), source) ==
          target->sources.end()) {
        target->sources.push_back(std::move(source));
      }
    }
  }

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string make_nonce() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A short read continues from `filled`; a call interrupted by a signal reports EINTR and is
    // retried.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      std::random_device device;  // the kernel call is unavailable: the library's source
      for (; filled < bytes.size(); ++filled) {
        bytes[filled] = static_cast<unsigned char>(device());
      }
    }
  }
  // 16 bytes encode as 24 characters ending in "==".
  return base64(bytes.data(), bytes.size());
}

}  // namespace assets
