// The page side of the native bridge and the pure parts of its native side:
// reading one invocation, wrapping one answer, and the origin of a page.
// No GTK here, so all of it is testable without a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "support/json.h"

namespace shell {

// The scheme and host the window's page is served from.
inline constexpr std::string_view kAssetScheme = "corvane-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAppOrigin = "corvane-app://localhost";
// The script-message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "corvane";

// Installed at document start in the top frame: defines the frozen global
// `__CORVANE_BRIDGE__` with invoke(command, args) → Promise,
// listen(event, handler) → Promise<unlisten> and channel(handler) →
// {id, close()}. Answers arrive as one JSON envelope text; events arrive as
// data through `__deliver`. A channel carries the messages of one call: the
// page passes its id as an argument (the updater's "onEvent"), and each
// message arrives through `__deliverToChannel` until the page closes it.
std::string_view bridge_script();

// The fixed function body that delivers one event to the page's handlers of
// that name; its arguments (event name, payload JSON text) travel as values,
// never as code.
std::string_view deliver_function_body();
// The same for one channel message; arguments: channel (a number), message
// (JSON text).
std::string_view channel_function_body();

// "scheme://host[:port]" in lower case, or "" for a URL without an authority.
std::string origin_of(std::string_view url);

struct Invocation {
  std::string command;
  support::Json args;  // always an object
};

// Reads the message the bridge posts: {"cmd": text, "args": object?}.
std::optional<Invocation> parse_invocation(std::string_view message);

// {"ok":true,"value":<json>} or {"ok":false,"error":<json>}. An answer whose
// JSON text does not parse becomes an error envelope with a text.
std::string envelope(const commands::CommandAnswer& answer);
// An error envelope holding the JSON string `message`.
std::string error_envelope(std::string_view message);

// The shell's own refusal texts.
std::string command_not_found(std::string_view command);
std::string command_not_allowed(std::string_view command);

}  // namespace shell
