/*
 * Checks the RFC 3339 parser and formatter against fixed tables. parse_rfc3339 must map each text
 * to a SystemTime, or to nullopt when the text is rejected. format_rfc3339 must write whole-second
 * UTC text that parses back to the same time truncated to the second. The helper at builds each
 * expected instant from epoch seconds plus nanoseconds.
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

// Converts to system_clock's own duration so the expected value has the same type as the parse
// result. For example, at(kDec12, 500000000) is half a second after kDec12.
support::SystemTime at(std::int64_t epoch_seconds, std::int64_t ns = 0) {
  return support::SystemTime(
      duration_cast<system_clock::duration>(seconds(epoch_seconds) + nanoseconds(ns)));
}

TEST(ParseRfc3339, Table) {
  struct Case {
    std::string text;
    std::optional<support::SystemTime> expected;
  };
  const std::int64_t kDec12 = 1797080400;  // 2026-12-12T13:00:00Z
  // The leap-second cases below map 23:59:60Z on 31 December 2016, and the same moment written at
  // -05:00 (18:59:60), to this instant.
  const std::int64_t kNewYear2017 = 1483228800;
  // Offsets are subtracted to reach UTC: 16:00+03:00 gives 13:00Z, and 00:59 on the 13th at +11:59
  // gives 13:00 on the 12th. Digits past the ninth are dropped, not rounded, so .1234567891234
  // gives 123456789 ns. Years 1678 and 2261 parse but 1000 and 9999 do not, so the accepted year
  // range is narrower than four digits allow.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", at(0)},
      {"2026-12-12T13:00:00Z", at(kDec12)},
      {"2026-12-12t13:00:00z", at(kDec12)},
      {"2026-12-12T16:00:00+03:00", at(kDec12)},
      {"2026-12-12T08:30:00-04:30", at(kDec12)},
      {"2026-12-12T13:00:00-00:00", at(kDec12)},
      {"2026-12-13T00:59:00+11:59", at(kDec12)},
      {"2026-12-12T13:00:00.5Z", at(kDec12, 500000000)},
      {"2026-12-12T13:00:00.000000001Z", at(kDec12, 1)},
      {"2026-12-12T13:00:00.1234567891234Z", at(kDec12, 123456789)},
      {"2026-12-12T16:00:00.25+03:00", at(kDec12, 250000000)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2000-02-29T23:59:59Z", at(951868799)},
      {"1678-01-01T00:00:00Z", at(-9214560000)},
      {"2261-12-31T23:59:59Z", at(9214646399)},
      // Leap seconds: only at the end of a UTC day, read as the next second.
      {"2016-12-31T23:59:60Z", at(kNewYear2017)},
      {"2016-12-31T18:59:60-05:00", at(kNewYear2017)},
      {"2016-12-31T23:59:60.5Z", at(kNewYear2017, 500000000)},
      {"2016-12-31T23:59:60+01:00", std::nullopt},
      {"2016-12-31T12:00:60Z", std::nullopt},
      // Calendar and clock ranges.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T23:60:00Z", std::nullopt},
      {"2026-01-01T23:59:61Z", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00+01:60", std::nullopt},
      {"1000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      // Shape.
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00,5Z", std::nullopt},
      {"2026-01-01T00:00:00+0300", std::nullopt},
      {"2026-01-01T00:00:00+03", std::nullopt},
      {"2026-01-01T00:00:00Z ", std::nullopt},
      {" 2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00ZZ", std::nullopt},
      {"+2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+03:00:00", std::nullopt},
      {"２026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags each failure with its input text, since the cases carry no names.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::parse_rfc3339(c.text), c.expected);
  }
}

TEST(FormatRfc3339, WholeSecondsUtc) {
  struct Case {
    support::SystemTime time;
    const char* text;
  };
  // Formatting floors to the second. 999999999 ns past a second still prints that second, and half
  // a second before the epoch prints 23:59:59 of 1969, not 00:00:00 of 1970.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1797080400), "2026-12-12T13:00:00Z"},
      {at(1797080400, 999999999), "2026-12-12T13:00:00Z"},
      {at(-1, 500000000), "1969-12-31T23:59:59Z"},
      {at(951868799), "2000-02-29T23:59:59Z"},
      {at(9214646399), "2261-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::format_rfc3339(c.time), c.text);
    // Compared against floor<seconds> because the printed text has lost the fraction.
    EXPECT_EQ(support::parse_rfc3339(c.text), floor<seconds>(c.time));
  }
}

}  // namespace
