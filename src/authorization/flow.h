// The shared operations of the browser authorization that publish and end a
// request, the status poll, and the callback handling with its redemption.
//
// Locking: every function here takes RuntimeState::inner_mutex itself, only
// for short sections, and never holds it across a request, a secret-store
// access, an event or a window request. A background task remembers the
// generation it was started for and changes nothing once it has moved on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authorization/status.h"

namespace core {
struct App;
struct RuntimeState;
}  // namespace core

namespace authorization {

// Sends "authorization-status" with `status` (errors ignored), then wakes the
// notification loop. Never fails; safe from any thread.
void emit_status(const core::App& app, const AuthorizationStatus& status);

// The client id of the current status, if it has one.
std::optional<std::string> current_client_id(const core::App& app);

// Releases the begin marker when the start that took it at `owner_generation`
// still holds it; a marker taken by a later start is left alone.
void clear_begin(core::RuntimeState& state, std::uint64_t owner_generation);

// Ends a request that still waits for the browser with action_required /
// retry_authorization / `reason`, advancing the generation; then emits,
// wakes the notification loop and brings the window forward. Does nothing
// when the generation moved on, or there is no status, or the phase is not
// awaiting_browser.
void finish_pending_poll(const core::App& app, std::uint64_t generation,
                         AuthorizationReason reason);

// Reports a failed redemption as action_required / retry_authorization /
// `reason` while `generation` is current (whatever the phase); then emits,
// wakes the notification loop and brings the window forward.
void finish_redemption_failure(const core::App& app, std::uint64_t generation,
                               AuthorizationReason reason);

// Starts the status poll for the request created by the start with
// `generation` and returns at once. The task asks the service every 2 seconds
// (on app.clock) and ends by itself when the request is no longer its own.
void spawn_authorization_poll(const core::App& app, std::uint64_t generation);

// The poll's body, run on the calling thread until it ends.
void run_authorization_poll(const core::App& app, std::uint64_t generation);

// Starts process_callback as its own task and returns at once.
void dispatch_callback(const core::App& app, std::string url);

// Checks a callback URL against the pending request and, for an approval,
// redeems its code and stores the answer as this computer's credential.
// Blocks until the redemption ends. Unusable, mismatched and repeated
// callbacks change nothing (a repeated one only brings the window forward).
void process_callback(const core::App& app, std::string_view url);

}  // namespace authorization
