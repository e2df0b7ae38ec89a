// RFC 3339 time stamps. Parsing accepts any offset ("Z", "z", "+03:00") and
// any number of fractional digits; formatting always writes UTC with whole
// seconds and "Z" (2026-12-12T13:00:00Z).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using SystemTime = std::chrono::system_clock::time_point;

// nullopt for anything that is not a full RFC 3339 date-time
// (YYYY-MM-DDTHH:MM:SS, optional fraction, then "Z" or "+HH:MM"/"-HH:MM";
// "t" and "z" may be lower case), for out-of-range fields (month 13,
// 24:00:00, February 30) and for instants the clock cannot hold (before 1678
// or after 2261). Second 60 is accepted only as the last second of a UTC day
// (after the offset is applied) and counts as the first second of the next.
// Never throws.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// UTC, whole seconds (fractions are truncated), "Z".
std::string format_rfc3339(SystemTime time);

}  // namespace support
