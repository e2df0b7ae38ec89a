// The answers of the notification endpoint: claim, set and report. Whatever
// a claim answer yields must become items that open only console pages of
// the configured origin, with a bounded body in valid UTF-8.
#include <string>

#include "fuzz_common.h"
#include "notifications/protocol.h"
#include "support/json.h"

namespace {

constexpr std::string_view kOrigin = "https://console.example.test";

std::size_t scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::bytes(data, size);
  (void)notifications::parse_set(body);
  (void)notifications::parse_any(body);
  const auto claim = notifications::parse_claim(body);
  if (!claim) return 0;
  for (const auto& item : claim->notifications) {
    const auto shown = notifications::attention(kOrigin, item);
    if (!shown) continue;
    fuzz::check(shown->id.size() == 9 + 32 && shown->id.rfind("outbound-", 0) == 0,
                "shown item with a bad id");
    fuzz::check(shown->url == std::string(kOrigin) + shown->path, "item opens another page");
    fuzz::check(notifications::console_url(kOrigin, shown->path).has_value(),
                "item keeps a path the console check refuses");
    fuzz::check(scalar_values(shown->body) <= notifications::kBodyLimit, "body over its limit");
    fuzz::check(!shown->title.empty(), "item without a title");
    const auto written = support::write_compact(notifications::to_json(*shown));
    fuzz::check(support::parse_strict(written).has_value(), "shown item writes bad JSON");
  }
  return 0;
}
