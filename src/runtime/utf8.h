// UTF-8 checks for texts that reach files and diagnostics. Internal to the
// runtime module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime::utf8 {

// Decodes `s` into code points; each byte that does not start a valid,
// shortest-form sequence becomes U+FFFD. `valid` is cleared when that happens.
std::vector<char32_t> decode_lossy(std::string_view s, bool* valid = nullptr);

inline bool is_valid(std::string_view s) {
  bool valid = true;
  decode_lossy(s, &valid);
  return valid;
}

void append(std::string& out, char32_t cp);

}  // namespace runtime::utf8
