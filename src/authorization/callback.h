// The authorization callback URL "corvane://auth/callback?state=...&code=..."
// (approval) or "...?state=...&error=access_denied" (denial), parsed by the
// standard URL rules and then held to an exact shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace authorization {

struct CallbackCode {
  std::string state;  // 43-character token
  std::string code;   // 43-character token
  friend bool operator==(const CallbackCode&, const CallbackCode&) = default;
};

struct CallbackDenied {
  std::string state;  // 43-character token
  friend bool operator==(const CallbackDenied&, const CallbackDenied&) = default;
};

using Callback = std::variant<CallbackCode, CallbackDenied>;

// nullopt for anything but an absolute URL with scheme "corvane" (any case),
// host exactly "auth", path exactly "/callback", no user name, password, port
// or fragment (an empty "#" counts), and exactly two form-encoded query pairs:
// "state" once with a token, and either "code" once with a token or "error"
// once with "access_denied". Pure; safe on any thread.
std::optional<Callback> parse_callback(std::string_view text);

}  // namespace authorization
