// The notification settings as the page sees them, and the credential with
// which this subsystem (and the server-command long poll) talks to the
// service.
#pragma once

#include "notifications/state.h"

namespace core {
struct App;
}

namespace notifications {

// The local choice (false without a home folder) and the permission (asked
// afresh on the caller's thread; unavailable when that fails), completed
// with app.notifications. Never fails. Blocks for up to the permission
// query's 5 seconds: call it from a task, never the main thread.
Settings notification_settings(const core::App& app);

// The same, sent to the page as "notification-settings"; a failed emission
// is ignored. Same thread rules.
void emit_notification_settings(const core::App& app);

}  // namespace notifications
