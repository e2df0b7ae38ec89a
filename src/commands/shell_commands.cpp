/*
 * Holds the bodies of the two shell commands. One opens a fixed set of console pages in the system
 * browser, and the other switches start at login and reports the state read back afterwards. Each
 * failure becomes one of the module's CommandFailure values.
 */
#include "commands/shell_commands.h"

#include <array>
#include <string_view>

#include "core/state.h"
#include "platform/launch_at_login.h"
#include "platform/url_opener.h"

namespace commands {

support::Result<void, core::CommandFailure> open_console_page(const core::App& app,
                                                              const std::string& page) {
  // The match is exact and case-sensitive: "/work" passes, while "/work/" or "/Work" fails with
  // page_unknown before any URL is built.
  static constexpr std::array<std::string_view, 5> kPages = {"/work", "/start", "/memory",
                                                             "/clients", "/projects"};
  bool known = false;
  for (auto candidate : kPages) known = known || candidate == page;
  if (!known) return support::fail(failures::kPageUnknown);
  const std::string url = app.state.config.console_origin + page;
  if (!app.url_opener.open(url)) {
    return support::fail(failures::kBrowserUnavailable);
  }
  return {};
}

support::Result<bool, core::CommandFailure> set_launch_at_login(const core::App& app,
                                                                bool enabled) {
  auto changed = enabled ? app.launch_at_login.enable() : app.launch_at_login.disable();
  if (!changed) return support::fail(failures::kAutostartUnavailable);
  // The answer is the state as it now is, which may differ from the request.
  auto now = app.launch_at_login.is_enabled();
  // A switch that worked but cannot be read back still answers a failure, not the requested value.
  if (!now) return support::fail(core::failures::kLocalStateUnavailable);
  return *now;
}

}  // namespace commands
