/*
 * Holds the page-side script of the native bridge and the native helpers around it. The script
 * posts each invoke as a JSON text {cmd, args}, which parse_invocation reads natively. It then
 * parses the envelope that envelope() or error_envelope() builds as the answer. Events and channel
 * messages go the other way: native code calls the fixed function bodies with the name and payload
 * as arguments, and these reach the script's deliver functions. origin_of reduces a page URL to
 * its scheme and authority.
 */
#include "shell/bridge.h"

#include <algorithm>

namespace shell {

namespace {

// The script returns early when the bridge already exists or the message handler is missing, so a
// page gets at most one bridge. JSON.parse, JSON.stringify and postMessage are captured once at
// install, so later reassignment of those globals does not change what the bridge calls. Listener
// and channel ids share one counter, so no id repeats within a page. A handler's exception is
// rethrown from a timeout, so the remaining handlers still run and the error still surfaces.
constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window.__CORVANE_BRIDGE__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.corvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const handlers = new Map();
  const channels = new Map();
  let nextId = 1;

  async function invoke(command, args) {
    const message = stringify({ cmd: String(command), args: args === undefined ? {} : args });
    const answer = parse(await post(message));
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("handler must be a function");
    const name = String(event);
    const id = nextId++;
    handlers.set(id, { name, handler });
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return async () => {
      if (!handlers.delete(id)) return;
      try {
        await invoke("plugin:event|unlisten", { event: name, eventId: id });
      } catch (_) {}
    };
  }

  function openChannel(handler) {
    if (typeof handler !== "function") throw new TypeError("handler must be a function");
    const id = nextId++;
    channels.set(id, handler);
    return Object.freeze({ id, close: () => { channels.delete(id); } });
  }

  function deliverToChannel(id, payloadText) {
    const handler = channels.get(id);
    if (!handler) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (_) {
      return;
    }
    try {
      handler(payload);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  }

  function deliver(event, payloadText) {
    let payload;
    try {
      payload = parse(payloadText);
    } catch (_) {
      return;
    }
    for (const entry of [...handlers.values()]) {
      if (entry.name !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, "__CORVANE_BRIDGE__", {
    value: Object.freeze({ invoke, listen, channel: openChannel, __deliver: deliver,
                           __deliverToChannel: deliverToChannel }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// The `&&` guard turns the call into a no-op on a page where the bridge did not install.
constexpr std::string_view kDeliverBody =
    "window.__CORVANE_BRIDGE__ && window.__CORVANE_BRIDGE__.__deliver(event, payload);";

constexpr std::string_view kChannelBody =
    "window.__CORVANE_BRIDGE__ && window.__CORVANE_BRIDGE__.__deliverToChannel(channel, message);";

// Produces a JSON string literal through the JSON writer, so quotes and control characters are
// escaped; for example, the text a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  return support::write_compact(support::OrderedJson(std::string(text)));
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::string_view deliver_function_body() { return kDeliverBody; }

std::string_view channel_function_body() { return kChannelBody; }

std::string origin_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return "";
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  // When no "/", "?" or "#" follows, `end` is npos and substr takes the rest of the URL.
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "";
  std::string out = std::string(url.substr(0, colon)) + "://" + std::string(authority);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<Invocation> parse_invocation(std::string_view message) {
  auto doc = support::parse_strict(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* command = support::get_string(*doc, "cmd");
  if (!command || command->empty()) return std::nullopt;
  Invocation out{*command, support::Json::object()};
  // A missing "args" leaves the empty object; an "args" that is not an object refuses the whole
  // message, so `args` is always an object.
  if (doc->contains("args")) {
    const support::Json* args = support::get_object(*doc, "args");
    if (!args) return std::nullopt;
    out.args = *args;
  }
  return out;
}

std::string envelope(const commands::CommandAnswer& answer) {
  // `answer.json` is spliced in as raw text, so it must parse as a full JSON document; otherwise
  // the page could not parse the envelope.
  if (!support::Json::accept(answer.json)) {
    return error_envelope("the command gave an unreadable answer");
  }
  return std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
         answer.json + "}";
}

std::string error_envelope(std::string_view message) {
  return R"({"ok":false,"error":)" + quoted(message) + "}";
}

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command) {
  return std::string(command) + " not allowed";
}

}  // namespace shell
