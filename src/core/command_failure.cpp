#include "core/command_failure.h"

#include "support/json.h"

namespace core {

std::string CommandFailure::to_json() const {
  support::OrderedJson value = support::OrderedJson::object();
  value["code"] = std::string(code);
  value["message"] = std::string(message);
  return support::write_compact(value);
}

std::string CommandFailure::debug_form() const {
  // Debug structure notation: texts quoted and escaped like JSON strings.
  auto quoted = [](std::string_view text) {
    return support::write_compact(support::OrderedJson(std::string(text)));
  };
  return "CommandFailure { code: " + quoted(code) + ", message: " + quoted(message) + " }";
}

}  // namespace core
