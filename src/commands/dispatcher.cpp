/*
 * Turns one page invocation into one CommandAnswer. dispatch looks the command up by name and, for
 * a known command, either runs invoke at once on the calling thread or hands it to app.tasks with
 * copies of the arguments and the resolver. invoke checks the single data argument before the body
 * runs: it uses the spec's own accepts function when there is one, else the declared ArgType. A
 * missing or mistyped argument becomes a JSON-string error, a body's success becomes compact JSON,
 * and its CommandFailure goes out through to_json.
 */
#include "commands/dispatcher.h"

#include <array>
#include <optional>
#include <string_view>

#include "commands/command_table.h"

namespace commands {
namespace {

// Supplies the "expected …" wording when the spec names none; the final return is reached only for
// a value outside the three enumerators.
const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "a string";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Object:
      return "an object";
  }
  return "a value";
}

// Used only when the spec has no accepts function; an out-of-range enum value accepts nothing.
bool has_type(const support::Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::Boolean:
      return value.is_boolean();
    case ArgType::Object:
      return value.is_object();
  }
  return false;
}

// The shell's own argument error: a JSON string naming the key and the command.
CommandAnswer argument_error(const CommandSpec& spec, std::string_view problem) {
  // Example: key "page", command "open", problem "expected a string" gives invalid args `page` for
  // command `open`: expected a string, written out as a compact JSON string.
  std::string text = "invalid args `" + std::string(spec.argument->key) + "` for command `" +
                     std::string(spec.name) + "`: " + std::string(problem);
  return {false, support::write_compact(support::OrderedJson(text))};
}

// Extracts the data argument (if the command has one) and runs the body.
CommandAnswer invoke(const core::App& app, const CommandSpec& spec,
                     const support::Json& arguments) {
  const support::Json* argument = nullptr;
  if (spec.argument) {
    const auto& key = spec.argument->key;
    // A non-object arguments value counts as a missing key, so null or an array gets the same
    // error as an object without the key.
    if (!arguments.is_object() || !arguments.contains(key)) {
      return argument_error(
          spec, "command " + std::string(spec.name) + " missing required key " + std::string(key));
    }
    argument = &arguments.at(std::string(key));
    const bool accepted = spec.argument->accepts != nullptr
                              ? spec.argument->accepts(*argument)
                              : has_type(*argument, spec.argument->type);
    if (!accepted) {
      const std::string expected = spec.argument->expected.empty()
                                       ? std::string(type_name(spec.argument->type))
                                       : std::string(spec.argument->expected);
      return argument_error(spec, "expected " + expected);
    }
  }
  // A command without an argument gets a JSON null; the function-local static keeps that reference
  // valid for the whole body call.
  static const support::Json kNull;
  auto result = spec.body(app, argument != nullptr ? *argument : kNull);
  if (!result) return {false, result.error().to_json()};
  return {true, support::write_compact(*result)};
}

}  // namespace

bool is_known_command(const std::string& command) { return find_command(command) != nullptr; }

bool dispatch(const core::App& app, const std::string& command, const support::Json& arguments,
              Resolver resolve) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) return false;
  if (!spec->async) {
    resolve(invoke(app, *spec, arguments));
    return true;
  }
  // arguments is copied and resolve moved into the task, so the task owns them after dispatch
  // returns.
  app.tasks->spawn([&app, spec, arguments, resolve = std::move(resolve)] {
    resolve(invoke(app, *spec, arguments));
  });
  return true;
}

}  // namespace commands
