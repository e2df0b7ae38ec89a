/*
 * Writes a JSON string literal one byte at a time straight into secret text, so the escaped form
 * of a token never passes through an ordinary string.
 */
#include "authorization/secret_json.h"

namespace authorization {

void append_json_string(support::SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
          out.append(std::string_view(escaped, sizeof escaped));
        } else {
          out.append(c);
        }
      }
    }
  }
  out.append('"');
}

}  // namespace authorization
