#include "authorization/client_session.h"

#include "authorization/secret_json.h"

namespace authorization {

support::SecretText client_session_request(std::string_view client_id,
                                           std::string_view client_token) {
  support::SecretText out;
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

}  // namespace authorization
