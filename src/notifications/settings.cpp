#include "notifications/settings.h"

#include "core/app.h"
#include "notifications/choice.h"
#include "platform/notification_center.h"

namespace notifications {

Settings notification_settings(const core::App& app) {
  auto home = core::user_home(app);
  const bool on = home ? on_this_computer(*home) : false;
  // Asked afresh each time, so a server that stopped answering reads as
  // unavailable before the loop claims anything for it. Every caller is a
  // task already, and the question is bounded by the centre's own time
  // limit: it runs here rather than on a thread of its own, which would
  // only add two thread wake-ups to every pass of the loop.
  platform::Permission permission = platform::Permission::unavailable;
  try {
    permission = app.notification_center.permission();
  } catch (...) {
    // No answer: unavailable.
  }
  return app.notifications.settings(on, permission);
}

void emit_notification_settings(const core::App& app) {
  core::emit_event(app, "notification-settings", to_json(notification_settings(app)));
}

}  // namespace notifications
