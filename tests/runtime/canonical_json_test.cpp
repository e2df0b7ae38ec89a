// Golden vectors for the canonical form the feed's signature covers, checked
// against the C++ writer and against the independent Python writer.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "runtime/canonical_json.h"
#include "runtime/envelope.h"
#include "support/json.h"

namespace {

using runtime_test::json;

struct Vector {
  const char* input;     // JSON text as the feed would carry it
  const char* expected;  // canonical text, or the failure text
  bool ok;
};

const char kFloat[] = "non-integer number";
const char kText[] = "non-printable or non-ASCII text";

const Vector kVectors[] = {
    {R"({"b":1,"a":2})", R"({"a":2,"b":1})", true},
    {R"({"a":2,"B":1})", R"({"B":1,"a":2})", true},    // byte order: upper case first
    {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})", true},  // a prefix sorts first
    {"[ 1 ,\n\t2 ,\r\n 3 ]", "[1,2,3]", true},         // no whitespace survives
    {R"({"z":[{"b":null,"a":true}],"a":{}})", R"({"a":{},"z":[{"a":true,"b":null}]})", true},
    {"[]", "[]", true},
    {"{}", "{}", true},
    {"[null,true,false]", "[null,true,false]", true},
    {"-3", "-3", true},
    {"-0", "0", true},
    {"18446744073709551615", "18446744073709551615", true},  // largest unsigned 64-bit
    {"-9223372036854775808", "-9223372036854775808", true},  // smallest signed 64-bit
    {R"("a\"b\\c")", R"("a\"b\\c")", true},                  // exactly two backslashes added
    {R"("\u0041\/~ ")", R"("A/~ ")", true},                  // escapes read, never written
    {"3.0", kFloat, false},
    {"1e3", kFloat, false},
    {"99999999999999999999", kFloat, false},  // 20 digits, past 64 bits
    {"-9223372036854775809", kFloat, false},
    {"[1,[2,{\"x\":0.5}]]", kFloat, false},  // deep inside
    {R"("tab\there")", kText, false},
    {R"("line\n")", kText, false},
    {R"("\u007f")", kText, false},       // DEL
    {"\"caf\xc3\xa9\"", kText, false},   // an accented letter
    {"{\"\xc3\xa9\":1}", kText, false},  // in a member name
    {R"({"a\u0001":1})", kText, false},
    // Members are written in byte order, each name before its value, and the
    // first failure in that order decides.
    {"{\"\xc3\xa9\":1,\"a\":0.5}", kFloat, false},
    {"{\"b\":0.5,\"\xc3\xa9\":1,\"a\":\"\xc3\xa9\"}", kText, false},
    {"{\"b\":\"\\u00e9\",\"a\":[0.5]}", kFloat, false},
};

TEST(CanonicalJson, GoldenVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input);
    auto parsed = support::parse_strict(v.input);
    ASSERT_TRUE(parsed.has_value());
    std::string out;
    auto written = runtime::canonical_json(*parsed, out);
    ASSERT_EQ(written.ok(), v.ok);
    if (v.ok) {
      EXPECT_EQ(out, v.expected);
    } else {
      EXPECT_EQ(written.error().kind, runtime::RuntimeErrorKind::Manifest);
      EXPECT_EQ(written.error().text, v.expected);
    }
  }
}

// The Python writer (the one the test feeds are signed with) agrees on every
// vector, so a signature made by an independent signer verifies here.
TEST(CanonicalJson, IndependentWriterAgrees) {
  json texts = json::array();
  for (const auto& v : kVectors) texts.push_back(v.input);
  json answers = runtime_test::run_generator({"canonical-batch"}, texts.dump());
  ASSERT_EQ(answers.size(), std::size(kVectors));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(kVectors[i].input);
    EXPECT_EQ(answers[i].at("ok").get<bool>(), kVectors[i].ok);
    EXPECT_EQ(answers[i].value(kVectors[i].ok ? "text" : "error", ""), kVectors[i].expected);
  }
}

TEST(CanonicalJson, SigningBytesArePrefixZeroAndSortedBody) {
  runtime::RuntimeEnvelope envelope;
  envelope.schema_version = 1;
  envelope.key_id = "k-1";
  envelope.manifest = *support::parse_strict(R"({"b":[1,-2],"a":"x"})");
  envelope.signature = "ignored";
  auto bytes = runtime::signing_bytes(envelope, "corvane-test-signing-prefix-v001");
  ASSERT_TRUE(bytes.ok());
  std::string expected = "corvane-test-signing-prefix-v001";
  expected.push_back('\0');
  expected += R"({"keyId":"k-1","manifest":{"a":"x","b":[1,-2]},"schemaVersion":1})";
  EXPECT_EQ(*bytes, expected);
}

TEST(CanonicalJson, SigningBytesRefuseANonAsciiKeyId) {
  runtime::RuntimeEnvelope envelope;
  envelope.schema_version = 1;
  envelope.key_id = "cl\xc3\xa9";
  envelope.manifest = json::object();
  auto bytes = runtime::signing_bytes(envelope, "p");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), runtime::RuntimeError::manifest(kText));
}

}  // namespace
