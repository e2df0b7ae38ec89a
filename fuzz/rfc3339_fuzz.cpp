// RFC 3339 time stamps: an accepted text formats to a UTC text that reads
// back to the same instant (to the second, since formatting drops fractions).
#include <chrono>

#include "fuzz_common.h"
#include "support/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = support::parse_rfc3339(fuzz::bytes(data, size));
  if (!parsed) return 0;
  const auto text = support::format_rfc3339(*parsed);
  const auto again = support::parse_rfc3339(text);
  fuzz::check(again.has_value(), "formatted time stamp does not parse");
  const auto whole = std::chrono::floor<std::chrono::seconds>(*parsed);
  fuzz::check(*again == whole, "formatted time stamp names another second");
  fuzz::check(support::format_rfc3339(*again) == text, "formatting is not stable");
  return 0;
}
