// The table compiled from the web build: complete, self-consistent, and
// carrying the hash of exactly the script it serves.
#include <sodium.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "assets/asset_table.h"
#include "assets/serving.h"

namespace {

// Returns empty text both for a missing key and for a failed decompression.
std::string text_of(const assets::AssetTable& table, std::string_view key) {
  auto bytes = table.get(key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// SHA-256 of the plain bytes, in standard padded base64, wrapped as a CSP hash source. The 32-byte
// digest encodes to 44 characters, so the source is 8 ("'sha256-") + 44 + 1 (closing quote) = 53
// characters, as checked below.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

bool is_web_build() {
  // The placeholder build embeds a single entry, so more than one entry marks a real web build;
  // tests that depend on its files skip otherwise.
  assets::AssetTable table(assets::embedded_table_data());
  return table.entries().size() > 1;
}

TEST(EmbeddedTable, EveryEntryDecompresses) {
  assets::AssetTable table(assets::embedded_table_data());
  ASSERT_FALSE(table.entries().empty());
  for (const auto& entry : table.entries()) {
    // find returns the address of this very entry, so the index maps each path back to itself.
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
      // Every asset other than the page is named name-hash.ext, with an 8-character hash of
      // letters, digits, '_' or '-'.
      EXPECT_TRUE(
          std::regex_match(path, std::regex(R"(/assets/[a-z0-9-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)")))
          << path;
    }
  }
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(styles.size(), 1u);
  // 28 files are three weights of one family times seven subsets, plus seven subsets of the
  // variable family: 21 + 7.
  EXPECT_EQ(fonts.size(), 28u);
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
  // Any path, page or not, gets the same single global hash, since the table carries no
  // page-specific ones.
  EXPECT_EQ(table.hashes_for("/assets/whatever.css").size(), 1u);
}

TEST(EmbeddedTable, EveryReferenceOfThePageAndStylesheetResolves) {
  if (!is_web_build()) GTEST_SKIP() << "built with the placeholder page";
  assets::AssetTable table(assets::embedded_table_data());
  std::string page = text_of(table, "/index.html");
  std::set<std::string> references;
  // Captures the /assets/ path of each src or href attribute in the page.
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
  // The stylesheet's url() references add the 28 font files to the page's three. Because
  // references is a set, this also shows that they are 31 distinct paths.
  EXPECT_EQ(references.size(), 3u + 28u);
  for (const auto& reference : references) {
    EXPECT_TRUE(table.find(reference)) << reference;
  }
  EXPECT_NE(page.find("<script type=\"module\" crossorigin"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin"), std::string::npos);
}

// One face of the stylesheet: its family and weight, the subset its file
// covers, and the code points of its range.
struct Face {
  std::string family;
  std::string weight;
  std::string subset;
  std::string file;
  std::vector<std::pair<unsigned long, unsigned long>> range;

  // Each pair is an inclusive range, scanned in order; an empty range covers no code point.
  bool covers(unsigned long code_point) const {
    for (const auto& [first, last] : range) {
      if (code_point >= first && code_point <= last) return true;
    }
    return false;
  }
};

// Items are split on commas, and each is "U+hex" or "U+hex-hex". A single value becomes the pair
// (value, value), so "U+0400-045F, U+2116" gives (0x400, 0x45F) and (0x2116, 0x2116). An item that
// does not match is reported and skipped.
std::vector<std::pair<unsigned long, unsigned long>> parse_range(const std::string& text) {
  std::vector<std::pair<unsigned long, unsigned long>> range;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::smatch m;
    if (!std::regex_match(item, m,
                          std::regex(R"(\s*[Uu]\+([0-9A-Fa-f]+)(?:-([0-9A-Fa-f]+))?\s*)"))) {
      ADD_FAILURE() << "unicode-range item " << item;
      continue;
    }
    unsigned long first = std::stoul(m[1], nullptr, 16);
    range.emplace_back(first, m[2].matched ? std::stoul(m[2], nullptr, 16) : first);
  }
  return range;
}

std::vector<Face> faces_of(const std::string& css) {
  std::vector<Face> faces;
  std::regex block(R"(@font-face\s*\{([^}]*)\})");
  // Group 1 is the file name, 2 the family, 3 the subset and 4 the weight. For example,
  // "inter-cyrillic-400-normal-obahsSVq.woff2" gives subset "cyrillic" and weight "400", because
  // [a-z-]+ backtracks to leave "-400-normal".
  std::regex file(
      R"re(url\("?/assets/((inter|onest)-([a-z-]+)-(400|500|600|wght)-normal-[A-Za-z0-9_-]{8}\.woff2)"?\))re");
  // A declaration's value, without the quotes of a one-word text.
  auto property = [](const std::string& body, const char* name) {
    std::smatch m;
    // The value runs from after the colon to the next semicolon; a missing declaration yields
    // empty text.
    std::regex pattern(std::string(name) + R"(:\s*([^;]+))");
    if (!std::regex_search(body, m, pattern)) return std::string();
    std::string value = m[1];
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  };
  for (std::sregex_iterator it(css.begin(), css.end(), block), end; it != end; ++it) {
    std::string body = (*it)[1];
    Face face{property(body, "font-family"), property(body, "font-weight"), "", "", {}};
    std::string sources = property(body, "src");
    std::smatch m;
    // One source: a WOFF fallback would never load.
    EXPECT_EQ(std::count(sources.begin(), sources.end(), ','), 0) << sources;
    if (std::regex_search(sources, m, file)) {
      face.file = "/assets/" + m[1].str();
      face.subset = m[3];
    } else {
      ADD_FAILURE() << "not a font file of the table: " << sources;
    }
    // A missing unicode-range yields empty text, which parse_range turns into an empty range,
    // caught by the check below.
    face.range = parse_range(property(body, "unicode-range"));
    faces.push_back(face);
  }
  return faces;
}

TEST(EmbeddedTable, EveryFaceComesInItsSevenSubsetsAsWoff2WithTheirRanges) {
  if (!is_web_build()) GTEST_SKIP() << "built with the placeholder page";
  assets::AssetTable table(assets::embedded_table_data());
  std::string css;
  for (const auto& entry : table.entries()) {
    std::string path(entry.path);
    EXPECT_FALSE(path.ends_with(".woff")) << path << ": the engine reads WOFF2";
    if (path.ends_with(".css")) css = text_of(table, path);
  }
  auto faces = faces_of(css);

  const std::vector<std::string> inter = {"cyrillic-ext", "cyrillic",  "greek-ext", "greek",
                                          "vietnamese",   "latin-ext", "latin"};
  const std::vector<std::string> onest = {"cyrillic-ext", "cyrillic",  "math", "symbols",
                                          "vietnamese",   "latin-ext", "latin"};
  std::map<std::string, std::vector<std::string>> subsets;
  for (const auto& face : faces) {
    EXPECT_TRUE(table.find(face.file)) << face.file;
    // A face without a range would be fetched for any text at all.
    EXPECT_FALSE(face.range.empty()) << face.file;
    // Subsets are pushed in stylesheet order, and the comparison below is on vectors, so the
    // @font-face blocks must appear in the listed order. The variable face's weight text "100 900"
    // is part of its key.
    subsets[face.family + " " + face.weight].push_back(face.subset);
  }
  EXPECT_EQ(subsets,
            (std::map<std::string, std::vector<std::string>>{{"Inter 400", inter},
                                                             {"Inter 500", inter},
                                                             {"Inter 600", inter},
                                                             {"Onest Variable 100 900", onest}}));

  // The subsets whose range covers a letter of a name or a sign, for each
  // face: the letter reaches the page's own font, and only that one file.
  struct Case {
    unsigned long code_point;
    const char* what;
    std::set<std::string> inter;
    std::set<std::string> onest;
  };
  // Each case lists the subsets of each family whose range covers the code point. An empty set
  // means no face of that family covers it; for instance, Greek Omega falls in the second family's
  // "math" subset.
  const Case cases[] = {
      {0x0041, "A", {"latin"}, {"latin"}},
      {0x0416, "Cyrillic Zhe", {"cyrillic"}, {"cyrillic"}},
      {0x2116, "numero sign", {"cyrillic"}, {"cyrillic"}},
      {0x04D8, "Cyrillic Schwa", {"cyrillic-ext"}, {"cyrillic-ext"}},
      {0x0142, "Polish l with stroke", {"latin-ext"}, {"latin-ext"}},
      {0x0159, "Czech r with caron", {"latin-ext"}, {"latin-ext"}},
      {0x011F, "Turkish g with breve", {"latin-ext"}, {"latin-ext"}},
      {0x03A9, "Greek Omega", {"greek"}, {"math"}},
      {0x1F00, "Greek alpha with psili", {"greek-ext"}, {}},
      {0x1EC7, "Vietnamese e with circumflex and dot", {"vietnamese"}, {"vietnamese"}},
      {0x2211, "n-ary summation", {}, {"math"}},
      {0x2600, "sun", {}, {"symbols"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::set<std::string>> covering;
    for (const auto& face : faces) {
      // covering is indexed with operator[] in the checks, so a family with no covering face
      // compares as an empty set.
      if (face.covers(c.code_point)) covering[face.family + " " + face.weight].insert(face.subset);
    }
    for (const char* weight : {"Inter 400", "Inter 500", "Inter 600"}) {
      EXPECT_EQ(covering[weight], c.inter) << c.what << " in " << weight;
    }
    EXPECT_EQ(covering["Onest Variable 100 900"], c.onest) << c.what << " in Onest";
  }
}

TEST(EmbeddedTable, ThePageIsServedWithItsPolicyEvenThroughAFallback) {
  assets::AssetTable table(assets::embedded_table_data());
  for (const char* request : {"", "/", "index.html", "/nowhere", "/assets/gone.js"}) {
    // Every request, including an empty one, the root, a name without a leading slash, and unknown
    // paths, falls back to the page. The header begins with the given policy, followed by a
    // script-src part.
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
