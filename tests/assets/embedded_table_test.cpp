// The table compiled from the web build: complete, self-consistent, and
// carrying the hash of exactly the script it serves.
#include <sodium.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "assets/asset_table.h"
#include "assets/serving.h"

namespace {

std::string text_of(const assets::AssetTable& table, std::string_view key) {
  auto bytes = table.get(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

bool is_web_build() {
  assets::AssetTable table(assets::embedded_table_data());
  return table.entries().size() > 1;
}

TEST(EmbeddedTable, EveryEntryDecompresses) {
  assets::AssetTable table(assets::embedded_table_data());
  ASSERT_FALSE(table.entries().empty());
  for (const auto& entry : table.entries()) {
    EXPECT_EQ(table.find(entry.path), &entry) << entry.path;
    EXPECT_TRUE(table.get(entry.path)) << entry.path;
    EXPECT_EQ(entry.path.front(), '/');
  }
  EXPECT_TRUE(text_of(table, "/index.html").starts_with("<!DOCTYPE html>"));
}

TEST(EmbeddedTable, HoldsOneScriptOneStylesheetAndTheFonts) {
  if (!is_web_build()) GTEST_SKIP() << "built with the placeholder page";
  assets::AssetTable table(assets::embedded_table_data());
  std::vector<std::string> scripts, styles, fonts;
  for (const auto& entry : table.entries()) {
    std::string path(entry.path);
    if (path.ends_with(".js")) scripts.push_back(path);
    if (path.ends_with(".css")) styles.push_back(path);
    if (path.ends_with(".woff") || path.ends_with(".woff2")) fonts.push_back(path);
    if (path != "/index.html") {
      EXPECT_TRUE(
          std::regex_match(path, std::regex(R"(/assets/[a-z0-9-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)")))
          << path;
    }
  }
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(fonts.size(), 8u);
  EXPECT_TRUE(table.find("/assets/inter-cyrillic-400-normal-obahsSVq.woff2"));
  EXPECT_TRUE(table.find("/assets/onest-latin-wght-normal-Dun_Rd-l.woff2"));

  // The only global hash is the one of the script's plain bytes; the page
  // document has no inline script of its own.
  std::string script = text_of(table, scripts[0]);
  auto hashes = table.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, assets::HashKind::script);
  EXPECT_EQ(hashes[0].source, sha256_source(script));
  EXPECT_EQ(hashes[0].source.size(), 53u);
  EXPECT_EQ(table.hashes_for("/assets/whatever.css").size(), 1u);
}

TEST(EmbeddedTable, EveryReferenceOfThePageAndStylesheetResolves) {
  if (!is_web_build()) GTEST_SKIP() << "built with the placeholder page";
  assets::AssetTable table(assets::embedded_table_data());
  std::string page = text_of(table, "/index.html");
  std::set<std::string> references;
  std::regex attribute(R"((?:src|href)="(/assets/[^"]+)\")");
  for (std::sregex_iterator it(page.begin(), page.end(), attribute), end; it != end; ++it) {
    references.insert((*it)[1]);
  }
  EXPECT_EQ(references.size(), 3u);  // icon, script, stylesheet
  for (const auto& entry : table.entries()) {
    if (!std::string(entry.path).ends_with(".css")) continue;
    std::string css = text_of(table, entry.path);
    std::regex url(R"(url\((/assets/[^)]+)\))");
    for (std::sregex_iterator it(css.begin(), css.end(), url), end; it != end; ++it) {
      references.insert((*it)[1]);
    }
  }
  EXPECT_EQ(references.size(), 3u + 8u);
  for (const auto& reference : references) {
    EXPECT_TRUE(table.find(reference)) << reference;
  }
  EXPECT_NE(page.find("<script type=\"module\" crossorigin"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin"), std::string::npos);
}

TEST(EmbeddedTable, ThePageIsServedWithItsPolicyEvenThroughAFallback) {
  assets::AssetTable table(assets::embedded_table_data());
  for (const char* request : {"", "/", "index.html", "/nowhere", "/assets/gone.js"}) {
    auto served = assets::serve(table, request, "default-src 'self'", "n");
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->media_type, "text/html; charset=utf-8");
    ASSERT_TRUE(served->content_security_policy);
    EXPECT_TRUE(
        served->content_security_policy->starts_with("default-src 'self'; script-src 'self'"));
  }
}

}  // namespace
