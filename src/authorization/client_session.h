// The body with which every client-session call proves which client it is:
// {"clientId":...,"clientToken":...}, compact, keys in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/result.h"
#include "support/secret.h"

namespace authorization {

// Written straight into wiped text; no unwiped copy of the token is made.
support::SecretText client_session_request(std::string_view client_id,
                                           std::string_view client_token);

// POST `api_origin` + `path` with that body ("application/json", no other
// header). Blocking, bounded by the client's time-out.
support::Result<support::HttpResponse, support::HttpError> post_client_session(
    const support::HttpClient& client, const std::string& api_origin, std::string_view path,
    std::string_view client_id, std::string_view client_token);

// The status the service answered with: the answer's, or that of an answer
// whose status line arrived before its body failed (cut off, too large).
// nullopt when no status line arrived at all.
std::optional<long> answered_status(
    const support::Result<support::HttpResponse, support::HttpError>& answer);

// Whether the service confirmed a revocation (the disconnect call): it
// answered 2xx, or 401 (it no longer accepts the token, which is what the
// revocation was for). Only the status counts, never the body.
bool revocation_confirmed(const support::Result<support::HttpResponse, support::HttpError>& answer);

}  // namespace authorization
