/*
 * Tests the update feed: parse_feed checks a JSON document and returns either the feed or an
 * error, and select_entry walks target_keys in order to pick an entry. Each row of a table either
 * expects the feed to be refused, or gives the version text and the URL that should be picked. The
 * target key order and semantic-version precedence are tested on their own.
 */
#include "updater/feed.h"

#include <gtest/gtest.h>

namespace {

using updater::parse_feed;

// The keys to try for a Linux x86_64 tar.gz bundle; the test below pins their order.
const std::vector<std::string> kKeys = updater::target_keys("linux", "x86_64", "targz");

TEST(Feed, ReadsValidDocumentsAndRefusesInvalidOnes) {
  struct Case {
    const char* name;
    const char* document;
    const char* version;  // nullptr: invalid
    const char* url;      // the selected entry's URL; nullptr: none applies
  };
  // Entries without a signature are skipped, and when no platforms object is given, the top-level
  // url and signature act as the entry. "name" may stand in for "version", and every leading "v"
  // is removed. Unknown keys and null notes or dates are accepted. A bad date, a version without
  // three parts, a leading zero, a duplicate key or a non-object each refuse the whole feed.
  const Case cases[] = {
      {"platforms, bundle type first",
       R"({"version":"0.7.2","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"},
           "linux-x86_64-targz":{"url":"https://a/bundle","signature":"s"}}})",
       "0.7.2", "https://a/bundle"},
      {"platforms, only the plain key",
       R"({"version":"0.7.2","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"}}})",
       "0.7.2", "https://a/plain"},
      {"bundle entry without a signature falls back",
       R"({"version":"0.7.2","platforms":{"linux-x86_64-targz":{"url":"https://a/bundle"},
           "linux-x86_64":{"url":"https://a/plain","signature":"s"}}})",
       "0.7.2", "https://a/plain"},
      {"only the other platform's key",
       R"({"version":"0.7.2","platforms":{"darwin-x86_64":{"url":"https://a/mac","signature":"s"},
           "linux-aarch64":{"url":"https://a/arm","signature":"s"}}})",
       "0.7.2", nullptr},
      {"top-level url and signature",
       R"({"version":"1.0.0","url":"https://a/top","signature":"s"})", "1.0.0", "https://a/top"},
      {"name in place of version, leading v's",
       R"({"name":"vv0.8.0-rc.1","url":"https://a/top","signature":"s"})", "0.8.0-rc.1",
       "https://a/top"},
      {"notes, date and unknown keys",
       R"({"version":"v0.7.2","notes":"n","pub_date":"2026-12-12T10:00:00Z","extra":[1],
           "url":"https://a/top","signature":"s"})",
       "0.7.2", "https://a/top"},
      {"null notes and date",
       R"({"version":"0.7.2","notes":null,"pub_date":null,"url":"u","signature":"s"})", "0.7.2",
       "u"},
      {"missing signature", R"({"version":"0.7.2","url":"https://a/top"})", nullptr, nullptr},
      {"missing url", R"({"version":"0.7.2","signature":"s"})", nullptr, nullptr},
      {"unparsable date",
       R"({"version":"0.7.2","pub_date":"12/12/2026","url":"u","signature":"s"})", nullptr,
       nullptr},
      {"unparsable version", R"({"version":"0.7","url":"u","signature":"s"})", nullptr, nullptr},
      {"version with leading zero", R"({"version":"0.07.2","url":"u","signature":"s"})", nullptr,
       nullptr},
      {"no version", R"({"url":"u","signature":"s"})", nullptr, nullptr},
      {"version not text", R"({"version":7,"url":"u","signature":"s"})", nullptr, nullptr},
      {"platforms not an object", R"({"version":"0.7.2","platforms":[]})", nullptr, nullptr},
      {"duplicate key", R"({"version":"0.7.2","version":"0.9.0","url":"u","signature":"s"})",
       nullptr, nullptr},
      {"not an object", R"(["0.7.2"])", nullptr, nullptr},
      {"not JSON", "<html>", nullptr, nullptr},
  };
  // SCOPED_TRACE puts the case name on every failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = parse_feed(c.document);
    if (c.version == nullptr) {
      EXPECT_FALSE(feed);
      continue;
    }
    // ASSERT stops the iteration here, so a failed parse is never dereferenced, and the message
    // shows the parser's error.
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version_text, c.version);
    // When no key in kKeys has a signed entry, no entry is returned even though the feed parsed.
    auto entry = updater::select_entry(*feed, kKeys);
    if (c.url == nullptr) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->url, c.url);
    }
  }
}

// A bundle type adds a more specific key ahead of the plain "os-arch" key; without one, only the
// plain key is tried.
TEST(Feed, TargetKeysTryTheBundleTypeFirst) {
  EXPECT_EQ(kKeys, (std::vector<std::string>{"linux-x86_64-targz", "linux-x86_64"}));
  EXPECT_EQ(updater::target_keys("linux", "x86_64", std::nullopt),
            std::vector<std::string>{"linux-x86_64"});
}

// Each adjacent pair is checked in both directions. The list shows that a pre-release sorts before
// its release, numeric identifiers compare as numbers (beta.2 is before beta.11), numbers sort
// before words, and a shorter pre-release sorts first.
TEST(Feed, SemanticVersionPrecedence) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.7.0",      "0.7.1-alpha",  "0.7.1-alpha.1", "0.7.1-alpha.beta",
                           "0.7.1-beta", "0.7.1-beta.2", "0.7.1-beta.11", "0.7.1-rc.1",
                           "0.7.1",      "0.7.2",        "0.10.0",        "1.0.0"};
  // Dereferenced without a check, so every listed version must parse.
  auto parse = [](const char* text) { return *support::parse_semantic_version(text); };
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    EXPECT_EQ(support::precedence(parse(ordered[i]), parse(ordered[i + 1])),
              std::strong_ordering::less);
    EXPECT_EQ(support::precedence(parse(ordered[i + 1]), parse(ordered[i])),
              std::strong_ordering::greater);
  }
  // Build metadata after "+" does not affect precedence.
  EXPECT_EQ(support::precedence(parse("0.7.1+build.5"), parse("0.7.1")),
            std::strong_ordering::equal);
}

}  // namespace
