#include "notifications/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/blocking.h"
#include "core/state.h"
#include "notifications/choice.h"
#include "notifications/credential.h"
#include "notifications/failures.h"
#include "notifications/protocol.h"
#include "notifications/settings.h"
#include "platform/url_opener.h"
#include "support/process.h"

namespace notifications {

namespace fs = std::filesystem;
using core::CommandFailure;

Settings get_notification_settings(const core::App& app) { return notification_settings(app); }

support::Result<Settings, CommandFailure> set_notifications_on_this_computer(const core::App& app,
                                                                             bool enabled) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());

  if (enabled) {
    platform::NotificationCenter* center = &app.notification_center;
    const platform::Permission permission = core::run_blocking_step(app, [center] {
                                              return center->request_permission();
                                            }).value_or(platform::Permission::unavailable);
    if (permission != platform::Permission::allowed &&
        permission != platform::Permission::suppressed) {
      // The choice stays on: once the user allows notifications, the next
      // pass of the loop claims items without being asked again.
      if (!store_on_this_computer(*home, true)) return support::fail(failures::kUnavailable);
      emit_notification_settings(app);
      return support::fail(permission == platform::Permission::unavailable
                               ? failures::kNoNotificationService
                               : failures::kNotPermitted);
    }
    SharedCredential credential = notification_credential(app);
    if (!credential) return support::fail(failures::kAuthorizationUnavailable);
    auto answer = set_enabled(app, *credential);
    credential.reset();
    if (!answer) {
      if (answer.error().status == 409) {
        app.notifications.record_answer(false, false);
        return support::fail(failures::kOwnerRequired);
      }
      return support::fail(failures::kUnavailable);
    }
    app.notifications.record_answer(answer->enabled, true);
  }

  if (!store_on_this_computer(*home, enabled)) return support::fail(failures::kUnavailable);
  app.notifications.wake_loop();
  Settings settings = notification_settings(app);
  core::emit_event(app, "notification-settings", to_json(settings));
  return settings;
}

support::Result<void, CommandFailure> open_shown_attention(const core::App& app,
                                                           std::string_view id,
                                                           const std::optional<std::string>& path) {
  const std::string& origin = app.state.config.console_origin;
  std::optional<std::string> url = app.notifications.recent_url(id);
  if (!url && path) url = console_url(origin, *path);
  if (!url) return support::fail(failures::kAuthorizationUnavailable);
  if (!app.url_opener.open(*url)) {
    return support::fail(failures::kBrowserUnavailable);
  }
  app.notifications.forget(id);
  // The page drops the opened item when the settings arrive; the caller (a
  // command on the main thread, or a click) does not wait for the
  // permission query.
  app.tasks->spawn([app_copy = app] { emit_notification_settings(app_copy); });
  return {};
}

support::Result<void, CommandFailure> open_attention(const core::App& app, std::string_view id) {
  return open_shown_attention(app, id, std::nullopt);
}

std::shared_ptr<const platform::ClickHandler> make_click_handler(core::App app) {
  return std::make_shared<const platform::ClickHandler>(
      [app = std::move(app)](const std::string& identifier,
                             const std::optional<std::string>& target) {
        try {
          (void)open_shown_attention(app, identifier, target);
        } catch (...) {
          // A click that cannot be opened has no visible effect.
        }
      });
}

namespace {

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    // Only absolute entries: a relative one would depend on the working folder.
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// A desktop's notification settings: the programs that may show them, in the
// order tried, and the arguments that open the notification page.
struct DesktopPanel {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::vector<std::string_view> programs;
  std::vector<std::string> args;
};

const std::vector<DesktopPanel>& desktop_panels() {
  static const std::vector<DesktopPanel> panels = {
      {"GNOME", {"gnome-control-center"}, {"notifications"}},
      // Plasma 6 names its settings program without a version, Plasma 5 with one.
      {"KDE", {"systemsettings", "systemsettings5"}, {"kcm_notifications"}},
      // Debian's Cinnamon session calls itself "X-Cinnamon".
      {"X-Cinnamon", {"cinnamon-settings"}, {"notifications"}},
      {"Cinnamon", {"cinnamon-settings"}, {"notifications"}},
      // The notification daemons of these desktops bring their own settings.
      {"XFCE", {"xfce4-notifyd-config"}, {}},
      {"MATE", {"mate-notification-properties"}, {}},
      {"LXQt", {"lxqt-config-notificationd"}, {}},
  };
  return panels;
}

}  // namespace

std::optional<SettingsPanel> settings_panel(std::string_view desktops,
                                            std::string_view search_path) {
  while (true) {
    const auto colon = desktops.find(':');
    const std::string_view desktop = desktops.substr(0, colon);
    for (const DesktopPanel& panel : desktop_panels()) {
      if (panel.desktop != desktop) continue;
      for (std::string_view name : panel.programs) {
        if (auto program = find_program(name, search_path)) {
          return SettingsPanel{*program, panel.args};
        }
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    desktops.remove_prefix(colon + 1);
  }
}

support::Result<void, CommandFailure> open_notification_settings(const core::App& app) {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  const char* search_path = std::getenv("PATH");
  const auto panel = settings_panel(desktops ? desktops : "", search_path ? search_path : "");
  if (!panel) return support::fail(failures::kSettingsUnavailable);

  support::ProcessSpec spec;
  spec.program = panel->program;
  spec.args = panel->args;
  spec.stdout_mode = support::StreamMode::Inherit;
  spec.stderr_mode = support::StreamMode::Inherit;
  // The panel is the user's window, not the application's work: it stays
  // open when the application ends, and the runner reaps it whenever the
  // user closes it. The command waits only a short while for an early end.
  struct Watch {
    std::mutex mutex;
    std::optional<bool> succeeded;
    support::Notify ended;
  };
  auto watch = std::make_shared<Watch>();
  auto started = app.processes.start_detached(spec, [watch](const support::ProcessStatus& status) {
    {
      std::lock_guard lock(watch->mutex);
      watch->succeeded = status.success();
    }
    watch->ended.notify();
  });
  if (!started) return support::fail(failures::kSettingsUnavailable);
  app.clock.sleep_for(kSettingsWait, &watch->ended);
  std::lock_guard lock(watch->mutex);
  if (watch->succeeded && !*watch->succeeded) return support::fail(failures::kSettingsUnavailable);
  return {};
}

}  // namespace notifications
