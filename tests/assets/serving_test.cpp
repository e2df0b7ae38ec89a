/*
 * Checks the asset-serving layer against a fixture table of brotli-compressed entries. A request
 * path expands into ordered lookup keys, and serving returns the first entry that exists and
 * decodes. The media type comes from the key's extension, or else from the entry's leading bytes.
 * A page policy is attached only to what is served as HTML. The policy tests compare page_policy's
 * exact output for set hashes and a nonce, and the last test checks that make_nonce gives distinct
 * 24-character base64 strings.
 */
#include <set>

#include <gtest/gtest.h>

#include "app_config/app_config.h"
#include "assets/serving.h"
#include "fixture_table.h"

namespace {

using assets_test::brotli;
using assets_test::FixtureTable;

// Has default-src but no script-src, so every served page's policy gains a created script-src that
// starts from 'self'. The PagePolicy test below ties it to the application configuration.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";
// The one script hash the fixture registers; every page policy lists it after 'self' and before
// the nonce source.
constexpr std::string_view kScriptHash = "'sha256-8XluqWEiCMKL4LsWUVGqRIgKS7jkoUEiNndnu9GMSEI='";

// Each request yields four keys in order: the path with a leading slash, that path plus .html, the
// path as a directory with index.html, and /index.html as the last fallback. An empty request
// starts from /index.html, so that key appears twice.
TEST(CandidateKeys, FollowTheFallbackOrder) {
  struct Case {
    const char* request;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      // "/" becomes empty; "/index.html" already begins with "/".
      {"/", {"/", "/.html", "/index.html", "/index.html"}},
      {"/index.html", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/docs", {"/docs", "/docs.html", "/docs/index.html", "/index.html"}},
      {"assets/a.js",
       {"/assets/a.js", "/assets/a.js.html", "/assets/a.js/index.html", "/index.html"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::candidate_keys(c.request), c.keys) << c.request;
  }
}

// /assets/broken.js holds only the first byte of its compressed form, so it cannot be decoded.
// /Notes.HTML and /notice are pages whose keys do not end in a lowercase .html.
class Serving : public ::testing::Test {
 protected:
  FixtureTable fixture{{
                           {"/index.html", brotli("<!DOCTYPE html><title>page</title>")},
                           {"/about.html", brotli("<!DOCTYPE html><title>about</title>")},
                           {"/docs/index.html", brotli("<!DOCTYPE html><title>docs</title>")},
                           {"/assets/index-AbCd1234.js", brotli("console.log(1)")},
                           {"/assets/index-AbCd1234.css", brotli("body{}")},
                           {"/assets/inter-latin-400-normal-C38fXH4l.woff2", brotli("wOF2....")},
                           {"/assets/32x32-W-IAu6ih.png", brotli("\x89PNG\r\n\x1a\n....")},
                           {"/assets/broken.js", brotli("x").substr(0, 1)},
                           {"/Notes.HTML", brotli("<!DOCTYPE html><title>notes</title>")},
                           {"/notice", brotli("<html><body>notice</body></html>")},
                       },
                       {{assets::HashKind::script, kScriptHash}},
                       {{"/index.html", {}}}};
  // Members are built in declaration order, so the fixture exists before this table is taken from
  // it.
  assets::AssetTable table = fixture.table();
};

// Traces requests through the candidate keys. /about misses and then hits /about.html. /docs
// misses twice and hits /docs/index.html. /assets/broken.js exists but fails to decode, so serving
// moves on to the /index.html fallback. The policy follows the entry served, not the request.
TEST_F(Serving, DecidesMediaTypeAndPolicyFromTheEntryServed) {
  struct Case {
    const char* request;
    const char* key;
    const char* media_type;
    bool policy;
  } cases[] = {
      {"", "/index.html", "text/html; charset=utf-8", true},
      {"/", "/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "/index.html", "text/html; charset=utf-8", true},
      {"/about", "/about.html", "text/html; charset=utf-8", true},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8", true},
      // Fallbacks to the page document are still the page, with its policy.
      {"/assets/missing.js", "/index.html", "text/html; charset=utf-8", true},
      {"/connect/abc", "/index.html", "text/html; charset=utf-8", true},
      {"/assets/broken.js", "/index.html", "text/html; charset=utf-8", true},
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js", "text/javascript; charset=utf-8",
       false},
      {"/assets/index-AbCd1234.css", "/assets/index-AbCd1234.css", "text/css; charset=utf-8",
       false},
      {"/assets/inter-latin-400-normal-C38fXH4l.woff2",
       "/assets/inter-latin-400-normal-C38fXH4l.woff2", "font/woff2", false},
      {"/assets/32x32-W-IAu6ih.png", "/assets/32x32-W-IAu6ih.png", "image/png", false},
      // Whatever is served as a page has the policy, whatever its name.
      {"/Notes.HTML", "/Notes.HTML", "text/html; charset=utf-8", true},
      {"/notice", "/notice", "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    // The last argument is placed verbatim inside 'nonce-...' at the end of the page policy, as
    // the expected string below shows.
    auto served = assets::serve(table, c.request, kPolicy, "bm9uY2U=");
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->media_type, c.media_type) << c.request;
    // Only entries served as text/html carry a policy; scripts, styles, fonts and images get none.
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.request;
    if (c.policy) {
      EXPECT_EQ(*served->content_security_policy, std::string(kPolicy) + "; script-src 'self' " +
                                                      std::string(kScriptHash) +
                                                      " 'nonce-bm9uY2U='")
          << c.request;
    }
  }
}

// With no /index.html in the table, the last fallback also misses, so serve returns an empty
// result. A direct hit still succeeds.
TEST(ServingWithoutPage, FailsWhenNothingMatches) {
  FixtureTable fixture({{"/assets/a.js", brotli("1")}});
  auto table = fixture.table();
  EXPECT_FALSE(assets::serve(table, "/", kPolicy, "n"));
  EXPECT_FALSE(assets::serve(table, "/assets/b.js", kPolicy, "n"));
  EXPECT_TRUE(assets::serve(table, "/assets/a.js", kPolicy, "n"));
}

// Extension matching ignores letter case, as .HTML shows. A key with no known extension is sniffed
// from its bytes, and a doctype is found despite leading spaces and any letter case. Unrecognised
// or empty content is application/octet-stream.
TEST(MediaType, ByExtensionThenByContent) {
  struct Case {
    const char* key;
    std::string content;
    const char* type;
  } cases[] = {
      {"/a.HTML", "", "text/html; charset=utf-8"},
      {"/a.mjs", "", "text/javascript; charset=utf-8"},
      {"/a.json", "", "application/json"},
      {"/a.svg", "", "image/svg+xml"},
      {"/a.webp", "", "image/webp"},
      {"/a.woff", "", "font/woff"},
      {"/a.ico", "", "image/vnd.microsoft.icon"},
      {"/noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/noext", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"/noext", "wOFF", "font/woff"},
      {"/noext", "  <!doctype HTML><p>", "text/html; charset=utf-8"},
      {"/noext", "plain", "application/octet-stream"},
      {"/noext", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // media_type_for takes bytes. The RIFF row was built with an explicit length of 16, so its
    // embedded zero bytes survive this copy.
    std::vector<unsigned char> bytes(c.content.begin(), c.content.end());
    EXPECT_EQ(assets::media_type_for(c.key, bytes), c.type) << c.key << " " << c.content;
  }
}

// Hashes of the matching kind and the nonce source are appended to script-src and style-src. A
// missing one is created from default-src's sources. A directive holding 'unsafe-inline' or
// 'none', including a created one, is left as it is. Without default-src nothing is created.
TEST(PagePolicy, AddsSourcesOnlyWhereTheyKeepThePolicyWorking) {
  const std::vector<assets::CspHash> hashes = {{assets::HashKind::script, "'sha256-s'"},
                                               {assets::HashKind::style, "'sha256-t'"}};
  struct Case {
    const char* configured;
    const char* expected;
  } cases[] = {
      // The application's policy: style-src keeps 'unsafe-inline' working; the
      // created script-src starts from default-src so the page's own module
      // script still loads.
      {"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "script-src 'self' 'sha256-s' 'nonce-N'"},
      // Existing directives without 'unsafe-inline' receive the sources.
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-s' 'nonce-N'; "
       "style-src 'self' 'sha256-t' 'nonce-N'"},
      // 'unsafe-inline' in any letter case is left alone, also in a created one.
      {"default-src 'self' 'UNSAFE-INLINE'", "default-src 'self' 'UNSAFE-INLINE'"},
      {"script-src 'self' 'unsafe-inline'; style-src 'self'",
       "script-src 'self' 'unsafe-inline'; style-src 'self' 'sha256-t' 'nonce-N'"},
      // Nothing restricts scripts without default-src: nothing is created.
      {"img-src 'self'", "img-src 'self'"},
      // 'none' stays 'none'.
      {"default-src 'none'", "default-src 'none'"},
      {"default-src 'self'; script-src 'none'",
       "default-src 'self'; script-src 'none'; style-src 'self' 'sha256-t' 'nonce-N'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::page_policy(c.configured, hashes, "N"), c.expected) << c.configured;
  }
  // Without hashes or nonce the policy passes through unchanged.
  EXPECT_EQ(assets::page_policy("default-src 'self'; img-src data:", {}, ""),
            "default-src 'self'; img-src data:");
}

TEST(PagePolicy, TheConfiguredPolicyIsTheOneInTheApplicationConfiguration) {
  // Ties the test policy to the configuration, so a change to the configured text fails here
  // rather than leaving the expected page policies stale; the size check pins the exact length.
  EXPECT_EQ(app_config::kContentSecurityPolicy, kPolicy);
  EXPECT_EQ(kPolicy.size(), 113u);
}

// Sixteen bytes are five full 3-byte groups plus one leftover byte. That gives 5*4+4 = 24
// characters, ending in two padding signs. Fifty calls giving fifty distinct values shows each
// call is fresh.
TEST(Nonce, IsFreshBase64OfSixteenBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string nonce = assets::make_nonce();
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.substr(22), "==");
    EXPECT_EQ(nonce.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
