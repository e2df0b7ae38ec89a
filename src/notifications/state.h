// The notification subsystem's shared state, one instance for the life of the
// process. Only what the rest of the core relies on lives here so far: the
// wake-up signal of the notification loop and the cached client credential.
#pragma once

#include <memory>
#include <mutex>
#include <string>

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

struct NotificationState {
  // The loop waits on this together with its polling time-out. Waking never
  // fails or blocks; wake-ups before the next wait count as one.
  support::Notify wake;

  void wake_loop() { wake.notify(); }

  // Replaces (a credential) or clears (nullptr) the cached credential and
  // answers the previous one. Safe from any thread.
  SharedCredential keep_credential(SharedCredential credential) {
    std::lock_guard lock(mutex_);
    credential.swap(credential_);
    return credential;
  }

  // The cached credential, if any. Safe from any thread.
  SharedCredential cached_credential() const {
    std::lock_guard lock(mutex_);
    return credential_;
  }

 private:
  mutable std::mutex mutex_;
  SharedCredential credential_;
};

}  // namespace notifications
