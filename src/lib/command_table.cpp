/*
 * Builds, once, the table of the two shell commands: each entry holds a name, a flag, an argument
 * spec and a body that turns the shell function's result into JSON or a CommandFailure.
 * `find_command` looks entries up by exact name.
 */
#include "lib/command_table.h"

#include <vector>

#include "lib/shell_commands.h"

namespace corvane {
namespace {

using support::Json;
using support::OrderedJson;
using Answer = support::Result<OrderedJson, CommandFailure>;

// Adapts a body that answers nothing (null on success).
template <class R>
Answer null_on_success(const R& result) {
  // A failure passes through unchanged; success becomes JSON null.
  if (!result) return support::fail(result.error());
  return OrderedJson(nullptr);
}

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  table.push_back({"open_console_page", false, ArgumentSpec{"page", ArgType::Text},
                   [](const App& app, const Json& page) -> Answer {
                     return null_on_success(open_console_page(app, page.get<std::string>()));
                   }});
  table.push_back({"set_launch_at_login", false, ArgumentSpec{"enabled", ArgType::Boolean},
                   [](const App& app, const Json& enabled) -> Answer {
                     // Answers the state now in effect, as a JSON boolean, not the requested
                     // value.
                     auto now = set_launch_at_login(app, enabled.get<bool>());
                     if (!now) return support::fail(now.error());
                     return OrderedJson(*now);
                   }});
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // A function-local static is built on first call, and C++ makes that initialisation thread-safe.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // Linear scan; unknown names give nullptr.
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace corvane
