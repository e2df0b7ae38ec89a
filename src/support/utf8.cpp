/*
 * Decodes UTF-8 one sequence at a time with sequence_at, which every other function here uses to
 * step. Validation, counting, cutting and trimming therefore all agree on where a sequence or an
 * invalid run begins and ends. An invalid run covers the lead byte and the continuation bytes
 * accepted before the first bad one, and reads as the replacement scalar. encode goes the other
 * way, writing one to four bytes.
 */
#include "support/utf8.h"

namespace support::utf8 {

Sequence sequence_at(std::string_view bytes, std::size_t at) {
  // The caller must keep at below bytes.size(); the index is not checked here.
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true, lead};
  // The allowed range of the first continuation byte is what rules out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t scalar = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    scalar = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    scalar = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    scalar = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, kReplacement};  // a continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t k = 1; k <= continuation; ++k) {
    // On failure the returned length counts only the bytes already accepted, so the next step
    // starts at the truncated end or at the offending byte. For E2 82 41, two bytes are skipped
    // and 41 is read next as 'A'.
    if (at + k >= bytes.size()) return {k, false, kReplacement};
    const auto next = static_cast<unsigned char>(bytes[at + k]);
    if (next < low || next > high) return {k, false, kReplacement};
    // Each continuation adds six bits: E2 82 AC gives 2, then (2 << 6) | 2 = 130, then (130 << 6)
    // | 0x2C = 0x20AC.
    scalar = (scalar << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true, scalar};
}

bool is_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence step = sequence_at(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::size_t encode(char32_t scalar, char (&bytes)[4]) {
  // Surrogates and values beyond U+10FFFF cannot be encoded, so they become the replacement
  // scalar.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacement;
  if (scalar < 0x80) {
    bytes[0] = static_cast<char>(scalar);
    return 1;
  }
  if (scalar < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (scalar >> 6));
    bytes[1] = static_cast<char>(0x80 | (scalar & 0x3F));
    return 2;
  }
  if (scalar < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (scalar >> 12));
    bytes[1] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (scalar & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (scalar >> 18));
  bytes[1] = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (scalar & 0x3F));
  return 4;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_replacing_invalid(out, bytes);
  return out;
}

std::string replace_each_invalid_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence step = sequence_at(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
      at += step.length;
    } else {
      out.append(kReplacementText);
      // Only one byte is skipped, so each byte of a bad run gets its own replacement: E2 82 41
      // gives two replacements and then 'A'.
      ++at;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += sequence_at(text, at).length) ++count;
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  // Cuts only at a sequence boundary, never inside one; a limit of 0 gives an empty view.
  for (std::size_t count = 0; count < limit && end < text.size(); ++count) {
    end += sequence_at(text, end).length;
  }
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence step = sequence_at(text, begin);
    if (!is_white_space(step.scalar)) break;  // an invalid step reads as U+FFFD
    begin += step.length;
  }
  return text.substr(begin);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Forwards, so that the end is found by the same steps as the start: going
  // back over continuation bytes would misread invalid text.
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Sequence step = sequence_at(text, at);
    at += step.length;
    // end stays just past the last non-space sequence; a text made only of spaces leaves it at 0.
    if (!is_white_space(step.scalar)) end = at;
  }
  return text.substr(0, end);
}

}  // namespace support::utf8
