/*
 * Decodes UTF-8 into code points, turning each bad byte into U+FFFD, and encodes code points back
 * into UTF-8.
 */
#include "runtime/utf8.h"

namespace runtime::utf8 {

std::vector<char32_t> decode_lossy(std::string_view s, bool* valid) {
  if (valid != nullptr) *valid = true;
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx start sequences of 0 to 3 continuation bytes. A
    // stray continuation byte or a byte from 0xf8 up gives 4, which marks it invalid.
    std::size_t extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 4;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1fu) : extra == 2 ? (c & 0x0fu) : (c & 0x07u);
    // The sequence must fit entirely within `s`.
    bool ok = extra < 4 && i + extra < s.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which is below 0x80, so it is overlong.
    if (ok && (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      if (valid != nullptr) *valid = false;
      out.push_back(U'\uFFFD');
      // Only one byte is consumed, so the following bytes are examined again as possible starts.
      // For example, E2 41 gives U+FFFD and then 'A'.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// The form is chosen by range. For example, U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace runtime::utf8
