// The page's four notification commands, opening an item's page (from the
// page or from a click on a notification), and the click handler.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/command_failure.h"
#include "notifications/state.h"
#include "platform/notification_center.h"
#include "support/result.h"
#include "support/tasks.h"

namespace notifications {

// "get_notification_settings": the settings; never fails. Runs as a task.
Settings get_notification_settings(const core::App& app);

// "set_notifications_on_this_computer". Switching off stores the choice
// only. Switching on asks for the permission (on the blocking pool), then
// has the service switch notifications on, then stores the choice. On
// success it wakes the loop, sends "notification-settings" and answers the
// same settings. Runs as a task.
support::Result<Settings, core::CommandFailure> set_notifications_on_this_computer(
    const core::App& app, bool enabled);

// Opens the page of an item: the remembered item's url, else (with a path)
// the console URL of the path. On success the item is forgotten and a task
// sends the settings again; the caller does not wait for it. Safe from any
// thread; blocks only for the URL opener's launch.
support::Result<void, core::CommandFailure> open_shown_attention(
    const core::App& app, std::string_view id, const std::optional<std::string>& path);

// "open_attention": a remembered item only.
support::Result<void, core::CommandFailure> open_attention(const core::App& app,
                                                           std::string_view id);

// The click handler given to the notification center: opens the clicked
// item like `open_shown_attention` and drops the outcome. It leaves the main
// window as it is.
std::shared_ptr<const platform::ClickHandler> make_click_handler(core::App app);

// The desktop's notification settings panel: a program and its arguments.
struct SettingsPanel {
  std::filesystem::path program;
  std::vector<std::string> args;

  friend bool operator==(const SettingsPanel&, const SettingsPanel&) = default;
};

// The panel for the desktops named in `desktops` (XDG_CURRENT_DESKTOP: a
// colon-separated list, first match wins): GNOME's settings on its
// notifications page, KDE's on its notifications module, Cinnamon's on its
// notifications page, or the settings program of the notification daemon of
// Xfce, MATE or LXQt; the programs are looked up in `search_path` (PATH).
// nullopt for another desktop or when the program is not installed.
std::optional<SettingsPanel> settings_panel(std::string_view desktops,
                                            std::string_view search_path);

// How long "open_notification_settings" waits for the panel to fail before
// it counts the start as a success.
inline constexpr support::Duration kSettingsWait = std::chrono::seconds(3);

// "open_notification_settings": starts the panel of this desktop detached
// through app.processes (it belongs to the user and outlives the
// application) and waits at most `kSettingsWait` (on app.clock) for it to
// end early. A panel that ends with a failure, cannot start, or does not
// exist answers "settings_unavailable"; one still running after the wait
// counts as opened (the runner reaps it when it ends). Runs as a task.
support::Result<void, core::CommandFailure> open_notification_settings(const core::App& app);

}  // namespace notifications
