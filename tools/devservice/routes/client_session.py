"""Client-session identity and disconnect.

API (below the API prefix), POST with the body {"clientId","clientToken"}:
  /v1/client-session/identity    -> {"client": {"id", "displayName", "organizationId",
                                    "organizationName", "ownerName"}}; 401 for an
                                    unknown or revoked client
  /v1/client-session/disconnect  -> 204, the client is revoked; 401 when it is
                                    unknown or already revoked
  /v1/client-session/desired     the companion asks to take over a client that an
                                 older installation runs. Body {"clientId",
                                 "clientToken", "displayName", "hostname",
                                 "platform", "providers", "updatePolicy"}: 204 when
                                 the client is known with that token (it then
                                 counts as taken over), 401 otherwise

The body is held to the client's exact wire form (Content-Type exactly
"application/json", no Authorization header, compact JSON, "clientId" then
"clientToken", no key twice); a request that breaks it is answered 400 and
added to "violations" in the module state.

Module state "client_session":
  clients     {clientId: {"token", "displayName", "organizationId",
              "organizationName", "ownerName", "revoked"}}; redemptions add
              to it, tests may seed it
  identity    an object answered by identity instead of the built one (any
              JSON value; malformed answers are scripted with rules)
  desired     every accepted "desired" body, in order; 5xx, 409, delays and
              dropped answers are scripted with rules
  violations  what the module refused
"""

import secrets

from service import Response, json_response
from wire import WireError, strict_body, token

MODULE = "client_session"


def issue_client(service, display_name):
    """Registers a new client; answers {"id", "token"}."""
    client_id = "client-" + secrets.token_hex(8)
    client_token = token()
    with service.lock():
        clients = service.state(MODULE).setdefault("clients", {})
        clients[client_id] = {
            "token": client_token,
            "displayName": display_name,
            "organizationId": "org-dev",
            "organizationName": "Development organisation",
            "ownerName": "Dev Owner",
            "revoked": False,
        }
    return {"id": client_id, "token": client_token}


def register(service):
    def violation(message):
        with service.lock():
            service.state(MODULE).setdefault("violations", []).append(message)
        return json_response({"error": "invalid_request", "detail": message}, status=400)

    def authenticated(request):
        """(client id, record) or a Response."""
        try:
            body = strict_body(request, ["clientId", "clientToken"])
        except WireError as error:
            return None, violation(str(error))
        if not isinstance(body["clientId"], str) or not isinstance(body["clientToken"], str):
            return None, violation("clientId and clientToken must be texts")
        with service.lock():
            record = service.state(MODULE).get("clients", {}).get(body["clientId"])
            if record is None or record.get("revoked") or record.get("token") != body["clientToken"]:
                return None, json_response({"error": "unauthorized"}, status=401)
            return body["clientId"], dict(record)

    def identity(request):
        client_id, found = authenticated(request)
        if client_id is None:
            return found
        scripted = service.state_copy(MODULE).get("identity")
        if scripted is not None:
            return json_response(scripted)
        return {"client": {
            "id": client_id,
            "displayName": found.get("displayName"),
            "organizationId": found.get("organizationId"),
            "organizationName": found.get("organizationName"),
            "ownerName": found.get("ownerName"),
        }}

    def disconnect(request):
        client_id, found = authenticated(request)
        if client_id is None:
            return found
        with service.lock():
            service.state(MODULE)["clients"][client_id]["revoked"] = True
        return Response(204)

    def desired(request):
        try:
            body = strict_body(request, ["clientId", "clientToken", "displayName", "hostname",
                                         "platform", "providers", "updatePolicy"])
        except WireError as error:
            return violation(str(error))
        texts = ["clientId", "clientToken", "displayName", "hostname", "platform", "updatePolicy"]
        if any(not isinstance(body[key], str) for key in texts) or not isinstance(
                body["providers"], list):
            return violation("desired body has a value of the wrong type")
        with service.lock():
            state = service.state(MODULE)
            record = state.get("clients", {}).get(body["clientId"])
            if record is None or record.get("revoked") or record.get("token") != body["clientToken"]:
                return json_response({"error": "unauthorized"}, status=401)
            state.setdefault("desired", []).append(body)
        return Response(204)

    service.route("POST", "api", "/v1/client-session/identity", identity)
    service.route("POST", "api", "/v1/client-session/disconnect", disconnect)
    service.route("POST", "api", "/v1/client-session/desired", desired)
