// The credential the notification loop and the server-command trigger send
// with their client-session requests.
#pragma once

#include "notifications/state.h"

namespace core {
struct App;
}

namespace notifications {

// While the authorization status is ready: the cached credential when it
// belongs to the status's client, or else the managed client read from the
// secret store on the blocking pool (which may prompt), cached and answered.
// No status, or one that is not ready: the cache is cleared and the answer is
// nullptr. Never fails; nullptr also when no managed client can be read.
// Blocks the calling task; never call it on the main thread.
SharedCredential notification_credential(const core::App& app);

}  // namespace notifications
