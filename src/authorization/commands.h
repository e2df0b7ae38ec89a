// The enrolment commands that act on the browser authorization: starting it,
// cancelling it and reopening its approval page. Command bodies run on a task
// (start, cancel) or on the main thread (open page) and answer a typed record
// or a CommandFailure; the dispatcher writes the JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authorization/status.h"
#include "core/command_failure.h"
#include "support/json.h"
#include "support/result.h"

namespace core {
struct App;
}

namespace authorization {

// The argument "input" of "start_authorization".
struct StartAuthorizationInput {
  std::string display_name;
  std::vector<std::string> providers;
  std::optional<std::string> activation_scope;  // absent and null are both none
};

// Reads the argument: an object with "displayName" (text), "providers" (array
// of texts) and optionally "activationScope" (text or null), unknown keys
// ignored; or an array of those values in that order (the third may be left
// out). nullopt when it cannot be read: a missing required value, a value of
// the wrong type, or an array of another length. The dispatcher answers that
// as an argument error.
std::optional<StartAuthorizationInput> read_start_input(const support::Json& input);

// The trimmed display name and the providers to send, or "invalid_input"
// with the display-name or the providers message.
struct ValidatedInput {
  std::string display_name;
  std::vector<std::string> providers;
};
support::Result<ValidatedInput, core::CommandFailure> validate_input(
    const StartAuthorizationInput& input);

struct BeginAuthorizationOutput {
  AuthorizationStatus status;
  std::string approval_url;
  bool browser_opened = false;

  // {"status":{...},"approvalUrl":...,"browserOpened":...}
  support::OrderedJson to_json() const;
};

// "start_authorization". Blocks for the create call (up to 20 s); run it on a
// task. On success the request is pending, the approval page was offered to
// the browser, "authorization-status" was sent and the status poll runs.
support::Result<BeginAuthorizationOutput, core::CommandFailure> start_authorization(
    const core::App& app, const StartAuthorizationInput& input);

// "cancel_authorization". Ends the pending request locally at once, then
// tells the service (waiting up to 20 s, outcome ignored), sends
// "authorization-status" and answers the cancelled status.
support::Result<AuthorizationStatus, core::CommandFailure> cancel_authorization(
    const core::App& app);

// "open_authorization_page". Main thread; asks the system to open the pending
// request's approval page. Changes nothing.
support::Result<void, core::CommandFailure> open_authorization_page(const core::App& app);

// The console's approval page of a request.
std::string approval_url(const std::string& console_origin, const std::string& request_id);

}  // namespace authorization
