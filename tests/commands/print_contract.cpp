// Prints the page's command contract, the module
// web/src/bridge/contract.generated.ts, from the native command table: every
// command in table order with its one data argument's key and type, or null
// when it takes none. `make contract` writes it; the command_contract test
// compares it with the committed file.
#include <iostream>
#include <string_view>

#include "commands/command_table.h"

namespace {

std::string_view contract_type(commands::ArgType type) {
  switch (type) {
    case commands::ArgType::Text:
      return "text";
    case commands::ArgType::Boolean:
      return "boolean";
    case commands::ArgType::Object:
      return "object";
  }
  return "object";
}

}  // namespace

int main() {
  std::cout << "// Generated from the native command table by `make contract`; a test checks it. "
               "Do not edit.\n"
               "export const COMMANDS = {\n";
  for (const auto& spec : commands::command_table()) {
    std::cout << "  " << spec.name << ": ";
    if (spec.argument) {
      std::cout << "{ key: \"" << spec.argument->key << "\", type: \""
                << contract_type(spec.argument->type) << "\" }";
    } else {
      std::cout << "null";
    }
    std::cout << ",\n";
  }
  std::cout << "} as const;\n"
               "export type CommandName = keyof typeof COMMANDS;\n";
  return std::cout.good() ? 0 : 1;
}
