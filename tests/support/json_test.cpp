/*
 * Tests the strict JSON reader, the typed getters, the writers and the wipe helpers. parse_strict
 * must accept exactly one complete, well-formed UTF-8 value, and each input is checked both as a
 * plain string and wrapped in SecretText. Duplicate keys are refused by default, or resolved by
 * keeping the last value on request. Numbers keep the integer or floating kind their text shows.
 * The getters never coerce between types. The writers keep insertion order and replace bad UTF-8
 * instead of throwing. The wipe helpers zero every text buffer in place before the document is
 * cleared.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

using support::Json;
using support::OrderedJson;

// Wraps inner in depth copies of open and close. For example nested(2, "[", "]") gives [[0]], and
// nested(2, "{\"k\":", "}") gives {"k":{"k":0}}.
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
  // Depth 128 passes and 129 fails, for arrays and objects alike, and 100000 levels must also fail
  // cleanly. A byte order mark is allowed only as the very first bytes. Numbers beyond a double's
  // range are refused, while underflow to zero is accepted.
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
      {"byte order mark at the start", "\xef\xbb\xbf{\"a\":1}", true},
      {"byte order mark after whitespace", " \xef\xbb\xbf{}", false},
      {"every short escape", R"(["\"\\\/\b\f\n\r\t"])", true},
      {"unknown escape", R"(["\x41"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"non-hex unicode escape", R"(["\u12g4"])", false},
      {"high surrogate then a non-surrogate", R"(["\ud83d\u0041"])", false},
      {"high surrogate then text", R"(["\ud83dx"])", false},
      {"raw control character", "[\"a\tb\"]", false},
      {"raw DEL", "[\"\x7f\"]", true},
      {"UTF-8 encoded surrogate", "[\"\xed\xa0\x80\"]", false},
      {"largest code point", "[\"\xf4\x8f\xbf\xbf\"]", true},
      {"beyond the largest code point", "[\"\xf4\x90\x80\x80\"]", false},
      {"overlong three bytes", "[\"\xe0\x9f\xbf\"]", false},
      {"unterminated text", R"(["abc)", false},
      {"unquoted key", "{a:1}", false},
      {"missing colon", R"({"a" 1})", false},
      {"misspelt literal", "[tru]", false},
      {"literal with trailing letters", "[nulls]", false},
      {"capitalised literal", "[True]", false},
      {"plus sign", "[+1]", false},
      {"bare minus", "[-]", false},
      {"fraction without digits", "[1.]", false},
      {"fraction without integer", "[.5]", false},
      {"exponent without digits", "[1e+]", false},
      {"hex number", "[0x10]", false},
      {"number too large for a double", "[1e400]", false},
      {"negative number too large", "[-1.8e308]", false},
      {"number too small for a double", "[1e-400]", true},
      {"unclosed array", "[1,2", false},
      {"unclosed object", R"({"a":1)", false},
      {"NUL byte after the value", std::string("{}\0", 3), false},
      {"text after a NUL byte", std::string("{}\0{\"a\":1}", 10), false},
      {"depth 128 arrays", nested(128, "[", "]"), true},
      {"depth 129 arrays", nested(129, "[", "]"), false},
      {"depth 129 objects", nested(129, "{\"k\":", "}"), false},
      {"very deep input", nested(100000, "[", "]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on a std::string and again wrapped in SecretText; both overloads must agree.
    EXPECT_EQ(support::parse_strict(c.text).has_value(), c.valid);
    EXPECT_EQ(support::parse_strict(support::SecretText(c.text)).has_value(), c.valid);
  }
}

// The two rules for a key given twice: refused, or the later value wins.
// Everything else stays as strict in both.
TEST(ParseStrict, DuplicateKeysRefusedOrKeptLast) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Json> keep_last;  // nullopt: unusable under either rule
  };
  // keep_last is the expected result under KeepLast. The nullopt cases carry a fault besides the
  // duplicate, so all calls fail. A key written as an escape counts as the same key once
  // unescaped.
  const Case cases[] = {
      {"top level", R"({"a":1,"a":2})", Json{{"a", 2}}},
      {"later value of another type", R"({"a":{"x":[1]},"a":"t"})", Json{{"a", "t"}}},
      {"nested in an array", R"([{"k":null,"k":true}])", Json::array({Json{{"k", true}}})},
      {"three times", R"({"a":1,"b":0,"a":2,"a":3})", Json{{"a", 3}, {"b", 0}}},
      {"written with an escape", R"({"a":1,"\u0061":2})", Json{{"a", 2}}},
      {"duplicate, then trailing text", R"({"a":1,"a":2} x)", std::nullopt},
      {"duplicate, then a broken later value", R"({"a":1,"a":[})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two calls must agree, so the default rule is Refuse.
    EXPECT_FALSE(support::parse_strict(c.text).has_value());
    EXPECT_FALSE(support::parse_strict(c.text, support::DuplicateKeys::Refuse).has_value());
    EXPECT_EQ(support::parse_strict(c.text, support::DuplicateKeys::KeepLast), c.keep_last);
    EXPECT_EQ(support::parse_strict(support::SecretText(c.text), support::DuplicateKeys::KeepLast),
              c.keep_last);
  }
}

// Numbers keep the kind their text shows: integers without fraction or
// exponent (unsigned when not negative), doubles otherwise or when too large.
TEST(ParseStrict, ReadsValuesExactly) {
  struct Case {
    std::string text;
    Json::value_t type;
    Json expected;
  };
  using T = Json::value_t;
  // UINT64_MAX stays unsigned and one more becomes a float; INT64_MIN stays signed and one less
  // becomes a float. "-0" is a signed integer, and 1e-400 underflows to 0.0.
  const Case cases[] = {
      {"0", T::number_unsigned, Json(std::uint64_t{0})},
      {"-0", T::number_integer, Json(std::int64_t{0})},
      {"5", T::number_unsigned, Json(std::uint64_t{5})},
      {"-7", T::number_integer, Json(std::int64_t{-7})},
      {"18446744073709551615", T::number_unsigned, Json(UINT64_MAX)},
      {"18446744073709551616", T::number_float, Json(18446744073709551616.0)},
      {"-9223372036854775808", T::number_integer, Json(INT64_MIN)},
      {"-9223372036854775809", T::number_float, Json(-9223372036854775809.0)},
      {"1.0", T::number_float, Json(1.0)},
      {"1e2", T::number_float, Json(100.0)},
      {"-2.5E-3", T::number_float, Json(-0.0025)},
      {"0.1", T::number_float, Json(0.1)},
      {"1e-400", T::number_float, Json(0.0)},
      {"1.7976931348623157e308", T::number_float, Json(1.7976931348623157e308)},
      {R"("\u00e9\u20AC\ud83d\udd11")", T::string, Json("é€🔑")},
      {R"("a\u0000b")", T::string, Json(std::string("a\0b", 3))},
      {R"("\"\\\/\b\f\n\r\t")", T::string, Json("\"\\/\b\f\n\r\t")},
      {"\"Ключ 🔑\"", T::string, Json("Ключ 🔑")},
      {R"({"b":[true,false,null],"a":{}})", T::object,
       Json::object({{"a", Json::object()}, {"b", Json::array({true, false, nullptr})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = support::parse_strict(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type(), c.type);
    EXPECT_EQ(*parsed, c.expected);
  }
  // Negative zero stays negative.
  const auto negative_zero = support::parse_strict("-0.0");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(TypedAccess, NoCoercionBetweenTypes) {
  const auto doc = support::parse_strict(R"({
    "text": "5", "int": 5, "neg": -7, "float": 1.5, "float_whole": 1.0, "exp": 1e2,
    "big": 9223372036854775807, "too_big": 9223372036854775808, "flag": true,
    "none": null, "obj": {}, "arr": []
  })");
  ASSERT_TRUE(doc);
  const Json& d = *doc;

  // get_string returns a pointer to the stored text or nullptr; get_int and get_bool return
  // optionals that are empty on a mismatch.
  ASSERT_NE(support::get_string(d, "text"), nullptr);
  EXPECT_EQ(*support::get_string(d, "text"), "5");
  EXPECT_EQ(support::get_int(d, "int"), 5);
  EXPECT_EQ(support::get_int(d, "neg"), -7);
  EXPECT_EQ(support::get_int(d, "big"), INT64_MAX);
  EXPECT_EQ(support::get_bool(d, "flag"), true);
  EXPECT_NE(support::get_object(d, "obj"), nullptr);
  EXPECT_NE(support::get_array(d, "arr"), nullptr);
  EXPECT_TRUE(support::is_null_member(d, "none"));

  // get_int refuses whole-valued floats (1.0, 1e2), the text "5", and 9223372036854775808, which
  // is one past INT64_MAX.
  for (const char* key :
       {"text", "float", "float_whole", "exp", "too_big", "flag", "none", "obj", "missing"}) {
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
  // On a value that is not an object the getters return empty, rather than index into an array or
  // a string.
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
  // write_secret must produce the same text as write_compact, held in a SecretText.
  EXPECT_EQ(support::write_secret(record).view(), support::write_compact(record));
  // The indent is 2 spaces per level, so array items nested in an object sit 4 spaces in.
  EXPECT_EQ(support::write_pretty(record, 2),
            "{\n  \"version\": 1,\n  \"clientId\": null,\n  \"name\": \"Ключ é\",\n"
            "  \"list\": [\n    \"a\",\n    true,\n    2.5\n  ]\n}");
}

TEST(Write, InvalidUtf8IsReplacedNotThrown) {
  OrderedJson record;
  record["host"] = std::string(
      "a\xff"
      "b");
  std::string out;
  ASSERT_NO_THROW(out = support::write_compact(record));
  // The stray byte is replaced instead of throwing, and the output must re-parse under the strict
  // reader.
  EXPECT_EQ(out,
            "{\"host\":\"a\xef\xbf\xbd"
            "b\"}");
  EXPECT_TRUE(support::parse_strict(out));
  EXPECT_EQ(support::write_secret(record).view(), out);
}

TEST(Write, RoundTripsEscapes) {
  OrderedJson record;
  // The first 26 characters come from the literal and a NUL is appended separately, so the value
  // round-trips an embedded NUL along with the escapes.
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
  // The buffer address and capacity are kept before wiping, so the same memory can be read
  // afterward, including bytes past each text's length.
  const char* token_buffer = token.data();
  const std::size_t token_capacity = token.capacity();
  const char* deep_buffer = deep.data();
  const std::size_t deep_capacity = deep.capacity();

  // wipe_json_texts zeroes string contents in place but keeps the structure and keys; wipe_json
  // then also clears the whole document to null.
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
