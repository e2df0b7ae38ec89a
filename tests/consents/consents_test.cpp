#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "consents/consents.h"
#include "doubles/temp_folder.h"

namespace consents {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

constexpr const char* kSuffix = "0123456789abcdef";

TEST(ConsentKey, FollowsTheGrammar) {
  const std::string suffix = kSuffix;
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"mcp:github:" + suffix, true},
      {"skill:my.skill_v-2:" + suffix, true},
      {"mcp:" + repeat("n", 120) + ":" + suffix, true},  // 143 characters, the longest
      {"mcp:A:" + suffix, true},
      {"MCP:github:" + suffix, false},  // type in capitals
      {"Skill:x:" + suffix, false},
      {"tool:x:" + suffix, false},
      {":x:" + suffix, false},
      {"mcp::" + suffix, false},                          // empty name
      {"mcp:" + repeat("n", 121) + ":" + suffix, false},  // name of 121
      {"mcp:my server:" + suffix, false},                 // space
      {"mcp:a/b:" + suffix, false},                       // slash
      {"mcp:caf\xC3\xA9:" + suffix, false},               // non-ASCII letter
      {"mcp:x:0123456789ABCDEF", false},                  // uppercase hex
      {"mcp:x:0123456789abcde", false},                   // 15
      {"mcp:x:0123456789abcdef0", false},                 // 17
      {"mcp:x:0123456789abcdeg", false},                  // not hex
      {"mcp:x:" + suffix + ":", false},                   // a third colon
      {"mcp:x:" + suffix + ":more", false},
      {"mcp:x", false},          // one colon
      {"mcpx" + suffix, false},  // no colon
      {"", false},
      {"mcp:" + repeat("n", 200) + ":" + suffix, false},  // longer than 143
  };
  for (const auto& c : cases) EXPECT_EQ(valid_consent_key(c.key), c.valid) << c.key;
}

std::string item(const std::string& key,
                 const std::string& rest = R"("kind":"mcp","title":"T","detail":"D")") {
  return R"({"key":")" + key + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::string key_number(int i) {
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016x", i);
  return "mcp:server" + std::to_string(i) + ":" + suffix;
}

TEST(PendingConsents, ReadsOnlyWellFormedRequests) {
  EXPECT_TRUE(pending_consents_from_text("").empty());
  EXPECT_TRUE(pending_consents_from_text("[]").empty());
  EXPECT_TRUE(pending_consents_from_text(R"({"items":{}})").empty());
  EXPECT_TRUE(pending_consents_from_text(R"({"items":null})").empty());
  EXPECT_TRUE(pending_consents_from_text(R"({"other":[]})").empty());
  EXPECT_TRUE(
      pending_consents_from_text("{\"items\":[" + item(key_number(1)) + "]} trailing").empty());
  EXPECT_TRUE(pending_consents_from_text("{\"items\":[" + item(key_number(1)) + "]}{}").empty());
  EXPECT_TRUE(pending_consents_from_text("{\"items\":[" + item(key_number(1)) + "]").empty());
  // Nesting that deep is refused rather than read.
  EXPECT_TRUE(pending_consents_from_text(repeat("[", 100000) + repeat("]", 100000)).empty());

  // Elements that are not objects, keys that are missing, not texts or malformed are skipped;
  // other members of an element and of the top level are ignored.
  const std::string text =
      R"({"version":3,"items":[7,null,"x",{"kind":"mcp"},{"key":5},)" +
      item("mcp:bad key:" + std::string(kSuffix)) + "," +
      item(key_number(1), R"("kind":"skill","title":42,"detail":null,"extra":[1])") + "," +
      item(key_number(2), "") + "]}";
  const auto consents = pending_consents_from_text(text);
  ASSERT_EQ(consents.size(), 2u);
  // kind is copied as given, not derived from the key; wrong types read as empty.
  EXPECT_EQ(consents[0], (PendingConsent{key_number(1), "skill", "", ""}));
  EXPECT_EQ(consents[1], (PendingConsent{key_number(2), "", "", ""}));
  EXPECT_EQ(support::write_compact(to_json(consents)),
            R"([{"key":")" + key_number(1) +
                R"(","kind":"skill","title":"","detail":""},{"key":")" + key_number(2) +
                R"(","kind":"","title":"","detail":""}])");
}

TEST(PendingConsents, KeepsTheFirstFiftyValidAndCutsTexts) {
  std::string items;
  for (int i = 0; i < 10; ++i) items += item("MCP:x:" + std::string(kSuffix)) + ",";
#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 60; ++i) items += (i ? "," : "") + item(key_number(i));
#pragma GCC diagnostic pop
  const auto consents = pending_consents_from_text(R"({"items":[)" + items + "]}");
  ASSERT_EQ(consents.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(consents[i].key, key_number(i));

  const std::string cyrillic_500 = repeat("\xD0\xB6", 500);
  const auto cut = pending_consents_from_text(
      R"({"items":[)" +
      item(key_number(7), R"("kind":")" + cyrillic_500 + R"(","title":")" + repeat("t", 201) +
                              R"(","detail":")" + cyrillic_500 + "\"") +
      "]}");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].kind, repeat("\xD0\xB6", 200));
  EXPECT_EQ(cut[0].title, repeat("t", 200));
  EXPECT_EQ(cut[0].detail, repeat("\xD0\xB6", 200));

  // A key is judged after the cut to 200 characters: a longer one is still too long.
  EXPECT_TRUE(
      pending_consents_from_text(R"({"items":[)" + item("mcp:" + repeat("n", 300)) + "]}").empty());
}

TEST(PendingConsents, ReadsTheClientFolderFile) {
  test_doubles::TempFolder home;
  EXPECT_TRUE(read_pending_consents(home.path()).empty());  // no file, no folder

  std::filesystem::create_directories(home / ".corvane" / "client");
  const auto path = pending_consents_path(home.path());
  EXPECT_EQ(path, home / ".corvane" / "client" / "pending-consents.json");
  std::ofstream(path) << "{\"items\":[" << item(key_number(3)) << "]}";
  ASSERT_EQ(read_pending_consents(home.path()).size(), 1u);

  // A key given twice keeps its last value, as a plain reading of the file would.
  std::ofstream(path) << R"({"items":[{"key":"nope","key":")" << key_number(4) << "\"}]}";
  auto twice = read_pending_consents(home.path());
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].key, key_number(4));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder in its place reads as nothing
  EXPECT_TRUE(read_pending_consents(home.path()).empty());
}

}  // namespace
}  // namespace consents
