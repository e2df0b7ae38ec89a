/*
 * Tests parse_url on a table of texts. Each case says whether the text parses and, when it does,
 * the expected scheme, host, path, query and fragment.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseUrl, PartsAndThePresenceOfQueryAndFragment) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme, host, path;
    std::optional<std::string> query, fragment;
  };
  // The scheme is lower-cased and an empty path becomes "/". User info and port are left out of
  // host. Query and fragment are optional, so an absent part differs from a present but empty one.
  const std::vector<Case> cases = {
      {"https://a.example", true, "https", "a.example", "/", std::nullopt, std::nullopt},
      {"HTTPS://a.example/x/", true, "https", "a.example", "/x/", std::nullopt, std::nullopt},
      // A bare "?" or "#" is a present, empty part.
      {"https://a.example?", true, "https", "a.example", "/", "", std::nullopt},
      {"https://a.example#", true, "https", "a.example", "/", std::nullopt, ""},
      // A "?" inside the fragment starts no query.
      {"https://a.example/p#f?x", true, "https", "a.example", "/p", std::nullopt, "f?x"},
      {"https://a.example/?q=1#f", true, "https", "a.example", "/", "q=1", "f"},
      {"https://u:p@h.example:8443/x", true, "https", "h.example", "/x", std::nullopt,
       std::nullopt},
      {"corvane://auth/callback?code=1", true, "corvane", "auth", "/callback", "code=1",
       std::nullopt},
      // Not absolute URLs, or not URLs at all.
      {"a.example/x", false, "", "", "", std::nullopt, std::nullopt},
      {"//a.example/x", false, "", "", "", std::nullopt, std::nullopt},
      {"", false, "", "", "", std::nullopt, std::nullopt},
      {"https://", false, "", "", "", std::nullopt, std::nullopt},
      {"https://a.example:99999/", false, "", "", "", std::nullopt, std::nullopt},
      {"https://a example/", false, "", "", "", std::nullopt, std::nullopt},
      {" https://a.example", false, "", "", "", std::nullopt, std::nullopt},
      {std::string("https://a.example/\0x", 20), false, "", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = support::parse_url(c.text);
    // ASSERT ends the checks for this case when the parse outcome differs, so fields of a missing
    // result are never read.
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

}  // namespace
