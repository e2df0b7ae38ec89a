/*
 * Checks, trims and counts UTF-8 text. is_valid_utf8 is the gate, because trim and scalar_count
 * rely on next_scalar and previous_start, which assume well-formed input and check no bounds or
 * continuation bytes, so callers validate first.
 */
#include "authorization/text.h"

#include <cstdint>

namespace authorization::text {
namespace {

// Decodes the scalar starting at `pos` of valid UTF-8 and advances `pos`.
std::uint32_t next_scalar(std::string_view s, std::size_t& pos) {
  // Goes through unsigned char so that bytes 0x80 and above do not sign-extend into huge values
  // before masking.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  std::uint32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
    std::uint32_t cp = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (lead < 0xF0) {
    std::uint32_t cp = ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  std::uint32_t cp = ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
                     ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

// The start of the scalar that ends at `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // low and high bound only the first continuation byte. That single check is how overlongs (E0,
    // F0), surrogates (ED) and values past U+10FFFF (F4) are refused; for example ED A0 80 fails
    // because A0 exceeds 0x9F.
    int need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead == 0xE0) {
      need = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      need = 2;
    } else if (lead == 0xED) {
      need = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      need = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      need = 3;
    } else if (lead == 0xF4) {
      need = 3, high = 0x8F;
    } else {
      // Covers a stray continuation byte, the overlong two-byte leads C0 and C1, and F5 and above.
      return false;
    }
    for (int k = 0; k < need; ++k) {
      std::size_t j = i + 1 + static_cast<std::size_t>(k);
      unsigned char lo = k == 0 ? low : 0x80;
      unsigned char hi = k == 0 ? high : 0xBF;
      // j >= n refuses a sequence cut off at the end of the text.
      if (j >= n || at(j) < lo || at(j) > hi) return false;
    }
    i += 1 + static_cast<std::size_t>(need);
  }
  return true;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  // Stops at begin, so text made only of white space comes out empty instead of being scanned
  // again from the right.
  while (end > begin) {
    std::size_t start = previous_start(utf8, end);
    // Decodes from a copy because next_scalar advances its argument, while end must move to the
    // scalar's start.
    std::size_t probe = start;
    if (!is_white_space(next_scalar(utf8, probe))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    // Counts lead bytes, since each scalar has exactly one byte not of the form 10xxxxxx; "aé" (61
    // C3 A9) counts 2.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace authorization::text
