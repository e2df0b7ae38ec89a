#include "notifications/settings.h"

#include <optional>

#include "core/app.h"
#include "core/blocking.h"
#include "notifications/choice.h"
#include "platform/notification_center.h"

namespace notifications {

Settings notification_settings(const core::App& app) {
  auto home = core::user_home(app);
  const bool on = home ? on_this_computer(*home) : false;
  platform::NotificationCenter* center = &app.notification_center;
  // The common answer needs no hand-off to the blocking pool: the loop asks
  // on every pass, and a hand-off is two thread wake-ups each time.
  std::optional<platform::Permission> permission = center->known_permission();
  if (!permission) {
    permission = core::run_blocking_step(app, [center] {
                   return center->permission();
                 }).value_or(platform::Permission::unavailable);
  }
  return app.notifications.settings(on, *permission);
}

void emit_notification_settings(const core::App& app) {
  core::emit_event(app, "notification-settings", to_json(notification_settings(app)));
}

}  // namespace notifications
