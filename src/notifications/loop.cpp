#include "notifications/loop.h"

#include <chrono>
#include <utility>

#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "notifications/credential.h"
#include "notifications/protocol.h"
#include "notifications/settings.h"
#include "platform/notification_center.h"

namespace notifications {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInterrupted = "notification request was interrupted";

// The part of a pass that the gate let through: the service's "enabled", or
// nullopt when there was no credential or no usable claim answer.
std::optional<bool> claim_and_show(const core::App& app) {
  SharedCredential credential = notification_credential(app);
  if (!credential) return std::nullopt;
  auto answer = claim(app, *credential);
  if (!answer) return std::nullopt;
  app.notifications.record_answer(answer->enabled, answer->owner_known);
  const std::string origin = app.state.config.console_origin;
  for (const Incoming& incoming : answer->notifications) {
    auto item = attention(origin, incoming);
    if (!item) continue;
    auto shown = show_attention(app, *item);
    ReportBody body{item->id, std::nullopt};
    if (shown) {
      app.notifications.remember(*item);
    } else {
      body.error = shown.error();
    }
    // The report's outcome changes nothing here (a 401 has already dropped
    // the cached credential); the next item goes on either way.
    (void)report(app, *credential, body);
  }
  return answer->enabled;
}

}  // namespace

support::Duration wait_after(const PassOutcome& pass) {
  if (pass.on_this_computer && pass.permission == platform::Permission::suppressed) return 30s;
  if (!pass.enabled) return 120s;
  return *pass.enabled ? support::Duration(30s) : support::Duration(600s);
}

support::Result<void, std::string> show_attention(const core::App& app, const Attention& item) {
  platform::NotificationCenter* center = &app.notification_center;
  auto shown = core::run_blocking_step(
      app, [center, id = item.id, title = item.title, body = item.body, path = item.path] {
        return center->show(id, title, body, path);
      });
  if (!shown) return support::fail(std::string(kInterrupted));
  return std::move(*shown);
}

PassOutcome poll_notifications(const core::App& app) {
  const Settings before = notification_settings(app);
  PassOutcome pass{before.on_this_computer, before.permission, false};
  if (pass.on_this_computer && pass.permission == platform::Permission::allowed) {
    try {
      pass.enabled = claim_and_show(app);
    } catch (...) {
      pass.enabled = std::nullopt;
    }
  }
  core::emit_event(app, "notification-settings",
                   to_json(app.notifications.settings(pass.on_this_computer, pass.permission)));
  return pass;
}

void notification_loop(core::App app) { run_notification_loop(app, nullptr); }

void run_notification_loop(const core::App& app, const std::atomic<bool>* stop) {
  // A pass that found no notification server waits long; one that starts
  // afterwards (the desktop's own, coming up after this application at
  // login, or one restarted) gets the next pass at once.
  app.notification_center.on_available([state = &app.notifications] { state->wake_loop(); });
  for (;;) {
    PassOutcome pass;
    try {
      pass = poll_notifications(app);
    } catch (...) {
      pass.enabled = std::nullopt;
    }
    app.clock.sleep_for(wait_after(pass), &app.notifications.wake);
    if (stop != nullptr && stop->load()) return;
  }
}

}  // namespace notifications
