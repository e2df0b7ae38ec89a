// The notification subsystem's shared state, one instance for the life of the
// process: the items shown by this process, the cached client credential, the
// service's last answers and the wake-up signal of the notification loop.
// Nothing of it is written to disk; each start begins empty.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notification_center.h"
#include "support/json.h"
#include "support/secret.h"
#include "support/tasks.h"

namespace notifications {

// A client id and its token, shared by the requests that prove which client
// they are. The token is wiped when the last holder releases the record.
struct Credential {
  std::string client_id;
  support::SecretText client_token;
};

using SharedCredential = std::shared_ptr<const Credential>;

// One attention item as shown and remembered. Its texts are final once built.
struct Attention {
  std::string id;     // "outbound-" and 32 hexadecimal digits
  std::string title;  // chosen by the item's kind
  std::string body;
  std::string url;   // the console origin followed by `path`
  std::string path;  // an accepted console path, or "/activity"

  friend bool operator==(const Attention&, const Attention&) = default;
};

// {"id","title","body","url","path"}.
support::OrderedJson to_json(const Attention& item);

// What the page receives about notifications.
struct Settings {
  bool on_this_computer = false;
  std::optional<bool> enabled;  // none before the service's first answer
  bool owner_known = true;
  platform::Permission permission = platform::Permission::unavailable;
  std::vector<Attention> recent;  // newest first

  bool permitted() const { return permission == platform::Permission::allowed; }
};

// {"onThisComputer","enabled","ownerKnown","permitted","permission","recent"}.
support::OrderedJson to_json(const Settings& settings);

// At most this many items are remembered.
inline constexpr std::size_t kRecentLimit = 5;

// Every member is safe from any thread, the click thread included. Each takes
// the lock once, only for its own copy or change, and never calls out while
// holding it.
class NotificationState {
 public:
  // The loop waits on this together with its time-out. Waking never fails or
  // blocks; wake-ups before the next wait count as one.
  support::Notify wake;

  void wake_loop() { wake.notify(); }

  // The cached credential, if any.
  SharedCredential cached_credential() const;
  // Replaces (a credential) or clears (nullptr) the cached credential and
  // answers the previous one. A caller that still holds the previous record
  // keeps it intact.
  SharedCredential keep_credential(SharedCredential credential);

  // Records the service's answers; `enabled` false also forgets every
  // remembered item.
  void record_answer(bool enabled, bool owner_known);
  // Puts `item` first, dropping any entry with the same id and any beyond
  // the fifth.
  void remember(Attention item);
  // Removes every entry with this id (byte-wise comparison).
  void forget(std::string_view id);
  // The url of the first remembered item with this id.
  std::optional<std::string> recent_url(std::string_view id) const;
  // A snapshot completed with the local choice and the permission.
  Settings settings(bool on_this_computer, platform::Permission permission) const;

 private:
  mutable std::mutex mutex_;
  SharedCredential credential_;
  std::vector<Attention> recent_;
  bool owner_known_ = true;
  std::optional<bool> enabled_;
};

}  // namespace notifications
