/*
 * Thin helpers over the application handle: the shell's home lookup turned into a command result,
 * and window and event calls forwarded to the shell.
 */
#include "core/app.h"

#include "platform/shell.h"

namespace core {

support::Result<std::filesystem::path, CommandFailure> user_home(const App& app) {
  const std::optional<std::filesystem::path> home = app.home();
  // An empty path counts as no home, so no state path is ever built relative to the working
  // folder.
  if (!home || home->empty()) return support::fail(failures::kLocalStateUnavailable);
  return *home;
}

void show_main_window(const App& app) { app.shell.show_main_window(); }

void emit_event(const App& app, std::string_view event, const support::OrderedJson& payload) {
  app.shell.emit(event, support::write_compact(payload));
}

}  // namespace core
