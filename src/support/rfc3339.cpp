/*
 * Parses RFC 3339 timestamps into `SystemTime` and formats `SystemTime` back as UTC RFC 3339 text.
 * Parsing reads the fixed date and time fields, an optional fraction and a required offset, then
 * checks the calendar date, handles a leap second and converts to seconds since the epoch. It
 * rejects values the 64-bit nanosecond clock cannot hold. Formatting always writes whole seconds
 * with `Z` and drops any fraction.
 */
#include "support/rfc3339.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace support {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // Checking the length before reading makes short text fail instead of reading past its end.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool at(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first 19 characters must match "YYYY-MM-DDTHH:MM:SS" exactly, with a lowercase `t` also
  // accepted as the separator.
  if (!digits(text, 0, 4, year) || !at(text, 4, '-') || !digits(text, 5, 2, month) ||
      !at(text, 7, '-') || !digits(text, 8, 2, day) || !(at(text, 10, 'T') || at(text, 10, 't')) ||
      !digits(text, 11, 2, hour) || !at(text, 13, ':') || !digits(text, 14, 2, minute) ||
      !at(text, 16, ':') || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;

  // Fraction: one digit or more; digits past nanoseconds are dropped.
  std::int64_t fraction_ns = 0;
  if (at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits
    // `scale` reaches 0, so any further digits are consumed but add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  // Offset, in seconds east of UTC.
  int offset = 0;
  if (at(text, pos, 'Z') || at(text, pos, 'z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int offset_hour = 0, offset_minute = 0;
    // The offset needs a colon, so "+0530" is refused. Hours above 23 and minutes above 59 are
    // also refused.
    if (!digits(text, pos + 1, 2, offset_hour) || !at(text, pos + 3, ':') ||
        !digits(text, pos + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -19800, and subtracting it adds 5.5 hours to reach UTC.
    offset = sign * (offset_hour * 3600 + offset_minute * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // `date.ok()` rejects dates such as February 30. Second 60 passes here and is checked below.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t local_seconds = hour * 3600 + minute * 60 + std::min(second, 59);
  if (second == 60) {
    // A leap second only ever ends a UTC day; it counts as the next day's first second.
    const std::int64_t utc_of_day = ((local_seconds - offset) % 86400 + 86400) % 86400;
    if (utc_of_day != 86399) return std::nullopt;
    local_seconds += 1;
  }
  const std::int64_t day_number = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t utc_seconds = day_number * 86400 + local_seconds - offset;

  // The clock counts nanoseconds in 64 bits (years 1677 to 2262).
  constexpr std::int64_t limit =
      std::chrono::duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  // The symmetric bound stays one second inside the clock's range, so adding the fraction in the
  // cast cannot overflow.
  if (utc_seconds > limit || utc_seconds < -limit) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(utc_seconds) +
                                                                     nanoseconds(fraction_ns)));
}

std::string format_rfc3339(SystemTime time) {
  // `floor` rounds toward earlier times, so times before 1970 still give a non-negative time of
  // day for `hh_mm_ss`.
  const auto whole = std::chrono::floor<seconds>(time);
  const auto day = std::chrono::floor<days>(whole);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{whole - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

}  // namespace support
