/*
 * Gives the wire names of the authorization phase, action and reason enums, and builds the status
 * values for each phase. The last two functions change RuntimeInner directly and take no lock
 * themselves. Both advance the generation, which lets background tasks started earlier see that
 * their request is no longer current.
 */
#include "authorization/status.h"

#include <utility>

namespace authorization {

std::string_view to_string(AuthorizationPhase phase) {
  switch (phase) {
    case AuthorizationPhase::AwaitingBrowser:
      return "awaiting_browser";
    case AuthorizationPhase::Redeeming:
      return "redeeming";
    case AuthorizationPhase::Ready:
      return "ready";
    case AuthorizationPhase::ActionRequired:
      return "action_required";
  }
  // This is reached only for a value outside the enumerators, such as one made by a cast; each of
  // the three mappers falls back to a fixed name.
  return "action_required";
}

std::string_view to_string(AuthorizationAction action) {
  switch (action) {
    case AuthorizationAction::WaitForBrowser:
      return "wait_for_browser";
    case AuthorizationAction::RetryAuthorization:
      return "retry_authorization";
    case AuthorizationAction::UnlockCredentials:
      return "unlock_credentials";
  }
  return "retry_authorization";
}

std::string_view to_string(AuthorizationReason reason) {
  switch (reason) {
    case AuthorizationReason::AuthorizationCanceled:
      return "authorization_canceled";
    case AuthorizationReason::AuthorizationDenied:
      return "authorization_denied";
    case AuthorizationReason::AuthorizationExpired:
      return "authorization_expired";
    case AuthorizationReason::CallbackInvalid:
      return "callback_invalid";
    case AuthorizationReason::CallbackStateMismatch:
      return "callback_state_mismatch";
    case AuthorizationReason::CredentialAccessDenied:
      return "credential_access_denied";
    case AuthorizationReason::CredentialAccessRequired:
      return "credential_access_required";
    case AuthorizationReason::DuplicateCallback:
      return "duplicate_callback";
    case AuthorizationReason::RedemptionFailed:
      return "redemption_failed";
    case AuthorizationReason::RedemptionResultLost:
      return "redemption_result_lost";
  }
  return "redemption_result_lost";
}

AuthorizationStatus AuthorizationStatus::ready(std::string client_id) {
  // Only the phase and client id are set; every other field keeps its default, which is empty.
  AuthorizationStatus status;
  status.phase = AuthorizationPhase::Ready;
  status.client_id = std::move(client_id);
  return status;
}

AuthorizationStatus AuthorizationStatus::action_required(AuthorizationAction action,
                                                         AuthorizationReason reason) {
  AuthorizationStatus status;
  status.phase = AuthorizationPhase::ActionRequired;
  status.action = action;
  status.reason = reason;
  return status;
}

AuthorizationStatus AuthorizationStatus::retry(AuthorizationReason reason) {
  return action_required(AuthorizationAction::RetryAuthorization, reason);
}

AuthorizationStatus PendingAuthorization::status() const {
  AuthorizationStatus status;
  status.phase = AuthorizationPhase::AwaitingBrowser;
  status.action = AuthorizationAction::WaitForBrowser;
  // The status copies the pending request's id, expiry and confirmation code, so they can be
  // reported while the browser step is under way.
  status.request_id = record.id;
  status.expires_at = record.expires_at;
  status.confirmation_code = record.confirmation_code;
  return status;
}

AuthorizationStatus commit_stored_redemption(RuntimeInner& inner, const std::string& client_id) {
  // Clearing the pending request and the begin marker and advancing the generation together makes
  // any poll or callback task of the finished request stop changing state. A copy of the new
  // status is returned for the caller to emit.
  inner.pending.reset();
  inner.generation += 1;
  inner.begin = false;
  inner.status = AuthorizationStatus::ready(client_id);
  return *inner.status;
}

void forget_authorization(RuntimeInner& inner) {
  inner.status.reset();
  inner.pending.reset();
  // Unlike commit_stored_redemption, this leaves the begin marker as it is.
  inner.generation += 1;
}

}  // namespace authorization
