/*
 * Builds the client-session request body as wiped text and posts it. It then reads a status from
 * the answer: a status line that arrived before the body failed still counts, and a revocation
 * counts as confirmed on 2xx or 401.
 */
#include "authorization/client_session.h"

#include "authorization/secret_json.h"

namespace authorization {

support::SecretText client_session_request(std::string_view client_id,
                                           std::string_view client_token) {
  support::SecretText out;
  // The extra room is only a size hint for the fixed keys and quotes; escaping can still make the
  // text grow.
  out.reserve(client_id.size() + client_token.size() + 32);
  out.append("{\"clientId\":");
  append_json_string(out, client_id);
  out.append(",\"clientToken\":");
  append_json_string(out, client_token);
  out.append('}');
  return out;
}

support::Result<support::HttpResponse, support::HttpError> post_client_session(
    const support::HttpClient& client, const std::string& api_origin, std::string_view path,
    std::string_view client_id, std::string_view client_token) {
  std::string url = api_origin;
  url += path;
  return client.post_json(url, client_session_request(client_id, client_token));
}

std::optional<long> answered_status(
    const support::Result<support::HttpResponse, support::HttpError>& answer) {
  if (answer) return answer->status;
  // A nonzero status on the error means the status line came in before the body failed; zero means
  // no status line arrived.
  if (answer.error().status != 0) return answer.error().status;
  return std::nullopt;
}

bool revocation_confirmed(
    const support::Result<support::HttpResponse, support::HttpError>& answer) {
  const std::optional<long> status = answered_status(answer);
  return status && (support::is_success(*status) || *status == 401);
}

}  // namespace authorization
