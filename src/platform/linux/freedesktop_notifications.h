// The notification center over the session bus: the desktop's notification
// server at org.freedesktop.Notifications, called through GDBus.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notification_center.h"

namespace platform {

// Permission: "allowed" when the session bus answers and a notification
// server owns the name (it answers GetServerInformation in time);
// "unavailable" with no bus, no server or no answer in time. The desktop has
// no permission prompt: `request_permission` asks nothing and answers a fresh
// `permission`. An "allowed" answer is kept, and known without a call, while
// the server that gave it still owns the name (watched on the bus, so a
// server that ends or is replaced is asked again) and until a show fails.
// Only the moment between a server's end and the bus's word of it can
// read "allowed" wrongly, and a show then fails as it would have anyway.
//
// Show: Notify with the title, the body (escaped when the server reads
// markup in bodies), the default action (so a click on the notification
// itself is reported), the sound hint and the server's own expiry. Errors:
// "notification centre is unavailable" (no bus or no server), "the system did
// not confirm the notification" (no answer in time), else the server's error
// message.
//
// Clicks: ActionInvoked "default" from the server that gave the id calls the
// installed handler with the identifier and target shown under that id;
// another action or NotificationClosed only forgets the id, and a signal
// from any other sender is ignored. Signals are handled on a thread of this
// object's own, so the handler runs there.
//
// The bus connection is opened on first use and opened again after it
// closed. All members are safe from any thread.
class FreedesktopNotifications final : public NotificationCenter {
 public:
  // `app_name` is sent with every notification; `timeout` bounds each
  // exchange with the bus (5 s in the application).
  explicit FreedesktopNotifications(std::string app_name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops the signal thread and closes the connection; a click after that is
  // dropped.
  ~FreedesktopNotifications() override;
  FreedesktopNotifications(const FreedesktopNotifications&) = delete;
  FreedesktopNotifications& operator=(const FreedesktopNotifications&) = delete;

  Permission permission() override;
  std::optional<Permission> known_permission() override;
  Permission request_permission() override;
  support::Result<void, std::string> show(std::string_view identifier, std::string_view title,
                                          std::string_view body, std::string_view target) override;
  void install(std::shared_ptr<const ClickHandler> handler) override;

  // `text` as the server shows it: well-formed UTF-8, control characters other
  // than tab and line feed replaced by U+FFFD, and with `markup` (the server
  // reads markup in bodies) "&", "<" and ">" escaped.
  static std::string plain_text(std::string_view text, bool markup);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
