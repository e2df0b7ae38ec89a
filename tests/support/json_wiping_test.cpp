// Reading JSON that holds a secret must leave no copy of it in memory handed
// back to the allocator: the only copies are in the returned tree, which the
// caller wipes. Every block freed through operator delete while a case runs is
// searched for the token (SecretText buffers are freed elsewhere, after their
// wipe). Its own executable, because it replaces the global operator delete.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "doubles/freed_block_scanner.h"
#include "support/json.h"

using test_doubles::stray_copies;
constexpr const char* kToken = test_doubles::kSecretMarker;

namespace {

const std::string kT = kToken;

// Looks for the token among the tree's texts in place, without copying any.
bool holds_token(const support::Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(kT) != std::string::npos;
  for (const auto& child : value) {
    if (child.is_structured() || child.is_string()) {
      if (holds_token(child)) return true;
    }
  }
  return false;
}

struct Case {
  const char* name;
  std::string text;
  bool valid;
};

// The token is the last text read in most cases: a reader that keeps its
// last token in a scratch buffer leaks it exactly there.
const std::vector<Case> kCases = {
    {"token last in a record",
     R"({"client":{"id":"c-1","displayName":"Mac","clientToken":")" + kT +
         R"("},"releaseTrust":null})",
     true},
    {"token is the whole document", "\"" + kT + "\"", true},
    {"token last in an array", R"([{"clientId":"c-1"},")" + kT + "\"]", true},
    {"token first, then more texts",
     R"({"clientToken":")" + kT + R"(","clientId":")" + std::string(60, 'a') + "\"}", true},
    // Escapes force the decoded text to be built up piece by piece.
    {"token written with escapes",
     R"({"clientToken":"Zq7\u004dARKERsecretTOKENvalue0123456789abcdef\u0067h"})", true},
    // Long enough that the decoding buffer grows several times.
    {"token repeated in a long text", "[\"" + kT + kT + kT + kT + kT + kT + kT + kT + "\"]", true},
    {"trailing text after the token", R"({"clientToken":")" + kT + "\"} x", false},
    {"duplicate key after the token", R"({"clientToken":")" + kT + R"(","clientToken":"x"})",
     false},
    {"bad UTF-8 inside the token", R"({"clientToken":")" + kT + "\xff\"}", false},
    {"unterminated token text", R"({"clientToken":")" + kT, false},
    {"too deep after the token",
     R"({"clientToken":")" + kT + R"(","n":)" + std::string(200, '[') + std::string(200, ']') + "}",
     false},
};

// Both readers share one path; the plain one is checked too because callers
// also hand it texts they wipe themselves.
TEST(ParseStrictWiping, LeavesNoCopyOfAnyText) {
  for (const auto& c : kCases) {
    for (const bool as_secret : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (as_secret ? " (SecretText)" : " (plain text)"));
      bool parsed = false;
      bool found = false;
      EXPECT_EQ(stray_copies([&] {
                  support::SecretText secret(c.text);
                  auto doc = as_secret ? support::parse_strict(secret)
                                       : support::parse_strict(std::string_view(c.text));
                  parsed = doc.has_value();
                  if (doc) {
                    found = holds_token(*doc);
                    support::wipe_json(*doc);
                  }
                }),
                0);
      EXPECT_EQ(parsed, c.valid);
      EXPECT_EQ(found, c.valid);
    }
  }
}

// Keeping the last of two values drops the earlier one: a token in it is
// wiped before its memory goes back, at any depth.
TEST(ParseStrictWiping, AReplacedValueLeavesNoCopy) {
  const std::string texts[] = {
      R"({"clientToken":")" + kT + R"(","clientToken":"x"})",
      R"({"client":{"ids":["a",")" + kT + R"("]},"client":null})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    bool found = true;
    EXPECT_EQ(stray_copies([&] {
                support::SecretText secret(text);
                auto doc = support::parse_strict(secret, support::DuplicateKeys::KeepLast);
                ASSERT_TRUE(doc.has_value());
                found = holds_token(*doc);
                support::wipe_json(*doc);
              }),
              0);
    EXPECT_FALSE(found);
  }
}

// The search itself must see an unwiped copy, or the cases above prove nothing.
TEST(ParseStrictWiping, SearchFindsAnUnwipedCopy) {
  const support::SecretText secret("\"" + kT + "\"");
  EXPECT_GT(stray_copies([&] {
              auto doc = support::parse_strict(secret);
              ASSERT_TRUE(doc);
              *doc = nullptr;  // released without wiping
            }),
            0);
}

}  // namespace
