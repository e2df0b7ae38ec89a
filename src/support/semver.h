// Semantic versions: reading "major.minor.patch[-pre-release][+build]" and
// ordering them. Pure functions, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3", "1.2.3-rc.1+abc". No leading zeros in the three numbers.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The version as text: "1.2.3", "1.2.3-rc.1+abc".
std::string to_string(const SemanticVersion& version);

// Semantic-version precedence: numbers compared as numbers, a pre-release
// below its release, pre-release identifiers compared one by one (numeric
// ones as numbers and below alphanumeric ones), build metadata ignored.
std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace support
