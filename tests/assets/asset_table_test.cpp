/*
 * Tests brotli decompression and AssetTable lookup, using a small table built at run time by
 * FixtureTable. The round-trip and damage tests check that decompress yields the full plain text
 * or nothing at all. The table tests cover exact-key lookup, a damaged entry failing on its own, a
 * fresh buffer for each get, and CSP hashes where global ones come before a page's own.
 */
#include <random>

#include <gtest/gtest.h>

#include "assets/asset_table.h"
#include "fixture_table.h"

namespace {

using assets_test::brotli;
using assets_test::bytes_of;
using assets_test::FixtureTable;

std::string sample_text(std::size_t size) {
  // The fixed seed makes the text identical on every run. The words mix ASCII, multi-byte Cyrillic
  // UTF-8 and JSON-like text, and the loop may overshoot, so callers trim with substr.
  std::mt19937 random(7);
  std::string out;
  const std::string words[] = {"sync ", "Orlend ", "синхронизация ", "{\"a\":1} ", "\n"};
  while (out.size() < size) out += words[random() % 5];
  // Some incompressible bytes so the stream spans many input windows.
  for (std::size_t i = 0; i < size / 4; ++i) out[i * 4 % out.size()] = static_cast<char>(random());
  return out;
}

// Dereferences without checking, so callers assert that the optional holds bytes first.
std::string as_text(const std::optional<std::vector<unsigned char>>& bytes) {
  return std::string(bytes->begin(), bytes->end());
}

TEST(Decompress, RoundTripsSmallEmptyAndMultiWindowStreams) {
  // Sizes 4095, 4096 and 4097 probe either side of 4096. Size 0 gives empty text, for which the
  // byte-scrambling loop in sample_text does not run.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 200000u}) {
    std::string plain = sample_text(size).substr(0, size);
    std::string packed = brotli(plain);
    auto out = assets::decompress(bytes_of(packed));
    ASSERT_TRUE(out) << size;
    EXPECT_EQ(as_text(out), plain) << size;
  }
}

TEST(Decompress, AnswersNothingForDamagedStreams) {
  std::string packed = brotli(sample_text(50000));
  ASSERT_GT(packed.size(), 8193u);
  // Cut inside the first window, at a window boundary, and one byte short.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{4096},
                          std::size_t{8192}, packed.size() - 1}) {
    // Every truncated prefix, including empty input, must yield no result rather than partial
    // output.
    EXPECT_FALSE(assets::decompress(bytes_of(packed.substr(0, cut)))) << "cut at " << cut;
  }
  EXPECT_FALSE(assets::decompress(bytes_of(packed + "x"))) << "stray byte after the stream";
  // A complete stream followed by a second one is refused, so decompress accepts only a single
  // stream that fills its input exactly.
  EXPECT_FALSE(assets::decompress(bytes_of(packed + brotli("again")))) << "second stream";
  std::string garbage = "this was never brotli";
  EXPECT_FALSE(assets::decompress(bytes_of(garbage)));
}

class Table : public ::testing::Test {
 protected:
  std::string page = "<!DOCTYPE html><html><body><div id=\"root\"></div></body></html>";
  std::string script = sample_text(20000);
  std::string packed_script = brotli(script);
  // broken.js holds only the first half of a valid stream, so its get fails while the other
  // entries still decode.
  FixtureTable fixture{{
      {"/index.html", brotli(page)},
      {"/assets/index-AbCd1234.js", packed_script},
      {"/assets/broken.js", packed_script.substr(0, packed_script.size() / 2)},
  }};
  assets::AssetTable table = fixture.table();
};

TEST_F(Table, FindsOnlyExactKeys) {
  EXPECT_EQ(as_text(table.get("/index.html")), page);
  EXPECT_EQ(as_text(table.get("/assets/index-AbCd1234.js")), script);
  const char* misses[] = {"index.html",
                          "/INDEX.html",
                          "/index.htm",
                          "/index.html/",
                          "",
                          "/",
                          "/assets/index-abcd1234.js"};
  for (const char* key : misses) {
    EXPECT_FALSE(table.get(key)) << key;
    EXPECT_EQ(table.find(key), nullptr) << key;
  }
  // A 12-byte key ending in a NUL differs from "/index.html", so lookup compares the full length
  // rather than a C string.
  EXPECT_FALSE(table.get(std::string_view("/index.html\0", 12)));
}

TEST_F(Table, ATruncatedEntryFailsAloneAndGetsAreIndependentBuffers) {
  EXPECT_FALSE(table.get("/assets/broken.js"));
  auto one = table.get("/index.html");
  auto two = table.get("/index.html");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  // Different data pointers for equal contents show that each get decompresses into its own new
  // buffer.
  EXPECT_NE(one->data(), two->data());
  EXPECT_EQ(table.entries().size(), 3u);
}

TEST(TableHashes, GlobalHashesComeFirstThenThePagesOwn) {
  const assets::CspHash global{assets::HashKind::script, "'sha256-global'"};
  const assets::CspHash inline_style{assets::HashKind::style, "'sha256-style'"};
  FixtureTable fixture({{"/index.html", brotli("x")}, {"/other.html", brotli("y")}}, {global},
                       {{"/index.html", {}}, {"/other.html", {inline_style}}});
  auto table = fixture.table();
  auto kinds = [](const std::vector<assets::CspHash>& list) {
    std::vector<std::string> out;
    for (const auto& h : list) out.emplace_back(h.source);
    return out;
  };
  EXPECT_EQ(kinds(table.hashes_for("/index.html")), std::vector<std::string>{"'sha256-global'"});
  EXPECT_EQ(kinds(table.hashes_for("/other.html")),
            (std::vector<std::string>{"'sha256-global'", "'sha256-style'"}));
  EXPECT_EQ(kinds(table.hashes_for("/assets/x.js")), std::vector<std::string>{"'sha256-global'"});
}

}  // namespace
