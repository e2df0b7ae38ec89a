// The desktop's notification service as the core sees it: whether the
// application may show notifications, showing one, and the clicks on the
// notifications it showed. Implemented over the session bus on Linux; a
// desktop without notifications has `NoNotificationCenter`; tests use the
// in-memory double in tests/doubles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform {

// Whether notifications may be shown. The page and the notification loop
// know all five; which of them an implementation can report is its own
// affair (the session-bus one knows only "allowed" and "unavailable").
enum class Permission { allowed, denied, suppressed, undetermined, unavailable };

// The permission as the page and the settings record spell it.
constexpr std::string_view permission_name(Permission permission) {
  switch (permission) {
    case Permission::allowed:
      return "allowed";
    case Permission::denied:
      return "denied";
    case Permission::suppressed:
      return "suppressed";
    case Permission::undetermined:
      return "undetermined";
    case Permission::unavailable:
      break;
  }
  return "unavailable";
}

// Called with the identifier and the target that `show` was given when the
// user clicks the notification itself. May be called on any thread, also at
// the same time as any other call of the application; it must not throw.
using ClickHandler =
    std::function<void(const std::string& identifier, const std::optional<std::string>& target)>;

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;

  // The permission as it stands, asked afresh: a server that stopped
  // answering reads as unavailable at the next question. Blocks for at most
  // 5 seconds; no answer in time reads as unavailable. Safe from any thread;
  // never on the main one.
  virtual Permission permission() = 0;

  // Asks the user where the desktop has such a prompt (it may wait for the
  // answer up to 2 minutes), then answers a fresh `permission()`. A decided
  // permission is never asked again. Safe from any thread; never on the main
  // one.
  virtual Permission request_permission() = 0;

  // Shows one notification at once, with the default sound, and keeps
  // (identifier, target) for its click. Success once the desktop confirmed
  // it; otherwise a short English error text. `title` and `body` are plain
  // text: nothing in them is read as markup. Blocks for at most 5 seconds.
  // Safe from any thread; never on the main one.
  virtual support::Result<void, std::string> show(std::string_view identifier,
                                                  std::string_view title, std::string_view body,
                                                  std::string_view target) = 0;

  // Sets the click handler. Only the first call counts: a later handler is
  // dropped and the first one stays for the life of the process. Never
  // blocks.
  virtual void install(std::shared_ptr<const ClickHandler> handler) = 0;

  // Sets what to call when notifications may have become possible since the
  // permission was last read: a notification server took over the desktop.
  // A later call replaces the earlier one; an empty function stops the
  // calls. The call comes on any thread; it must return at once and must
  // not throw. Never blocks.
  virtual void on_available(std::function<void()> available) = 0;
};

// A desktop without notifications: the permission is "unavailable" and is
// never asked for, nothing is shown, and no click ever comes. Safe from any
// thread; never blocks.
class NoNotificationCenter final : public NotificationCenter {
 public:
  Permission permission() override { return Permission::unavailable; }
  Permission request_permission() override { return Permission::unavailable; }
  support::Result<void, std::string> show(std::string_view, std::string_view, std::string_view,
                                          std::string_view) override {
    return support::fail(std::string("notification centre is unavailable"));
  }
  void install(std::shared_ptr<const ClickHandler>) override {}
  void on_available(std::function<void()>) override {}
};

}  // namespace platform
