#include "authorization/callback.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "authorization/service.h"

namespace authorization {
namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL parser's input clean-up: leading and trailing C0 controls and
// spaces go, and every tab, line feed and carriage return inside goes too.
std::string clean_input(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c0_or_space(text[begin])) ++begin;
  while (end > begin && is_c0_or_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_dot_segment(std::string_view segment) {
  std::string lower = lower_ascii(segment);
  return lower == "." || lower == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
  std::string lower = lower_ascii(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Path segments of a URL with an authority, after "." and ".." are resolved.
// Percent escapes stay as written (only literal "callback" can match).
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  // The path starts with "/", which only opens the first segment.
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = path.find('/', pos);
    bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (is_double_dot_segment(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(segment);
    }
    if (last) break;
    pos = slash + 1;
  }
  return segments;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view sequence = query.substr(pos, amp - pos);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string_view name = sequence.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    pos = amp + 1;
  }
  return pairs;
}

// The single value of `name`, or nullopt when it occurs zero or several times.
std::optional<std::string> single(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view name) {
  std::optional<std::string> found;
  int count = 0;
  for (const auto& [key, value] : pairs) {
    if (key == name) {
      ++count;
      found = value;
    }
  }
  if (count != 1) return std::nullopt;
  return found;
}

}  // namespace

std::optional<Callback> parse_callback(std::string_view text) {
  const std::string input = clean_input(text);
  std::string_view rest = input;

  // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
  std::size_t colon = 0;
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
  if (lower_ascii(rest.substr(0, colon)) != "corvane") return std::nullopt;
  rest.remove_prefix(colon + 1);

  // Without "//" there is no host at all.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // Fragment first: any "#" after the scheme makes one, even an empty one.
  if (rest.find('#') != std::string_view::npos) return std::nullopt;

  std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // User information is everything before the last "@"; only an empty user
  // name without a password (so "" or ":") is allowed.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::size_t port_colon = authority.find(':');
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    // An empty port is no port; any digits are a port (this scheme has no
    // default); anything else is not a URL.
    if (!port.empty()) return std::nullopt;
  }
  if (host != "auth") return std::nullopt;

  std::size_t query_start = rest.find('?');
  std::string_view path = rest.substr(0, query_start);
  std::optional<std::string_view> query;
  if (query_start != std::string_view::npos) query = rest.substr(query_start + 1);

  auto segments = path_segments(path);
  if (segments.size() != 1 || segments[0] != "callback") return std::nullopt;

  auto pairs = query ? form_pairs(*query) : std::vector<std::pair<std::string, std::string>>{};
  if (pairs.size() != 2) return std::nullopt;

  auto state = single(pairs, "state");
  if (!state || !is_token(*state)) return std::nullopt;

  if (auto code = single(pairs, "code"); code && is_token(*code)) {
    return Callback{CallbackCode{std::move(*state), std::move(*code)}};
  }
  if (auto error = single(pairs, "error"); error && *error == "access_denied") {
    return Callback{CallbackDenied{std::move(*state)}};
  }
  return std::nullopt;
}

}  // namespace authorization
