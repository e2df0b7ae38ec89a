/*
 * Serializes shown items and settings for the page, and keeps NotificationState's members under
 * one mutex. Each method holds the lock once for its whole read or change. So settings copies
 * enabled, owner_known and recent from one consistent moment, and record_answer changes them
 * together.
 */
#include "notifications/state.h"

#include <algorithm>
#include <utility>

namespace notifications {

// The keys go out in this order, which OrderedJson keeps.
support::OrderedJson to_json(const Attention& item) {
  support::OrderedJson out = support::OrderedJson::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["body"] = item.body;
  out["url"] = item.url;
  out["path"] = item.path;
  return out;
}

support::OrderedJson to_json(const Settings& settings) {
  support::OrderedJson out = support::OrderedJson::object();
  out["onThisComputer"] = settings.on_this_computer;
  // enabled stays unset until record_answer first runs.
  out["enabled"] = support::or_null(settings.enabled);
  out["ownerKnown"] = settings.owner_known;
  out["permitted"] = settings.permitted();
  out["permission"] = std::string(platform::permission_name(settings.permission));
  support::OrderedJson recent = support::OrderedJson::array();
  for (const auto& item : settings.recent) recent.push_back(to_json(item));
  out["recent"] = std::move(recent);
  return out;
}

// Answers a copy of the shared pointer, so the caller keeps the record even if it is replaced or
// cleared right after.
SharedCredential NotificationState::cached_credential() const {
  std::lock_guard lock(mutex_);
  return credential_;
}

// After the swap the argument holds the old record, which is handed back. Its last release, which
// wipes the token, happens in the caller after the lock is gone, not while the mutex is held.
SharedCredential NotificationState::keep_credential(SharedCredential credential) {
  std::lock_guard lock(mutex_);
  credential.swap(credential_);
  return credential;
}

void NotificationState::record_answer(bool enabled, bool owner_known) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  owner_known_ = owner_known;
  // When the service turns notifications off, every remembered item is dropped along with the
  // answer.
  if (!enabled) recent_.clear();
}

// Trace with 5 entries and a new id: resize to 4 drops the oldest at the back, the push makes 5,
// and the rotate moves the new item to the front. If the id is already present, it is erased first
// and nothing else is dropped.
void NotificationState::remember(Attention item) {
  std::lock_guard lock(mutex_);
  std::erase_if(recent_, [&](const Attention& entry) { return entry.id == item.id; });
  if (recent_.size() >= kRecentLimit) recent_.resize(kRecentLimit - 1);
  recent_.push_back(std::move(item));
  std::rotate(recent_.begin(), recent_.end() - 1, recent_.end());
}

void NotificationState::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  std::erase_if(recent_, [&](const Attention& entry) { return entry.id == id; });
}

// remember keeps ids unique, so the first match is the only one.
std::optional<std::string> NotificationState::recent_url(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : recent_) {
    if (entry.id == id) return entry.url;
  }
  return std::nullopt;
}

// The two arguments are filled in before locking. Only the shared members are read under the lock.
Settings NotificationState::settings(bool on_this_computer, platform::Permission permission) const {
  Settings out;
  out.on_this_computer = on_this_computer;
  out.permission = permission;
  std::lock_guard lock(mutex_);
  out.enabled = enabled_;
  out.owner_known = owner_known_;
  out.recent = recent_;
  return out;
}

}  // namespace notifications
