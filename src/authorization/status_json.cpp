/*
 * Builds the window's JSON form of a status. Enums are written by their snake_case names, and
 * empty optionals become null rather than missing keys, so all eight keys always appear in a fixed
 * order. The optional overload answers null when there is no status.
 */
#include "authorization/status_json.h"

#include <string>

namespace authorization {
namespace {

template <class E>
support::OrderedJson name_or_null(const std::optional<E>& value) {
  return value ? support::OrderedJson(std::string(to_string(*value)))
               : support::OrderedJson(nullptr);
}

}  // namespace

support::OrderedJson status_json(const AuthorizationStatus& status) {
  support::OrderedJson json = support::OrderedJson::object();
  json["version"] = status.version;
  json["phase"] = std::string(to_string(status.phase));
  json["requestId"] = support::or_null(status.request_id);
  json["expiresAt"] = support::or_null(status.expires_at);
  json["clientId"] = support::or_null(status.client_id);
  json["reason"] = name_or_null(status.reason);
  json["action"] = name_or_null(status.action);
  json["confirmationCode"] = support::or_null(status.confirmation_code);
  return json;
}

support::OrderedJson status_json(const std::optional<AuthorizationStatus>& status) {
  return status ? status_json(*status) : support::OrderedJson(nullptr);
}

}  // namespace authorization
