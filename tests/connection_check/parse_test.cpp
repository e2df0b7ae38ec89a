/*
 * Tests parse_connection_check, which takes the last line beginning, after white space, with a
 * brace and reads it as a strict connection-check record. It also tests to_json, which writes the
 * record back with every key in a fixed order. read() joins the two, so each case compares one
 * compact string or nullopt. The cases cover line choice, strict keys and types, positional array
 * records, lossy UTF-8 decoding, and the caps on list lengths and text lengths.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connection_check/connection_check.h"

namespace connection_check {
namespace {

// Parses the bytes and writes them back in compact form, or gives nullopt when no result line is
// accepted, so each case compares a single optional string.
std::optional<std::string> read(std::string_view bytes) {
  auto check = parse_connection_check(bytes);
  if (!check) return std::nullopt;
  return support::write_compact(to_json(*check));
}

// Concatenates unit count times; it builds long texts and runs of replacement characters.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The minimal record is already in written form, so reading it gives back the same bytes.
constexpr const char* kMinimal = R"({"checkedAt":"2026-03-01T10:00:00Z","status":"ok","apps":[]})";
constexpr const char* kMinimalOut =
    R"({"checkedAt":"2026-03-01T10:00:00Z","status":"ok","apps":[]})";

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> expected;  // compact answer, or nullopt for "no result"
};

// Only the last line whose first non-white-space character is a brace is read. An earlier valid
// line never rescues a broken last one, and lines starting with [ or holding only white space are
// passed over. The chosen line must hold exactly one JSON object with a non-empty checkedAt, which
// is not checked as a time stamp. A missing status defaults to empty text and missing apps to an
// empty list.
TEST(ParseConnectionCheck, ChoosesAndReadsTheResultLine) {
  const std::string minimal = kMinimal;
  const std::string other = R"({"checkedAt":"other","status":"","apps":[]})";
  const Case cases[] = {
      {"single line", minimal, kMinimalOut},
      {"single line with final newline", minimal + "\n", kMinimalOut},
      {"progress, result, closing word", "checking...\n" + minimal + "\ndone\n", kMinimalOut},
      {"last brace line wins over an earlier one", other + "\n" + minimal, kMinimalOut},
      {"broken last brace line hides a valid earlier one", minimal + "\n{\"checkedAt\":\n",
       std::nullopt},
      {"indented with spaces and tabs", " \t  " + minimal + "\n", kMinimalOut},
      {"crlf line ends", "start\r\n" + minimal + "\r\n", kMinimalOut},
      {"lone carriage return after the value is JSON white space", minimal + "\r", kMinimalOut},
      {"blank lines after the result are skipped", minimal + "\n\n   \n\t\n", kMinimalOut},
      {"a line starting with [ is not a result line", minimal + "\n[1,2]\n", kMinimalOut},
      {"indented multi-line JSON", "{\n  \"checkedAt\": \"x\",\n  \"apps\": []\n}\n", std::nullopt},
      {"last brace line is a lone brace", minimal + "\n{\n", std::nullopt},
      {"no line begins with a brace", "nothing here\nstill nothing\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"only newlines", "\n\n\n", std::nullopt},
      {"trailing text after the value", minimal + " x", std::nullopt},
      {"two values on one line", minimal + minimal, std::nullopt},
      // Unicode white space qualifies a line, but only JSON white space may surround the value.
      {"no-break space before the brace", minimal + "\n\xC2\xA0" + minimal, std::nullopt},
      {"vertical tab before the brace", minimal + "\n\x0B" + minimal, std::nullopt},
      {"empty object: no check time", "{}", std::nullopt},
      {"empty check time", R"({"checkedAt":""})", std::nullopt},
      {"only a check time", R"({"checkedAt":"t"})", R"({"checkedAt":"t","status":"","apps":[]})"},
      {"check time is not tested as a time stamp", R"({"checkedAt":"yesterday"})",
       R"({"checkedAt":"yesterday","status":"","apps":[]})"},
      {"a top-level array is not a result line", R"(["t","ok",[]])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.input), c.expected) << c.name;
  }
}

// A duplicate key, a wrong type, null for a required field, or a bad element at any depth rejects
// the whole line, while unknown keys are skipped with whatever they hold. Optional texts read null
// as absent. A service's projects come out null whether missing or null, and an empty list stays
// []. Tools must be a whole number from 0 to 4294967295, written without a fraction. Apps and
// projects may also be arrays of values in field order, with missing trailing values defaulted and
// extra ones rejected.
TEST(ParseConnectionCheck, ReadsRecordsStrictly) {
  const Case cases[] = {
      // Keys and duplicates.
      {"duplicate top-level key", R"({"checkedAt":"t","checkedAt":"u"})", std::nullopt},
      {"duplicate key inside an app", R"({"checkedAt":"t","apps":[{"status":"a","status":"b"}]})",
       std::nullopt},
      {"duplicate key inside a project",
       R"({"checkedAt":"t","apps":[{"services":[{"projects":[{"id":"a","id":"b"}]}]}]})",
       std::nullopt},
      {"unknown key holding an object with an array is skipped",
       R"({"checkedAt":"t","apps":[{"provider":"codex","extra":{"deep":[1,{"x":null}]}}]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"codex","status":"","reason":null,"workSessions":null,"services":[],"projects":[]}]})"},
      {"keys are case-sensitive: CheckedAt is unknown", R"({"CheckedAt":"t"})", std::nullopt},

      // Null versus missing.
      {"null optional texts read as absent",
       R"({"checkedAt":"t","apps":[{"reason":null,"workSessions":null,"projects":[{"projectId":null,"reason":null}]}]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":null,"services":[],"projects":[{"projectId":null,"status":"","reason":null}]}]})"},
      {"null for a required text", R"({"checkedAt":"t","status":null})", std::nullopt},
      {"null check time", R"({"checkedAt":null})", std::nullopt},
      {"null list of apps", R"({"checkedAt":"t","apps":null})", std::nullopt},
      {"null list of services", R"({"checkedAt":"t","apps":[{"services":null}]})", std::nullopt},
      {"null shared flag",
       R"({"checkedAt":"t","apps":[{"services":[{"projects":[{"shared":null}]}]}]})", std::nullopt},
      {"null element in apps", R"({"checkedAt":"t","apps":[null]})", std::nullopt},
      {"service projects missing, null and empty stay distinct",
       R"({"checkedAt":"t","apps":[{"services":[{"service":"a"},{"service":"b","projects":null},{"service":"c","projects":[]}]}]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":null,"services":[)"
       R"({"service":"a","status":"","reason":null,"message":null,"tools":null,"projects":null},)"
       R"({"service":"b","status":"","reason":null,"message":null,"tools":null,"projects":null},)"
       R"({"service":"c","status":"","reason":null,"message":null,"tools":null,"projects":[]}],"projects":[]}]})"},

      // Types.
      {"number as a text", R"({"checkedAt":5})", std::nullopt},
      {"object as a text", R"({"checkedAt":"t","status":{}})", std::nullopt},
      {"text as the shared flag",
       R"({"checkedAt":"t","apps":[{"services":[{"projects":[{"shared":"true"}]}]}]})",
       std::nullopt},
      {"app that is a text", R"({"checkedAt":"t","apps":["codex"]})", std::nullopt},
      {"apps that is an object", R"({"checkedAt":"t","apps":{}})", std::nullopt},
      {"tools -1", R"({"checkedAt":"t","apps":[{"services":[{"tools":-1}]}]})", std::nullopt},
      {"tools 1.5", R"({"checkedAt":"t","apps":[{"services":[{"tools":1.5}]}]})", std::nullopt},
      {"tools 1.0 is not an integer", R"({"checkedAt":"t","apps":[{"services":[{"tools":1.0}]}]})",
       std::nullopt},
      {"tools above 32 bits", R"({"checkedAt":"t","apps":[{"services":[{"tools":4294967296}]}]})",
       std::nullopt},
      {"tools as a text", R"({"checkedAt":"t","apps":[{"services":[{"tools":"3"}]}]})",
       std::nullopt},
      {"tools at the 32-bit maximum",
       R"({"checkedAt":"t","apps":[{"services":[{"service":"s","tools":4294967295}]}]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":null,"services":[{"service":"s","status":"","reason":null,"message":null,"tools":4294967295,"projects":null}],"projects":[]}]})"},
      {"one bad element deep down fails everything",
       R"({"checkedAt":"t","apps":[{"provider":"a"},{"provider":"b","projects":[{"status":"ok"},{"status":7}]}]})",
       std::nullopt},

      // Positional records.
      {"app as an array, trailing values defaulted",
       R"({"checkedAt":"t","apps":[["codex","ok","why"]]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"codex","status":"ok","reason":"why","workSessions":null,"services":[],"projects":[]}]})"},
      {"project as an array with null repository",
       R"({"checkedAt":"t","apps":[{"services":[{"projects":[["p1","One",null,true]]}]}]})",
       R"({"checkedAt":"t","status":"","apps":[{"provider":"","status":"","reason":null,"workSessions":null,"services":[{"service":"","status":"","reason":null,"message":null,"tools":null,"projects":[{"id":"p1","name":"One","repository":null,"shared":true}]}],"projects":[]}]})"},
      {"array record with too many values",
       R"({"checkedAt":"t","apps":[["a","b","c",null,[],[],"extra"]]})", std::nullopt},
      {"array record with a wrong type in place", R"({"checkedAt":"t","apps":[[1]]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.input), c.expected) << c.name;
  }
}

// Invalid bytes inside the result line's texts are replaced instead of rejected, and bytes on
// earlier lines are never decoded.
TEST(ParseConnectionCheck, DecodesInvalidUtf8Lossily) {
  // A broken sequence inside a text becomes U+FFFD; the line is still read.
  const std::string input =
      "{\"checkedAt\":\"t\",\"status\":\"a\xFF"
      "b\xE2\x82"
      "c\"}";
  EXPECT_EQ(read(input),
            std::optional<std::string>("{\"checkedAt\":\"t\",\"status\":\"a\xEF\xBF\xBD"
                                       "b\xEF\xBF\xBD"
                                       "c\",\"apps\":[]}"));
  // Invalid bytes in earlier lines do not matter.
  EXPECT_EQ(read(std::string("\xC0\xC1 progress\n") + kMinimal),
            std::optional<std::string>(kMinimalOut));

  // One U+FFFD per maximal invalid subpart, which decides character counts.
  const struct {
    std::string in;
    std::string out;
  } lossy[] = {
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte sequence
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // cut short by an ASCII byte
      {"\xF4\x90\x80\x80", repeat("\xEF\xBF\xBD", 4)},           // above U+10FFFF
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},                    // valid text unchanged
  };
  // Each maximal invalid subpart becomes one U+FFFD. A truncated sequence gives one, an overlong
  // pair two, an encoded surrogate three, and a value above the Unicode range four. An ASCII byte
  // that cuts a sequence short is kept after its replacement.
  for (const auto& c : lossy) {
    EXPECT_EQ(detail::decode_lossy(c.in), c.out) << c.in;
  }
}

#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(ParseConnectionCheck, AppliesTheLimits) {
  // Eleven apps are given; only the first ten are kept, in input order, and the eleventh is
  // dropped without failing.
  std::string apps;
  for (int i = 0; i < 11; ++i) {
    apps += (i ? "," : "") + std::string(R"({"provider":"p)") + std::to_string(i) + "\"}";
  }
  auto eleven = parse_connection_check(R"({"checkedAt":"t","apps":[)" + apps + "]}");
  ASSERT_TRUE(eleven.has_value());
  ASSERT_EQ(eleven->apps.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(eleven->apps[i].provider, "p" + std::to_string(i));

  // Each character here is two bytes, so 601 characters exceed the 600-character cap by one and
  // are cut to 1200 bytes.
  const std::string cyrillic_601 = repeat("\xD0\xB6", 601);  // "ж" x 601
  const std::string cyrillic_600 = repeat("\xD0\xB6", 600);
  const std::string long_ascii = repeat("x", 1000);
  // Six services of 25 projects each: the service list is cut to five and each service's projects
  // to twenty, keeping the first ones.
  std::string services;
  for (int i = 0; i < 6; ++i) {
    std::string projects;
    for (int p = 0; p < 25; ++p)
      projects += (p ? "," : "") + std::string(R"({"id":")") + std::to_string(p) + "\"}";
    services += (i ? "," : "") + std::string(R"({"service":"s)") + std::to_string(i) +
                R"(","reason":")" + cyrillic_601 + R"(","message":")" + cyrillic_601 +
                R"(","projects":[)" + projects + "]}";
  }
  // 101 app-level projects are cut to 100, so the last one kept has status 99.
  std::string folders;
  for (int i = 0; i < 101; ++i) {
    folders += (i ? "," : "") + std::string(R"({"projectId":")") + cyrillic_601 +
               R"(","status":")" + std::to_string(i) + R"(","reason":")" + cyrillic_601 + "\"}";
  }
  // checkedAt, status and provider get 1000 ASCII characters each to show they have no cap, while
  // every capped text gets 601 characters.
  const std::string input = R"({"checkedAt":")" + long_ascii + R"(","status":")" + long_ascii +
                            R"(","apps":[{"provider":")" + long_ascii + R"(","reason":")" +
                            cyrillic_601 + R"(","workSessions":{"status":")" + cyrillic_601 +
                            R"(","code":")" + cyrillic_601 + R"(","at":")" + cyrillic_601 +
                            R"("},"services":[)" + services + R"(],"projects":[)" + folders +
                            "]}]}";
  auto check = parse_connection_check(input);
  ASSERT_TRUE(check.has_value());
  // Texts without a limit are kept whole.
  EXPECT_EQ(check->checked_at, long_ascii);
  EXPECT_EQ(check->status, long_ascii);
  const AppCheck& app = check->apps.at(0);
  EXPECT_EQ(app.provider, long_ascii);
  // 600 characters, that is 1200 bytes, not 600 bytes.
  EXPECT_EQ(app.reason, cyrillic_600);
  EXPECT_EQ(app.reason->size(), 1200u);
  ASSERT_TRUE(app.work_sessions.has_value());
  EXPECT_EQ(app.work_sessions->status, cyrillic_600);
  EXPECT_EQ(app.work_sessions->code, cyrillic_600);
  EXPECT_EQ(app.work_sessions->at, cyrillic_600);
  ASSERT_EQ(app.services.size(), 5u);
  for (std::size_t i = 0; i < app.services.size(); ++i) {
    const auto& s = app.services[i];
    EXPECT_EQ(s.service, "s" + std::to_string(i));
    EXPECT_EQ(s.reason, cyrillic_600);
    EXPECT_EQ(s.message, cyrillic_600);
    ASSERT_TRUE(s.projects.has_value());
    ASSERT_EQ(s.projects->size(), 20u);
    EXPECT_EQ(s.projects->back().id, "19");
  }
  ASSERT_EQ(app.projects.size(), 100u);
  EXPECT_EQ(app.projects.back().status, "99");
  EXPECT_EQ(app.projects.back().project_id, cyrillic_600);
  EXPECT_EQ(app.projects.back().reason, cyrillic_600);

  // A text of exactly the limit, or shorter, is unchanged.
  std::string exact = cyrillic_600;
  // cut_to_chars counts characters, not bytes, so 600 two-byte characters are already within the
  // limit.
  detail::cut_to_chars(exact, kMaxCheckText);
  EXPECT_EQ(exact, cyrillic_600);
  std::string mixed =
      "a\xF0\x9F\x98\x80"
      "b";  // a, emoji, b
  // Cutting to two characters keeps the four-byte emoji whole: the result is five bytes, with the
  // trailing b dropped.
  detail::cut_to_chars(mixed, 2);
  EXPECT_EQ(mixed, "a\xF0\x9F\x98\x80");
}
#pragma GCC diagnostic pop

// Every key is given in reverse order, and to_json writes them in its own fixed order, so the
// output order comes from the writer, not from the input.
TEST(ParseConnectionCheck, WritesEveryKeyInOrder) {
  const std::string input =
      R"({"apps":[{"projects":[{"reason":"r","status":"s","projectId":"id"}],"services":[{"projects":[{"shared":true,"repository":"git@x:y","name":"N","id":"I"}],"tools":3,"message":"m","reason":"r","status":"up","service":"mcp"}],"workSessions":{"at":"now","code":"c","status":"ok"},"reason":"why","status":"ready","provider":"claude"}],"status":"ok","checkedAt":"t"})";
  EXPECT_EQ(
      read(input),
      std::optional<std::string>(
          R"({"checkedAt":"t","status":"ok","apps":[{"provider":"claude","status":"ready","reason":"why",)"
          R"("workSessions":{"status":"ok","code":"c","at":"now"},)"
          R"("services":[{"service":"mcp","status":"up","reason":"r","message":"m","tools":3,)"
          R"("projects":[{"id":"I","name":"N","repository":"git@x:y","shared":true}]}],)"
          R"("projects":[{"projectId":"id","status":"s","reason":"r"}]}]})"));
  // Texts keep their characters; only the standard escapes are used.
  EXPECT_EQ(read("{\"checkedAt\":\"t\",\"status\":\"\\u0001 \\\" \xD0\xB6 /\"}"),
            std::optional<std::string>(
                "{\"checkedAt\":\"t\",\"status\":\"\\u0001 \\\" \xD0\xB6 /\",\"apps\":[]}"));

  // A default outcome is unsupported and writes check as null.
  ConnectionCheckOutcome unsupported;
  EXPECT_EQ(support::write_compact(to_json(unsupported)), R"({"supported":false,"check":null})");
}

}  // namespace
}  // namespace connection_check
