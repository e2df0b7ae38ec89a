// UTF-8 for every text that comes from outside: files, environment
// variables, child processes, service answers and user input.
//
// "Well-formed" means the shortest form only, no encoded surrogates
// (U+D800..U+DFFF) and nothing above U+10FFFF. A "maximal invalid subpart"
// is the longest run of bytes at a position that starts a well-formed
// sequence without finishing it, or else the single bad byte there: a cut-off
// "\xE2\x82" is one subpart, an overlong "\xC0\xAF" is two.
//
// Everything here is a pure function: safe from any thread, never blocks,
// never fails, never throws other than through the allocator of its output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// One step through a byte text: either a well-formed sequence or one maximal
// invalid subpart.
struct Sequence {
  std::size_t length = 0;  // in bytes; at least 1
  bool valid = false;
  char32_t scalar = kReplacement;  // the decoded value when valid, else U+FFFD
};

// The sequence that starts at byte `at`. Requires at < bytes.size().
Sequence sequence_at(std::string_view bytes, std::size_t at);

// Whether `bytes` is well-formed UTF-8 throughout (the empty text is).
bool is_valid(std::string_view bytes);

// Writes `scalar` as UTF-8 into `bytes` and answers the length (1 to 4). A
// value that is not a Unicode scalar value is written as U+FFFD.
std::size_t encode(char32_t scalar, char (&bytes)[4]);

// Appends `scalar` as UTF-8 (as `encode`). `Text` is anything with
// append(std::string_view): std::string, or SecretText for secrets.
template <class Text>
void append(Text& out, char32_t scalar) {
  char bytes[4];
  out.append(std::string_view(bytes, encode(scalar, bytes)));
}

// Appends `bytes` with each maximal invalid subpart replaced by one U+FFFD;
// well-formed sequences are copied as they are. `Text` as for `append`, so a
// secret never passes through a plain string.
template <class Text>
void append_replacing_invalid(Text& out, std::string_view bytes) {
  std::size_t kept = 0;  // start of the well-formed run not yet copied
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Sequence step = sequence_at(bytes, at);
    if (!step.valid) {
      out.append(bytes.substr(kept, at - kept));
      out.append(kReplacementText);
      kept = at + step.length;
    }
    at += step.length;
  }
  out.append(bytes.substr(kept));
}

// `bytes` as text, each maximal invalid subpart replaced by one U+FFFD.
std::string replace_invalid(std::string_view bytes);

// `bytes` as text, each byte that is not part of a well-formed sequence
// replaced by its own U+FFFD: "\xE2\x82" gives two replacements, not one.
// The two rules differ in how many characters a broken text counts, so a
// reader keeps the one its texts have always been cut by; this one is the
// runtime probe's. New readers use `replace_invalid`.
std::string replace_each_invalid_byte(std::string_view bytes);

// The number of characters: well-formed sequences, each maximal invalid
// subpart counting as one (what `replace_invalid` would show).
std::size_t count_scalars(std::string_view text);

// The start of `text` holding its first `limit` characters (counted as by
// `count_scalars`); all of it when it has no more. Never splits a sequence.
std::string_view first_scalars(std::string_view text, std::size_t limit);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading (and, for `trim`, trailing) Unicode white space.
// Invalid bytes are never white space.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace support::utf8
