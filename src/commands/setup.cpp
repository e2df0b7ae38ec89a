#include "commands/setup.h"

#include <cstdio>

#include "authorization/callback.h"
#include "authorization/flow.h"
#include "command_poll/command_loop.h"
#include "companion_sync/supervisor.h"
#include "notifications/commands.h"
#include "notifications/loop.h"
#include "platform/launch_at_login.h"
#include "platform/notification_center.h"
#include "platform/shell.h"
#include "schedule/schedule.h"

namespace commands {

std::optional<std::string> run_setup(const core::App& app,
                                     const std::vector<std::string>& start_urls) {
  // The start URL goes to the callback handling unchecked: rejecting a URL
  // that is not a callback is that handling's job.
  if (!start_urls.empty()) {
    authorization::dispatch_callback(app, start_urls.front());
  }
  // The loops run for the life of the process on tasks of their own. The
  // click handler is in place before the first notification can be shown.
  app.tasks->spawn([app_copy = app] { schedule::schedule_loop(app_copy); });
  app.notification_center.install(notifications::make_click_handler(app));
  app.tasks->spawn([app_copy = app] { notifications::notification_loop(app_copy); });
  app.tasks->spawn([app_copy = app] { command_poll::command_loop(app_copy); });

  auto enabled = app.launch_at_login.is_enabled();
  if (enabled && *enabled) {
    // Enabling again keeps the entry pointing at this executable. It is a
    // side step: when it fails the application still starts, and the start
    // at login row shows the entry as it really is.
    auto again = app.launch_at_login.enable();
    if (!again) std::fprintf(stderr, "start at login not refreshed: %s\n", again.error().c_str());
  }
  return std::nullopt;
}

void handle_second_launch(const core::App& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (authorization::parse_callback(arg)) {
      authorization::dispatch_callback(app, arg);
      break;
    }
  }
  core::show_main_window(app);
}

void handle_menu(const core::App& app, std::string_view item_id) {
  if (item_id == "show") {
    core::show_main_window(app);
  } else if (item_id == "sync") {
    // The window learns of the run through "sync-overview"; the answer,
    // a failure included, is dropped here.
    (void)start_sync_with(app, app.supervisor, true);
  } else if (item_id == "quit") {
    app.shell.exit(0);
  }
}

}  // namespace commands
