// One secret-store item (service + account) with five operations. Every
// operation blocks (a read may wait for the user to answer an unlock prompt),
// so callers run it on the blocking pool, never on the main thread or an
// asynchronous worker.
//
// Whether the user may be asked is decided by each call alone: `entry_exists`
// and `read_without_asking` never unlock and never prompt, whatever other
// calls run at the same time. Implementations take no lock; callers that
// read, change and write an item serialise that sequence themselves.
// Callers hold stores as SharedStore, never as a concrete type.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/result.h"
#include "support/secret.h"

namespace secure_store {

enum class StoreError {
  AccessDenied = 0,  // the store refused access (locked and not unlocked, prompt refused)
  InvalidData = 1,   // the item's text is not a valid record (record functions only)
  Unavailable = 2,   // the store cannot be reached, or the operation failed otherwise
};

template <class T>
using StoreResult = support::Result<T, StoreError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's text (wiped when released), or nullopt when there is none.
  // May prompt to unlock; a refused prompt is AccessDenied.
  virtual StoreResult<std::optional<support::SecretText>> read() = 0;
  // Replaces (or creates) the item's text. May prompt. Every failure is Unavailable.
  virtual StoreResult<void> write(const support::SecretText& text) = 0;
  // Whether the item exists, from its attributes only. Never prompts; a
  // locked item still exists. Failures are Unavailable.
  virtual StoreResult<bool> entry_exists() = 0;
  // As `read`, but never unlocks or prompts: an item that would have to be
  // unlocked answers AccessDenied (a missing item is still nullopt).
  virtual StoreResult<std::optional<support::SecretText>> read_without_asking() = 0;
  // Removes the item; a missing item is success. May prompt.
  virtual StoreResult<void> remove() = 0;
};

using SharedStore = std::shared_ptr<CredentialStore>;

}  // namespace secure_store
