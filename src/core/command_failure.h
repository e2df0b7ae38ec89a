// The one error record every command answers with: a snake_case code and a
// fixed Russian sentence, both texts fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace core {

struct CommandFailure {
  std::string_view code;
  std::string_view message;

  // {"code":...,"message":...}, exactly these two keys in this order.
  std::string to_json() const;
  // CommandFailure { code: "...", message: "..." } — only for the fatal
  // start-up report.
  std::string debug_form() const;

  friend bool operator==(const CommandFailure& a, const CommandFailure& b) {
    return a.code == b.code && a.message == b.message;
  }
};

}  // namespace core
