#include "legacy/error.h"

#include <cstdio>

#include "runtime/error.h"
#include "support/utf8.h"

namespace legacy {

namespace {

// Characters that would not show, or would join the one before them, in the
// text form: they are written as \u{hex} instead.
bool hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;               // controls
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x483 && c <= 0x489) ||      // combining marks
      (c >= 0x591 && c <= 0x5bd) || (c >= 0x610 && c <= 0x61a) ||      //
      (c >= 0x64b && c <= 0x65f) || (c >= 0x1ab0 && c <= 0x1aff) ||    //
      (c >= 0x1dc0 && c <= 0x1dff) || (c >= 0x20d0 && c <= 0x20ff) ||  //
      (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfe20 && c <= 0xfe2f)) {  //
    return true;
  }
  if (c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||  // format
      (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) {
    return true;
  }
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return true;            // private use
  // The mask catches the last two code points of every plane, e.g. 0x1fffe and 0x1ffff both give
  // 0xfffe.
  if ((c & 0xfffe) == 0xfffe || (c >= 0xfdd0 && c <= 0xfdef)) return true;  // noncharacters
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto step = support::utf8::sequence_at(text, at);
    const char32_t c = step.scalar;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (!step.valid || hidden(c)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.append(text.substr(at, step.length));
        }
    }
    at += step.length;
  }
}

}  // namespace

std::string kind_text(std::error_code code) { return runtime::RuntimeError::io_kind_text(code); }

LegacyError LegacyError::io(std::error_code code) { return io(kind_text(code)); }

LegacyError LegacyError::io_errno(int error_number) {
  return io(std::error_code(error_number, std::generic_category()));
}

std::string text_form(const LegacyError& error) {
  std::string_view name;
  switch (error.kind) {
    // NotFound and Credential carry no text, so they return early without parentheses.
    case LegacyError::Kind::NotFound:
      return "NotFound";
    case LegacyError::Kind::Credential:
      return "Credential";
    case LegacyError::Kind::Invalid:
      name = "Invalid";
      break;
    case LegacyError::Kind::Host:
      name = "Host";
      break;
    case LegacyError::Kind::Io:
      name = "Io";
      break;
  }
  std::string out(name);
  out += "(\"";
  append_escaped(out, error.text);
  out += "\")";
  return out;
}

}  // namespace legacy
