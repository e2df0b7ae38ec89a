// The console endpoint "/api/desktop/notifications" as this application uses
// it: the actions claim, report and set, the strict readers of their answers,
// and the pure steps that turn a claimed item into an `Attention`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifications/state.h"
#include "support/json.h"
#include "support/result.h"

namespace core {
struct App;
}

namespace notifications {

inline constexpr std::string_view kEndpointPath = "/api/desktop/notifications";
inline constexpr std::string_view kDefaultBody = "Откройте Orlend, чтобы посмотреть.";
inline constexpr std::string_view kActivityPath = "/activity";
// Work-item titles are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kBodyLimit = 140;

enum class Kind { assigned, mentioned, handoff_offered, approval_requested, update };

// One item of a claim answer, as the service sent it.
struct Incoming {
  std::string id;
  Kind kind = Kind::update;
  std::optional<std::string> work_item_title;
  std::string path;
};

struct ClaimResponse {
  bool enabled = false;
  bool owner_known = false;
  std::vector<Incoming> notifications;
};

struct SetResponse {
  bool enabled = false;
};

// The notification title of each kind.
std::string_view title_of(Kind kind);

// Strict readers of a 2xx body. nullopt for anything but one JSON object
// with every required member in its type; a listed member named twice (in
// the answer or in one of its items), an unknown kind (case-sensitive), null
// where a value is required, or a null list rejects the whole answer,
// whatever else it holds. Unlisted members are ignored, whatever they hold,
// repeated keys included. Never throw.
std::optional<ClaimResponse> parse_claim(std::string_view body);
std::optional<SetResponse> parse_set(std::string_view body);
// The report's answer only has to be JSON (a key given twice keeps its last value).
std::optional<support::Json> parse_any(std::string_view body);

// The page URL of a console path: `origin` + `path` when the path is exactly
// "/activity" or "/work/" followed by 1 to 128 bytes of ASCII letters, digits,
// "%", "-", "." and "_"; nullopt for anything else. The path is not decoded.
std::optional<std::string> console_url(std::string_view origin, std::string_view path);

// The item as shown, or nullopt when its id is not "outbound-" followed by 32
// hexadecimal digits. The body is the trimmed work-item title cut to 140
// characters, or the default text; a path that `console_url` refuses becomes
// "/activity".
std::optional<Attention> attention(std::string_view origin, const Incoming& item);

// Why a request gave no answer: `status` is the HTTP status when the service
// answered outside 200 to 299, nullopt for no answer or an unreadable one.
struct RequestFailure {
  std::optional<long> status;
};

// The request bodies, without the credential (the request step adds it).
struct ClaimBody {};
struct ReportBody {
  std::string delivery_id;
  std::optional<std::string> error;  // set: not delivered, with the show step's error text
};
struct SetBody {};

// The compact JSON text sent for `body` with this credential, members in
// byte order of their keys. Held as wiped text: it carries the token.
support::SecretText request_text(const Credential& credential, const ClaimBody& body);
support::SecretText request_text(const Credential& credential, const ReportBody& body);
support::SecretText request_text(const Credential& credential, const SetBody& body);

// The three requests: POST to the console origin followed by the endpoint
// through the shared client of app.state, the credential in the body. A 401
// drops the cached credential of app.notifications. Each blocks for up to the
// client's time-out: run them on a task, never on the main thread.
support::Result<ClaimResponse, RequestFailure> claim(const core::App& app,
                                                     const Credential& credential);
// Any JSON answer counts as success; the answer itself is dropped.
support::Result<void, RequestFailure> report(const core::App& app, const Credential& credential,
                                             const ReportBody& body);
support::Result<SetResponse, RequestFailure> set_enabled(const core::App& app,
                                                         const Credential& credential);

}  // namespace notifications
