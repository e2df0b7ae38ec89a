#include "support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using support::Json;
using support::OrderedJson;

std::string nested(int depth, const char* open, const char* close, const char* inner = "0") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseStrict, AcceptsAndRejects) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"],"c":{"d":-2.5}})", true},
      {"surrounding whitespace", " \n\t{\"a\":1} \r\n", true},
      {"scalar top level", "42", true},
      {"unicode text", "{\"name\":\"Ключ 🔑\"}", true},
      {"escaped surrogate pair", R"(["\ud83d\udd11"])", true},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", true},
      {"same key at two depths", R"({"a":{"a":1}})", true},
      {"duplicate key at top level", R"({"a":1,"a":1})", false},
      {"duplicate key nested in object", R"({"x":{"a":1,"b":2,"a":3}})", false},
      {"duplicate key nested in array", R"([1,{"k":null,"k":null}])", false},
      {"duplicate after a nested object closes", R"({"a":{"b":1},"a":2})", false},
      {"duplicate written with an escape", R"({"a":1,"\u0061":2})", false},
      {"trailing text", R"({"a":1} x)", false},
      {"second value", R"({"a":1}{"a":1})", false},
      {"trailing comma", R"({"a":1,})", false},
      {"empty", "", false},
      {"only whitespace", "  ", false},
      {"invalid UTF-8 in a text", "[\"\xff\"]", false},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", false},
      {"truncated UTF-8", "[\"\xe2\x82\"]", false},
      {"unpaired high surrogate", R"(["\ud83d"])", false},
      {"unpaired low surrogate", R"(["\udd11"])", false},
      {"comment", "{\"a\":1 /* no */}", false},
      {"single quotes", "{'a':1}", false},
      {"NaN", "[NaN]", false},
      {"leading zero", "[01]", false},
      {"depth 128 arrays", nested(128, "[", "]"), true},
      {"depth 129 arrays", nested(129, "[", "]"), false},
      {"depth 129 objects", nested(129, "{\"k\":", "}"), false},
      {"very deep input", nested(100000, "[", "]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::parse_strict(c.text).has_value(), c.valid);
    EXPECT_EQ(support::parse_strict(support::SecretText(c.text)).has_value(), c.valid);
  }
}

TEST(TypedAccess, NoCoercionBetweenTypes) {
  const auto doc = support::parse_strict(R"({
    "text": "5", "int": 5, "neg": -7, "float": 1.5, "float_whole": 1.0, "exp": 1e2,
    "big": 9223372036854775807, "too_big": 9223372036854775808, "flag": true,
    "none": null, "obj": {}, "arr": []
  })");
  ASSERT_TRUE(doc);
  const Json& d = *doc;

  ASSERT_NE(support::get_string(d, "text"), nullptr);
  EXPECT_EQ(*support::get_string(d, "text"), "5");
  EXPECT_EQ(support::get_int(d, "int"), 5);
  EXPECT_EQ(support::get_int(d, "neg"), -7);
  EXPECT_EQ(support::get_int(d, "big"), INT64_MAX);
  EXPECT_EQ(support::get_bool(d, "flag"), true);
  EXPECT_NE(support::get_object(d, "obj"), nullptr);
  EXPECT_NE(support::get_array(d, "arr"), nullptr);
  EXPECT_TRUE(support::is_null_member(d, "none"));

  for (const char* key : {"text", "float", "float_whole", "exp", "too_big", "flag", "none", "obj",
                          "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(support::get_int(d, key));
  }
  for (const char* key : {"int", "flag", "none", "obj", "arr", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(support::get_string(d, key), nullptr);
  }
  for (const char* key : {"int", "text", "none", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(support::get_bool(d, key));
  }
  EXPECT_EQ(support::get_object(d, "arr"), nullptr);
  EXPECT_EQ(support::get_array(d, "obj"), nullptr);
  EXPECT_FALSE(support::is_null_member(d, "missing"));
  EXPECT_FALSE(support::is_null_member(d, "int"));

  // Not an object at all.
  const Json array = Json::array({1, 2});
  EXPECT_FALSE(support::get_int(array, "0"));
  EXPECT_EQ(support::get_string(Json("text"), "text"), nullptr);
}

TEST(Write, CompactKeepsInsertionOrderAndUtf8) {
  OrderedJson record;
  record["version"] = 1;
  record["clientId"] = nullptr;
  record["name"] = "Ключ é";
  record["list"] = OrderedJson::array({"a", true, 2.5});
  EXPECT_EQ(support::write_compact(record),
            R"({"version":1,"clientId":null,"name":"Ключ é","list":["a",true,2.5]})");
  EXPECT_EQ(support::write_secret(record).view(), support::write_compact(record));
  EXPECT_EQ(support::write_pretty(record, 2),
            "{\n  \"version\": 1,\n  \"clientId\": null,\n  \"name\": \"Ключ é\",\n"
            "  \"list\": [\n    \"a\",\n    true,\n    2.5\n  ]\n}");
}

TEST(Write, InvalidUtf8IsReplacedNotThrown) {
  OrderedJson record;
  record["host"] = std::string("a\xff" "b");
  std::string out;
  ASSERT_NO_THROW(out = support::write_compact(record));
  EXPECT_EQ(out, "{\"host\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_TRUE(support::parse_strict(out));
  EXPECT_EQ(support::write_secret(record).view(), out);
}

TEST(Write, RoundTripsEscapes) {
  OrderedJson record;
  record["t"] = std::string("quote\" slash\\ nl\n tab\t nul", 26) + std::string(1, '\0');
  const auto parsed = support::parse_strict(support::write_compact(record));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["t"], record["t"]);
}

TEST(WipeJson, ZeroesEveryTextThenClears) {
  auto doc = support::parse_strict(
      R"({"clientToken":"secret-token-value","nested":{"list":["abcdefghijklmnopqrstuvwxyz",1]}})");
  ASSERT_TRUE(doc);
  Json& d = *doc;
  std::string& token = d["clientToken"].get_ref<std::string&>();
  std::string& deep = d["nested"]["list"][0].get_ref<std::string&>();
  const char* token_buffer = token.data();
  const std::size_t token_capacity = token.capacity();
  const char* deep_buffer = deep.data();
  const std::size_t deep_capacity = deep.capacity();

  support::detail::wipe_json_texts(d);
  auto zeros = [](const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == '\0'; });
  };
  EXPECT_TRUE(zeros(token_buffer, token_capacity));
  EXPECT_TRUE(zeros(deep_buffer, deep_capacity));
  EXPECT_TRUE(d.contains("clientToken"));  // keys stay; only values are zeroed

  support::wipe_json(d);
  EXPECT_TRUE(d.is_null());
}

}  // namespace
