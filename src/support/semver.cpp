/*
 * Parses version text in three steps: it peels off the build part at the first '+', then the
 * pre-release at the first '-' of what remains, then reads the three dot-separated numbers of the
 * core. Each failure returns a message that quotes the whole input. Precedence compares the three
 * numbers, then the pre-release identifiers one by one as split_dots gives them, comparing numeric
 * ones by value. Build metadata is kept for to_string but plays no part in ordering.
 */
#include "support/semver.h"

#include <charconv>
#include <optional>
#include <vector>

namespace support {
namespace {

Result<std::uint64_t, std::string> number(std::string_view text) {
  // Rejects empty fields and leading zeros such as "01", but a lone "0" passes. A value past the
  // 64-bit range makes from_chars fail, as does any trailing non-digit.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return fail("bad version number: " + std::string(text));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("bad version number: " + std::string(text));
  }
  return value;
}

bool identifier_text(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // Each dot-separated identifier must be non-empty and use only ASCII letters, digits and '-'.
  // "a..b" and "rc." both fail at the empty piece: after a trailing dot, start equals the size and
  // find yields an empty last piece.
  while (start <= s.size()) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    if (end == start) return false;
    for (std::size_t i = start; i < end; ++i) {
      char c = s[i];
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> numeric(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // '+' is split off first, so a '-' inside build metadata, as in "1.2.3+a-b", is not taken for a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifier_text(v.build)) return fail("bad build metadata: " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifier_text(v.pre_release)) {
      return fail("bad pre-release: " + std::string(text));
    }
  }
  std::size_t first = core.find('.');
  std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      core.find('.', second + 1) != std::string_view::npos) {
    return fail("version is not major.minor.patch: " + std::string(text));
  }
  auto major = number(core.substr(0, first));
  auto minor = number(core.substr(first + 1, second - first - 1));
  auto patch = number(core.substr(second + 1));
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  auto left = split_dots(a.pre_release);
  auto right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    auto x = numeric(left[i]);
    auto y = numeric(right[i]);
    if (x && y) {
      if (auto c = *x <=> *y; c != 0) return c;
    } else if (x || y) {
      // A numeric identifier ranks below an alphanumeric one: "alpha.1" is less than "alpha.beta".
      return x ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "rc.1" is below
  // "rc.1.1".
  return left.size() <=> right.size();
}

}  // namespace support
