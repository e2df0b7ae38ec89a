// The table of the page's commands: name, where the body runs, its one data
// argument and the body. Bodies are thin adapters over the modules' own
// functions; each answers a JSON value or a CommandFailure.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/command_failure.h"
#include "support/json.h"
#include "support/result.h"

namespace commands {

enum class ArgType { Text, Boolean, Object };

struct ArgumentSpec {
  std::string_view key;
  ArgType type;
  // Replaces the type check for an argument with its own reading rules.
  bool (*accepts)(const support::Json&) = nullptr;
  // Named in the argument error ("a boolean"); defaults to the type's name.
  std::string_view expected = {};
};

using CommandBody = std::function<support::Result<support::OrderedJson, core::CommandFailure>(
    const core::App&, const support::Json&)>;

struct CommandSpec {
  std::string_view name;
  // true: the body runs as a task and answers later; false: on the main
  // thread, inside the dispatcher.
  bool async = false;
  std::optional<ArgumentSpec> argument;
  CommandBody body;
};

// The entry with exactly this name (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Every command of the table, in table order.
const std::vector<CommandSpec>& command_table();

}  // namespace commands
