// Unicode helpers for user-entered and system-provided names. Texts are
// UTF-8; "white space" is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace authorization::text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `utf8` without leading and trailing Unicode white space. Requires valid UTF-8.
std::string_view trim(std::string_view utf8);

// The number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view utf8);

}  // namespace authorization::text
