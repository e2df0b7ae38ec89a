/*
 * Tests first_use::parse directly on response bodies. read() turns a parsed result into compact
 * JSON, or into nullopt, so each case compares one string. The cases show the rules. A firstUse
 * object holding a steps object and a boolean complete is required. Each step may be a boolean,
 * null or absent. The output's complete is true only when all four steps are true, whatever the
 * service sent. Known members may not repeat, while unknown ones may. A second JSON value,
 * too-deep nesting or invalid UTF-8 rejects the whole body. A malformed provider is dropped on its
 * own without rejecting the record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "first_use/first_use.h"

namespace first_use {
namespace {

// nullopt means parse rejected the body. Otherwise the record is written back out as compact JSON.
std::optional<std::string> read(std::string_view body) {
  auto parsed = parse(body);
  if (!parsed) return std::nullopt;
  return support::write_compact(to_json(*parsed));
}

// Wraps a steps value and the remaining firstUse members. For example, body("{}") gives
// {"firstUse":{"steps":{},"complete":false}}.
std::string body(const std::string& steps, const std::string& rest = R"("complete":false)") {
  return R"({"firstUse":{"steps":)" + steps + "," + rest + "}}";
}

TEST(FirstUseParse, ReadsTheAnswerStrictly) {
  // Rows 1 and 2 show that complete is recomputed. Four true steps give true even when the service
  // says false, and a missing memory step gives false even when the service says true. Duplicate
  // checks apply only to the firstUse record, its steps and its known members, while unknown keys
  // anywhere may repeat. Two hundred nested brackets in an unknown member exceed the reader's
  // depth limit and reject the whole body.
  const std::string all_true = R"({"computer":true,"apps":true,"task":true,"memory":true})";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> expected;
  } cases[] = {
      {"all steps done, service says not complete", body(all_true),
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":true},"complete":true,"lastUsedProvider":null})"},
      {"service says complete, memory missing",
       body(R"({"computer":true,"apps":true,"task":true})", R"("complete":true)"),
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"memory null", body(R"({"computer":true,"apps":true,"task":true,"memory":null})"),
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"a step false", body(R"({"computer":true,"apps":false,"task":true,"memory":true})"),
       R"({"steps":{"computer":true,"apps":false,"task":true,"memory":true},"complete":false,"lastUsedProvider":null})"},
      {"empty steps and unknown members",
       R"({"x":1,"firstUse":{"y":[],"steps":{"z":"?"},"complete":true}})",
       R"({"steps":{"computer":null,"apps":null,"task":null,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"provider kept", body(all_true, R"("complete":true,"lastUsedProvider":"claude-2")"),
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":true},"complete":true,"lastUsedProvider":"claude-2"})"},
      {"provider null", body("{}", R"("complete":true,"lastUsedProvider":null)"),
       R"({"steps":{"computer":null,"apps":null,"task":null,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"a step as the text true", body(R"({"computer":"true"})"), std::nullopt},
      {"a step as a number", body(R"({"task":1})"), std::nullopt},
      {"complete missing", R"({"firstUse":{"steps":{}}})", std::nullopt},
      {"complete null", body("{}", R"("complete":null)"), std::nullopt},
      {"steps missing", R"({"firstUse":{"complete":true}})", std::nullopt},
      {"steps null", body("null"), std::nullopt},
      {"steps an array", body("[true,true,true,true]"), std::nullopt},
      {"firstUse missing", R"({"other":{}})", std::nullopt},
      {"firstUse null", R"({"firstUse":null})", std::nullopt},
      {"top level an array", "[]", std::nullopt},
      {"provider a number", body("{}", R"("complete":true,"lastUsedProvider":7)"), std::nullopt},
      {"a second JSON value after the body", body("{}") + "{}", std::nullopt},
      {"trailing white space is fine", body("{}") + " \n",
       R"({"steps":{"computer":null,"apps":null,"task":null,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"step given twice", body(R"({"task":true,"task":false})"), std::nullopt},
      {"complete given twice", body("{}", R"("complete":true,"complete":false)"), std::nullopt},
      {"firstUse given twice",
       R"({"firstUse":{"steps":{},"complete":true},"firstUse":{"steps":{},"complete":true}})",
       std::nullopt},
      {"steps given twice", body("{}", R"("steps":{},"complete":true)"), std::nullopt},
      {"provider given twice",
       body("{}", R"("complete":true,"lastUsedProvider":null,"lastUsedProvider":null)"),
       std::nullopt},
      // Only the records' own members must be unique; the rest is passed over.
      {"unknown members given twice at every level",
       R"({"x":1,"x":2,"firstUse":{"y":[],"y":{},"steps":{"z":0,"task":true,"z":"?"},"complete":true}})",
       R"({"steps":{"computer":null,"apps":null,"task":true,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"repeated keys inside an unknown member",
       R"({"meta":{"firstUse":1,"firstUse":2,"a":[{"steps":0,"steps":1}]},"firstUse":{"steps":{},"complete":false}})",
       R"({"steps":{"computer":null,"apps":null,"task":null,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"a step name repeated outside steps",
       R"({"firstUse":{"task":1,"task":2,"steps":{"task":true},"complete":true}})",
       R"({"steps":{"computer":null,"apps":null,"task":true,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"nesting deeper than the reader allows",
       R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
           R"(,"firstUse":{"steps":{},"complete":true}})",
       std::nullopt},
      {"invalid UTF-8 in an unknown member",
       "{\"x\":\"\xFF\",\"firstUse\":{\"steps\":{},\"complete\":true}}", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  // Each case's name is printed on failure so a mismatch points to its row.
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.expected) << c.name;
}

// The rows show the accepted provider form: 1 to 40 characters, starting with a lowercase letter
// and followed by lowercase letters, digits or "-". Upper case, "_", spaces, a leading digit or
// hyphen, the empty string, 41 characters and non-ASCII letters are all refused.
TEST(FirstUseParse, DropsOnlyAnUnacceptableProvider) {
  const struct {
    std::string provider;
    bool kept;
  } cases[] = {
      {"codex", true},
      {"a", true},
      {"a" + std::string(39, 'b'), true},    // 40 characters
      {"a1-" + std::string(37, 'z'), true},  // 40 characters with digits and "-"
      {std::string(41, 'a'), false},
      {"1codex", false},
      {"-codex", false},
      {"Codex", false},
      {"co dex", false},
      {"co_dex", false},
      {"", false},
      {"cod\xC3\xA9x", false},
  };
  for (const auto& c : cases) {
    // The provider is spliced into the body raw. No row contains a quote or backslash, so every
    // body stays valid JSON.
    auto parsed = parse(body(R"({"computer":true})",
                             R"("complete":false,"lastUsedProvider":")" + c.provider + "\""));
    // An unacceptable provider never rejects the record; it only leaves last_used_provider empty.
    ASSERT_TRUE(parsed.has_value()) << c.provider;
    EXPECT_EQ(parsed->last_used_provider.has_value(), c.kept) << c.provider;
    if (c.kept) {
      EXPECT_EQ(*parsed->last_used_provider, c.provider);
    }
    // The rest of the record is answered either way.
    EXPECT_EQ(parsed->steps.computer, std::optional<bool>(true)) << c.provider;
  }
}

}  // namespace
}  // namespace first_use
