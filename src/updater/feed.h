// The update feed: the JSON document the service publishes for the newest
// release, the choice of this platform's entry, and the version rule.
// Pure computation; safe from any thread.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "support/semver.h"

namespace updater {

struct FeedEntry {
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

struct Feed {
  support::SemanticVersion version;
  std::string version_text;  // as offered, leading "v" characters dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  // Target key → entry; with no "platforms" object, the top-level url and
  // signature under the empty key.
  std::map<std::string, FeedEntry, std::less<>> entries;
  bool has_platforms = false;
  support::Json raw;  // the whole document
};

// Reads a feed document. Invalid: not a JSON object, no text "version" (or
// "name" in its place) that is a semantic version once leading "v"s are
// dropped, a "pub_date" that is not RFC 3339, a "platforms" that is not an
// object, or, without "platforms", a missing top-level url or signature.
support::Result<Feed, std::string> parse_feed(std::string_view text);

// The target keys in the order they are tried: "<os>-<arch>-<bundle type>"
// when the bundle type is known, then "<os>-<arch>".
std::vector<std::string> target_keys(std::string_view os, std::string_view arch,
                                     std::optional<std::string_view> bundle_type);

// The first key's entry that has both a URL and a signature; the top-level
// pair when the feed has no "platforms". Nullopt when none applies.
std::optional<FeedEntry> select_entry(const Feed& feed, const std::vector<std::string>& keys);

}  // namespace updater
