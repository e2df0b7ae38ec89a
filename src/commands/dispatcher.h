// The command dispatcher: the only way the page reaches the native side.
// The shell has already checked origin, window and permission grant before
// it calls `dispatch`.
#pragma once

#include <functional>
#include <string>

#include "core/app.h"
#include "support/json.h"

namespace commands {

// One answer to the page. `ok` true: `json` is the success value (compact
// JSON, "null" for none). `ok` false: `json` is the error value, either a
// CommandFailure object {"code","message"} or, for the shell's own argument
// errors, a JSON string.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

using Resolver = std::function<void(CommandAnswer)>;

// Dispatches one invocation. Answers false, without calling `resolve`, when
// the name is not one of the commands (compared byte for byte); the shell
// then answers with its own "command not found" error. Main-thread commands
// resolve before this returns; asynchronous ones are handed to app.tasks and
// resolve later, from that task's thread.
bool dispatch(const core::App& app, const std::string& command, const support::Json& arguments,
              Resolver resolve);

// Whether `command` is a command of the table (exact match).
bool is_known_command(const std::string& command);

}  // namespace commands
