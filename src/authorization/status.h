// The state of the browser authorization of this computer: the status record
// the window shows, the one request that waits for the browser, and their
// container with the generation counter that tells background tasks whether
// the request they serve still exists.
//
// Kept free of JSON and network headers: the shared runtime state includes
// it. The JSON form of a status lives in "authorization/status_json.h".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/secret.h"

namespace authorization {

enum class AuthorizationPhase { AwaitingBrowser, Redeeming, Ready, ActionRequired };

enum class AuthorizationAction { WaitForBrowser, RetryAuthorization, UnlockCredentials };

enum class AuthorizationReason {
  AuthorizationCanceled,
  AuthorizationDenied,
  AuthorizationExpired,
  CallbackInvalid,
  CallbackStateMismatch,
  CredentialAccessDenied,
  CredentialAccessRequired,
  DuplicateCallback,
  RedemptionFailed,
  RedemptionResultLost,
};

// snake_case names, as the window reads them.
std::string_view to_string(AuthorizationPhase phase);
std::string_view to_string(AuthorizationAction action);
std::string_view to_string(AuthorizationReason reason);

struct AuthorizationStatus {
  std::uint8_t version = 1;
  AuthorizationPhase phase = AuthorizationPhase::ActionRequired;
  std::optional<std::string> request_id;
  std::optional<std::string> expires_at;  // as the service sent it
  std::optional<std::string> client_id;
  std::optional<AuthorizationReason> reason;
  std::optional<AuthorizationAction> action;
  std::optional<std::string> confirmation_code;

  // Connected as `client_id`; nothing else set.
  static AuthorizationStatus ready(std::string client_id);
  // action_required with `action` and `reason`; every text absent.
  static AuthorizationStatus action_required(AuthorizationAction action,
                                             AuthorizationReason reason);
  // action_required / retry_authorization / `reason`.
  static AuthorizationStatus retry(AuthorizationReason reason);

  friend bool operator==(const AuthorizationStatus&, const AuthorizationStatus&) = default;
};

// The created request as the service described it; all texts verbatim.
struct CreateRequestRecord {
  std::string id;                 // 43-character token
  std::string expires_at;         // RFC 3339
  std::string confirmation_code;  // six ASCII digits

  friend bool operator==(const CreateRequestRecord&, const CreateRequestRecord&) = default;
};

// The request waiting for the user's approval. Move-only: the verifier is
// wiped when the record is dropped or replaced.
struct PendingAuthorization {
  CreateRequestRecord record;
  std::string state;             // 43-character state sent with the create call
  support::SecretText verifier;  // 43-character PKCE verifier

  // awaiting_browser / wait_for_browser with the request's id, expiry and
  // confirmation code.
  AuthorizationStatus status() const;
};

// Lives behind RuntimeState::inner_mutex. Every section that holds that
// mutex is short and never waits on the network, the secret store or a gate.
struct RuntimeInner {
  std::optional<PendingAuthorization> pending;
  std::optional<AuthorizationStatus> status;
  // Advanced by every operation that starts, ends or takes over a request.
  std::uint64_t generation = 0;
  // True while a start is between its first check and its end.
  bool begin = false;
  // The generation of the start that holds `begin`; lets that start (and
  // only that start) release the marker on every way out.
  std::uint64_t begin_owner = 0;
  // True once the first credential status has been determined.
  bool discovered = false;
};

// Called with the lock held, after a redemption was stored: drops the pending
// request, advances the generation, clears the begin marker and sets the
// status to ready(client_id). Answers the new status for the caller to emit.
AuthorizationStatus commit_stored_redemption(RuntimeInner& inner, const std::string& client_id);

// Called with the lock held, by disconnecting: no status, no pending request,
// generation advanced. Background tasks of the old request then do nothing.
void forget_authorization(RuntimeInner& inner);

}  // namespace authorization
