/*
 * Tests the UTF-8 helpers: validation, step-by-step decoding with sequence_at, encoding, lossy
 * repair, counting and cutting by character, and Unicode white-space trimming. Invalid input is
 * handled in units of the maximal invalid subpart that sequence_at reports. So one broken sequence
 * becomes one U+FFFD, counts as one character and is never split. One test checks sequence_at
 * against sets built by encoding every scalar value.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/secret.h"

namespace {

namespace utf8 = support::utf8;

// The encoded U+FFFD, used to build the expected repaired output.
const std::string r(utf8::kReplacementText);

std::string times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Writes each byte as two uppercase hex digits and a space (C3 A9 becomes "C3 A9 "), so failure
// messages show the raw bytes.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    out += ' ';
  }
  return out;
}

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* why;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"\x7F", true, "last one-byte value"},
      {"\xC2\x80", true, "U+0080"},
      {"\xDF\xBF", true, "U+07FF"},
      {"\xE0\xA0\x80", true, "U+0800"},
      {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
      {"\xEE\x80\x80", true, "U+E000, just above the surrogates"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {"\xF0\x90\x80\x80", true, "U+10000"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"Мой Mac \xF0\x9F\x98\x80", true, "mixed"},
      {"\xC0\x80", false, "overlong NUL"},
      {"\xC1\xBF", false, "overlong U+007F"},
      {"\xE0\x80\x80", false, "overlong three bytes"},
      {"\xE0\x9F\xBF", false, "overlong U+07FF"},
      {"\xF0\x80\x80\x80", false, "overlong four bytes"},
      {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF"},
      {"\xED\xA0\x80", false, "U+D800"},
      {"\xED\xBF\xBF", false, "U+DFFF"},
      {"\xED\xA0\xBD\xED\xB8\x80", false, "a surrogate pair written out"},
      {"\xF4\x90\x80\x80", false, "U+110000"},
      {"\xF5\x80\x80\x80", false, "lead F5"},
      {"\xF8\x88\x80\x80\x80", false, "five-byte form"},
      {"\xFE", false, "FE"},
      {"\xFF", false, "FF"},
      {"\x80", false, "lone continuation"},
      {"a\xBF", false, "lone continuation after ASCII"},
      {"\xC3\xA9\xA9", false, "one continuation too many"},
      {"\xC3", false, "two-byte cut at the end"},
      {"\xE2\x82", false, "three-byte cut at the end"},
      {"\xF0\x9F\x98", false, "four-byte cut at the end"},
      {"\xE2\x82"
       "A",
       false, "cut short by ASCII"},
      {"\xC3"
       "A",
       false, "lead then ASCII"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.why;
  }
}

TEST(Utf8, SequenceAtGivesTheValidLengthOrTheMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::size_t length;
    bool valid;
    char32_t scalar;
  };
  const char32_t bad = utf8::kReplacement;
  // For an invalid start, the length is that of the maximal invalid subpart. E2 82 followed by a
  // new lead stops at 2 bytes. E0 80 and ED A0 stop at 1, because their second byte is outside the
  // range their lead allows. The scalar is kReplacement in every invalid case.
  const Case cases[] = {
      {"A", 0, 1, true, U'A'},
      {"x\xD0\xB6", 1, 2, true, U'\u0436'},
      {"\xE2\x82\xAC", 0, 3, true, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 0, 4, true, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 0, 4, true, U'\U0010FFFF'},
      {"\x80", 0, 1, false, bad},
      {"\xC0\xAF", 0, 1, false, bad},
      {"\xC2", 0, 1, false, bad},
      {"\xE2\x82", 0, 2, false, bad},
      {"\xE2\x82"
       "A",
       0, 2, false, bad},
      {"\xE2\x82\xE2\x82\xAC", 0, 2, false, bad},
      {"\xE0\x80\x80", 0, 1, false, bad},
      {"\xED\xA0\x80", 0, 1, false, bad},
      {"\xF0\x9F\x98", 0, 3, false, bad},
      {"\xF0\x9F"
       "A",
       0, 2, false, bad},
      {"\xF4\x90\x80\x80", 0, 1, false, bad},
      {"\xF5", 0, 1, false, bad},
  };
  for (const auto& c : cases) {
    const utf8::Sequence step = utf8::sequence_at(c.bytes, c.at);
    EXPECT_EQ(step.length, c.length) << hex(c.bytes);
    EXPECT_EQ(step.valid, c.valid) << hex(c.bytes);
    EXPECT_EQ(step.scalar, c.scalar) << hex(c.bytes);
  }
}

// Checks `sequence_at` against the definitions themselves: a text is
// well-formed at a position when it starts with the encoding of some scalar
// value, and the maximal invalid subpart is the longest start of the text that
// is also the start of such an encoding (at least one byte).
TEST(Utf8, SequenceAtAgreesWithTheEncodingOfEveryScalar) {
  // A byte string of up to four bytes as one number: its length, then its bytes.
  const auto key = [](std::string_view bytes) {
    // The length goes in first so that texts differing only by leading zero bytes get different
    // keys. For example, C2 80 becomes 0x02C280 and a single 00 becomes 0x0100.
    std::uint64_t k = bytes.size();
    for (char c : bytes) k = (k << 8) | static_cast<unsigned char>(c);
    return k;
  };
  std::vector<std::uint64_t> starts;  // every encoding and every start of one
  std::vector<std::uint64_t> whole;
  // Surrogates are skipped because they are not scalar values. Every other code point must decode
  // back to itself, using its full encoded length.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char bytes[4];
    const std::size_t n = utf8::encode(cp, bytes);
    const std::string_view text(bytes, n);
    const utf8::Sequence step = utf8::sequence_at(text, 0);
    ASSERT_TRUE(step.valid && step.length == n && step.scalar == cp)
        << std::hex << static_cast<unsigned long>(cp);
    whole.push_back(key(text));
    // Records every prefix length from 1 to n, so starts holds whole encodings as well as each
    // proper beginning of one.
    for (std::size_t k = 1; k <= n; ++k) starts.push_back(key(text.substr(0, k)));
  }
  for (auto* list : {&starts, &whole}) {
    std::sort(list->begin(), list->end());
    // Sorting and removing duplicates lets in() use binary_search; many scalars share the same
    // leading bytes.
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  const auto in = [&](const std::vector<std::uint64_t>& list, std::string_view bytes) {
    return std::binary_search(list.begin(), list.end(), key(bytes));
  };

  const auto check = [&](const std::string& text) {
    std::size_t longest = 0;
    // Extends the prefix while it still begins some encoding. For E2 82 41 it stops at 2, since no
    // encoding begins E2 82 41.
    while (longest < text.size() && in(starts, std::string_view(text).substr(0, longest + 1))) {
      ++longest;
    }
    // The text is valid only when its longest such prefix is a complete encoding. A byte that
    // begins no encoding, such as a lone 80, gives longest 0 and is expected as a one-byte invalid
    // step.
    const bool valid = longest > 0 && in(whole, std::string_view(text).substr(0, longest));
    const utf8::Sequence step = utf8::sequence_at(text, 0);
    ASSERT_EQ(step.valid, valid) << hex(text);
    ASSERT_EQ(step.length, longest == 0 ? 1 : longest) << hex(text);
  };
  // Every text of one or two bytes...
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    // Covers all 256 one-byte texts and all 65536 two-byte texts.
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  // ...and of three and four bytes drawn from the bytes at every boundary.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // The 24 edge bytes sit on either side of each lead and continuation range, giving 24^3 = 13824
  // three-byte texts.
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        std::string text{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check(text);
        if (!in(starts, text)) continue;  // a fourth byte is never read then
        for (unsigned char d : edges) check(text + static_cast<char>(d));
      }
    }
  }
}

TEST(Utf8, EncodeWritesNonScalarsAsTheReplacement) {
  struct Case {
    char32_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, r},
      {0xDFFF, r},
      {0x110000, r},
      {0xFFFFFFFF, r},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    // Appends after "<" to show that append adds to the string rather than replacing it.
    // Surrogates and values past 0x10FFFF come out as U+FFFD.
    utf8::append(out, c.value);
    EXPECT_EQ(out, "<" + c.bytes) << std::hex << static_cast<unsigned long>(c.value);
  }
}

TEST(Utf8, LossyTextReplacesPerMaximalSubpartOrPerByte) {
  struct Case {
    std::string bytes;
    std::string per_subpart;
    std::string per_byte;
  };
  const std::string euro = "\xE2\x82\xAC";
  // per_subpart has one U+FFFD per maximal invalid subpart and per_byte has one per invalid byte,
  // so they differ only for cut sequences: F0 9F 98 is one subpart but three bytes. Overlong,
  // surrogate and out-of-range forms break into one-byte subparts, so both functions give the same
  // output for them.
  const Case cases[] = {
      {"", "", ""},
      {"plain " + euro, "plain " + euro, "plain " + euro},
      {"a\xFF"
       "b",
       "a" + r + "b", "a" + r + "b"},
      {"\x80\xBF", r + r, r + r},  // each lone continuation
      {"\xC3", r, r},              // cut at the end
      {"\xE2\x82", r, r + r},
      {"\xF0\x9F\x98", r, r + r + r},
      {"\xE2\x82"
       "A",
       r + "A", r + r + "A"},                            // cut short by ASCII
      {"\xE2\x82\xE2\x82\xAC", r + euro, r + r + euro},  // cut short by a new lead
      {"\xF0\x9F\xE2\x82\xAC", r + euro, r + r + euro},
      {"\xC0\xAF", r + r, r + r},  // overlong: byte by byte
      {"\xE0\x80\x80", r + r + r, r + r + r},
      {"\xED\xA0\x80", r + r + r, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", times(r, 4), times(r, 4)},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", times(r, 5), times(r, 5)},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {r, r, r},  // an existing U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(utf8::replace_invalid(c.bytes), c.per_subpart);
    EXPECT_EQ(utf8::replace_each_invalid_byte(c.bytes), c.per_byte);
    // Repaired text must itself pass validation.
    EXPECT_TRUE(utf8::is_valid(utf8::replace_invalid(c.bytes)));

    // The same text into a secret buffer, after what it already holds.
    support::SecretText secret("<");
    // The SecretText overload must append the same repaired text after the "<" already held.
    utf8::append_replacing_invalid(secret, c.bytes);
    EXPECT_EQ(secret.view(), "<" + c.per_subpart);
  }
}

TEST(Utf8, CountsAndCutsByCharacter) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t limit;
    std::string first;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 3, "abc"},
      {"abc", 3, 9, "abc"},
      {times("\xD0\xB6", 601), 601, 600, times("\xD0\xB6", 600)},  // characters, not bytes
      {"a" + emoji + "b", 3, 2, "a" + emoji},
      {"a" + emoji + "b", 3, 1, "a"},
      // An invalid subpart counts as the one U+FFFD it would become and is never split.
      {"\xE2\x82"
       "b",
       2, 1, "\xE2\x82"},
      {"a\xFF"
       "b",
       3, 2, "a\xFF"},
      {"\xC0\xAF", 2, 1, "\xC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(utf8::count_scalars(c.text), c.count);
    // Invalid subparts are kept whole. In C0 AF each byte is its own subpart, so a limit of 1
    // keeps only C0.
    EXPECT_EQ(utf8::first_scalars(c.text, c.limit), c.first);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // Every White_Space character, and characters that look blank but are not.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Includes lookalikes such as U+200B, U+2060 and U+FEFF, which must not be trimmed.
  const std::vector<char32_t> not_white = {0x00,   0x08,   0x0E,   0x1F,   0x21,
                                           0x84,   0x86,   0x9F,   0x180E, 0x200B,
                                           0x200C, 0x2060, 0xFEFF, 0x3001, 0xFFFD};
  for (char32_t c : white)
    EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned long>(c);
  for (char32_t c : not_white)
    EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned long>(c);

  struct Case {
    std::string text;
    std::string start_trimmed;
    std::string trimmed;
  };
  std::string all_white;
  // Joins the encodings of every listed white-space character.
  for (char32_t c : white) utf8::append(all_white, c);
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string zero_width = "\xE2\x80\x8B";
  // Trimming stops at an invalid byte. In "a", space, C2, the trailing C2 is the first byte of the
  // no-break space encoding but stands alone, so neither it nor the space before it is removed.
  const Case cases[] = {
      {"", "", ""},
      {all_white, "", ""},
      {"  Мой Mac\t\n", "Мой Mac\t\n", "Мой Mac"},
      {nbsp + "a  b" + ideographic, "a  b" + ideographic, "a  b"},
      {all_white + "x" + all_white, "x" + all_white, "x"},
      {zero_width + " a " + zero_width, zero_width + " a " + zero_width,
       zero_width + " a " + zero_width},
      // Invalid bytes are kept, even the start of a white-space character.
      {" \xFF ", "\xFF ", "\xFF"},
      {"a \xC2", "a \xC2", "a \xC2"},
      {"\xC2 a", "\xC2 a", "\xC2 a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(utf8::trim_start(c.text), c.start_trimmed);
    EXPECT_EQ(utf8::trim(c.text), c.trimmed);
  }
}

}  // namespace
