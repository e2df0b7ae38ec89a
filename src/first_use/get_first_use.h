// Command "get_first_use": the service's first-use checklist for the
// enrolled computer.
#pragma once

#include <optional>

#include "core/app.h"
#include "core/command_failure.h"
#include "first_use/first_use.h"
#include "support/result.h"

namespace first_use {

// Asynchronous: run it as a task. Reads the managed client with the secret
// store's `read` (which may prompt), then asks the console's desktop endpoint.
// No managed client, or any failure after the store step (no answer, a
// status outside 2xx, an unacceptable body), answers nullopt; the stored
// credential and the authorization status are never changed.
// "authorization_unavailable" when the store fails or its record does not
// validate; "local_state_unavailable" when the blocking step itself fails.
support::Result<std::optional<first_use::FirstUse>, core::CommandFailure> get_first_use(
    const core::App& app);

}  // namespace first_use
