// The notification center over the session bus: the desktop's notification
// server at org.freedesktop.Notifications, called through GDBus.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notification_center.h"

namespace platform {

// Permission: "allowed" when the session bus answers and a notification
// server owns the name and answers GetServerInformation in time;
// "unavailable" with no bus, no server or no answer in time. Every call asks
// the server: a server that stopped answering must not read "allowed". The
// desktop has no permission prompt: `request_permission` asks nothing and
// answers a fresh `permission`.
//
// Show: Notify with the application's name and icon, the title, the body
// (escaped when the server reads markup in bodies), the default action (so a
// click on the notification itself is reported), the hints "desktop-entry"
// (desktops attribute the notification to the application and apply its
// settings by it) and "sound-name", and the server's own expiry. Errors:
// "notification centre is unavailable" (no bus or no server), "the system did
// not confirm the notification" (no answer in time), else the server's error
// message.
//
// Clicks: ActionInvoked "default" from the server that gave the id calls the
// installed handler with the identifier and target shown under that id; the
// route stays, so the notification may be clicked again. NotificationClosed
// forgets the id; another action changes nothing, and a signal from any
// other sender is ignored. Signals are handled on a thread of this object's
// own, so the handler runs there, and so does the `on_available` call when
// the server's name gets a new owner. `install` takes effect on that thread
// too, in turn with the signals: a click received before it is dropped, one
// received after it is delivered.
//
// The bus connection is opened on first use and opened again after it
// closed. Each call has one time limit for every step with the bus, the
// connection included: a bus that accepts and never answers fails the call
// in time, and no lock is held while the bus is waited for, so other callers
// are never held up by it. All members are safe from any thread.
class FreedesktopNotifications final : public NotificationCenter {
 public:
  // Who the notifications come from, sent with every one of them.
  struct Identity {
    std::string app_name;
    // The id of the application's desktop entry (its file name without
    // ".desktop"); empty: no "desktop-entry" hint.
    std::string desktop_entry;
    // The icon's name in the icon theme; empty: no icon.
    std::string icon;
  };

  // `timeout` bounds each call's exchanges with the bus together (5 s in the
  // application).
  explicit FreedesktopNotifications(Identity identity,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops the signal thread and closes the connection; a click after that is
  // dropped.
  ~FreedesktopNotifications() override;
  FreedesktopNotifications(const FreedesktopNotifications&) = delete;
  FreedesktopNotifications& operator=(const FreedesktopNotifications&) = delete;

  Permission permission() override;
  Permission request_permission() override;
  support::Result<void, std::string> show(std::string_view identifier, std::string_view title,
                                          std::string_view body, std::string_view target) override;
  void install(std::shared_ptr<const ClickHandler> handler) override;
  void on_available(std::function<void()> available) override;

  // `text` as the server shows it: well-formed UTF-8, control characters other
  // than tab and line feed replaced by U+FFFD, and with `markup` (the server
  // reads markup in bodies) "&", "<" and ">" escaped.
  static std::string plain_text(std::string_view text, bool markup);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
