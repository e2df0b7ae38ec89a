// The callback URL: whatever is accepted carries 43-character URL-safe
// tokens only, and parsing is a pure function of the text.
#include <variant>

#include "authorization/callback.h"
#include "fuzz_common.h"

namespace {

bool token(const std::string& text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes(data, size);
  const auto callback = authorization::parse_callback(text);
  fuzz::check(callback == authorization::parse_callback(text), "parsing is not repeatable");
  if (!callback) return 0;
  if (const auto* code = std::get_if<authorization::CallbackCode>(&*callback)) {
    fuzz::check(token(code->state) && token(code->code), "accepted callback holds a bad token");
  } else {
    fuzz::check(token(std::get<authorization::CallbackDenied>(*callback).state),
                "accepted denial holds a bad state");
  }
  return 0;
}
