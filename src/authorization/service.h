// The wire side of the browser authorization: the state and PKCE values, the
// four calls to the service's browser-authorization endpoints, their bodies
// and the checks an answer must pass before it is used.
//
// Every call blocks (up to the shared client's 20-second limit): call from a
// task, never from the main thread. No call retries; the callers decide.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authorization/status.h"
#include "support/http.h"
#include "support/result.h"
#include "support/secret.h"
#include "support/tasks.h"

namespace authorization {

inline constexpr std::string_view kRedirectUri = "corvane://auth/callback";

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_token(std::string_view text);

struct GeneratedAuthorization {
  std::string state;             // 43 characters
  support::SecretText verifier;  // 43 characters, wiped when released
  std::string challenge;         // 43 characters: S256 of the verifier
};

// Two independent 32-byte draws from the system's secure random source,
// URL-safe Base64 without padding; the challenge is SHA-256 over the
// verifier's ASCII bytes in the same encoding. Never fails.
GeneratedAuthorization generate_authorization();

// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// The record may be used: a token id, six ASCII digits, and an RFC 3339
// expiry strictly after `now`.
bool valid_request_record(const CreateRequestRecord& record, support::SystemTime now);

struct CreateRequest {
  std::string display_name;  // trimmed
  std::string hostname;
  std::string username;
  std::vector<std::string> providers;
  std::string state;
  std::string code_challenge;
  std::optional<std::string> activation_scope;  // key left out when absent
};

// Compact JSON, keys in the service's order.
std::string create_request_body(const CreateRequest& request);
// {"codeVerifier":...}: the body of the status and cancel calls.
support::SecretText verifier_body(const support::SecretText& verifier);
// {"code":...,"codeVerifier":...}.
support::SecretText redeem_body(std::string_view code, const support::SecretText& verifier);

// Answer readers. Strict JSON; unknown keys ignored; a missing required key,
// a key given twice or a value of the wrong type makes the answer unusable.
std::optional<CreateRequestRecord> read_create_response(std::string_view body);

enum class PollStatus { Pending, Approved, Denied, Expired, Cancelled, Redeemed };
struct PollResponse {
  PollStatus status = PollStatus::Pending;
  std::optional<std::string> callback_uri;  // absent or null: none
};
std::optional<PollResponse> read_poll_response(std::string_view body);

// The client id of a redemption answer {"client":{"id":...}}, when it is 1 to
// 64 bytes long; nullopt for anything else.
std::optional<std::string> redemption_client_id(const support::SecretText& answer);

// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart). The result is wiped like its source.
support::SecretText utf8_lossy(const support::SecretText& bytes);

// The calls. `api_origin` has no trailing "/".
enum class CreateFailure { FeatureUnavailable, ServiceUnavailable };
// HTTP 404: FeatureUnavailable; every other failure, an unusable answer or a
// record that fails `valid_request_record` (checked against `clock`):
// ServiceUnavailable.
support::Result<CreateRequestRecord, CreateFailure> create_request(
    const support::HttpClient& client, const std::string& api_origin, const CreateRequest& request,
    support::Clock& clock);

// nullopt: no usable answer this time (transport error, non-2xx, bad body).
std::optional<PollResponse> poll_status(const support::HttpClient& client,
                                        const std::string& api_origin,
                                        const std::string& request_id,
                                        const support::SecretText& verifier);

// The outcome is not looked at.
void cancel_request(const support::HttpClient& client, const std::string& api_origin,
                    const std::string& request_id, const support::SecretText& verifier);

enum class RedeemFailure {
  Failed,      // the service answered outside 200..299
  ResultLost,  // no answer, or a 2xx whose body could not be read
};
// The answer body as text (invalid UTF-8 replaced), not yet checked.
support::Result<support::SecretText, RedeemFailure> redeem(const support::HttpClient& client,
                                                           const std::string& api_origin,
                                                           std::string_view code,
                                                           const support::SecretText& verifier);

}  // namespace authorization
