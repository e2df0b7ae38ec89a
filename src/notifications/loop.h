// The notification loop: the long-lived task that claims the service's
// attention items for this computer, shows each as a desktop notification,
// remembers and reports what was shown, sends the settings to the page after
// every pass, and sleeps until woken or its wait has passed. It never ends
// and never reports an error: a failure only changes the wait.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "notifications/state.h"
#include "support/result.h"
#include "support/tasks.h"

namespace core {
struct App;
}

namespace notifications {

// What one pass saw: the local choice and the permission it read at its
// start, and the service's "enabled" (false also when the pass was gated
// off; nullopt when it had no credential or the claim failed).
struct PassOutcome {
  bool on_this_computer = false;
  platform::Permission permission = platform::Permission::unavailable;
  std::optional<bool> enabled;

  friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

// The wait before the next pass: 30 s while the choice is on and the desktop
// holds notifications back for a while; else 120 s after no answer, 30 s
// while the service has notifications on, 600 s while they are off here or
// at the service.
support::Duration wait_after(const PassOutcome& pass);

// Shows one item through app.notification_center on the blocking pool.
// Success, or the error text to report.
support::Result<void, std::string> show_attention(const core::App& app, const Attention& item);

// One pass, the event at its end included. Blocks for its requests and shows:
// run it on a task.
PassOutcome poll_notifications(const core::App& app);

// Passes for the life of the process, the first at once, each followed by its
// wait on app.clock, cut short by app.notifications.wake, which the
// notification centre also gives when a notification server appears. Run it
// as its own task; it never returns.
void notification_loop(core::App app);

// The same loop, ending after the wait in which `*stop` became true. A null
// `stop` never ends.
void run_notification_loop(const core::App& app, const std::atomic<bool>* stop);

}  // namespace notifications
