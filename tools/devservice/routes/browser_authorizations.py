"""Browser authorization of a computer: create, status, cancel, redeem, and the
console's approval page.

API (below the API prefix), all POST with a JSON body:
  /v1/browser-authorizations                 create -> {"request": {"id", "expiresAt", "confirmationCode"}}
  /v1/browser-authorizations/{id}/status     {"codeVerifier"} -> {"status", "callbackUri"?}
  /v1/browser-authorizations/{id}/cancel     {"codeVerifier"} -> 204
  /v1/browser-authorizations/redeem          {"code", "codeVerifier"} -> the stored-redemption document

Every request is held to the client's exact wire form: Content-Type exactly
"application/json", no Authorization header, and a body that is compact JSON
with the keys in the client's order and no key twice (the body must equal its
own compact re-serialisation byte for byte). A request that breaks the form is
answered 400 and added to "violations" in the module state, so a test can
assert that none happened. The status, cancel and redeem calls must carry the
PKCE verifier whose S256 challenge was sent at create (else 400 and a
violation). Codes are issued on approval, bound to that request, and work once.

Console (below the console prefix), for a person enrolling a development build:
  GET  /connect/{id}           a plain page with the request and two buttons
  POST /connect/{id}/approve   approves; sends the browser to corvane://auth/callback?state=..&code=..
  POST /connect/{id}/deny      denies;   sends the browser to corvane://auth/callback?state=..&error=access_denied

Control (below /__control):
  GET  /browser-authorizations                 {"requests": [...]} every request, oldest first
  POST /browser-authorizations/{id}/approve    -> {"callbackUri", "code"}
  POST /browser-authorizations/{id}/deny       -> {"callbackUri"}
  POST /browser-authorizations/{id}/expire     the service ends it as expired
  POST /browser-authorizations/{id}/cancel     the service ends it as cancelled
  ("latest" may stand for the id of the newest request.)

Module state "browser_authorizations" (merge through /__control/state/...):
  now              the service's clock, epoch seconds (default: real time)
  lifetimeSeconds  how long a created request lives (default 600)
  expiresAt        a text sent verbatim as "expiresAt" instead of the real one
  confirmationCode a text sent instead of a fresh six-digit code
  callbackInPoll   false: "approved"/"denied" polls carry no "callbackUri" (default true)
  releaseTrust     the redemption's "releaseTrust", sent as given (default null; a
                   development run that syncs sets the release key here, as the
                   real service sends it)
  hold             list of calls ("create", "status", "cancel", "redeem") that wait,
                   after their checks, until the test pushes an item on the queue
                   "hold-<call>" (at most 30 s)
  dropAnswer       list of calls whose work is done but whose answer is lost
                   (the connection is dropped instead)
  violations       what the module refused, for tests to read

Redeemed clients are registered with the client_session module (identity and
disconnect accept them). Anything else (HTTP errors, malformed, duplicate-key
or wrong-type answers, delays) is scripted with the service's generic rules,
which come before these routes.
"""

import base64
import hashlib
import html
import json
import re
import secrets
import threading
import time
from datetime import datetime, timezone
from urllib.parse import quote

import routes.client_session as client_session
from service import Response, json_response
from wire import WireError, no_duplicates, strict_body, token

MODULE = "browser_authorizations"
REDIRECT_URI = "corvane://auth/callback"
PROVIDERS = ("kimi", "codex", "claude", "cursor", "opencode")
SCOPES = ("all_projects", "selected_projects")
TOKEN = re.compile(r"^[A-Za-z0-9_-]{43}$")

CREATE_KEYS = ["displayName", "hostname", "username", "platform", "providers", "state",
               "codeChallenge", "codeChallengeMethod", "redirectUri", "confirmation"]

_lock = threading.RLock()
_requests = {}   # id -> dict
_order = []      # ids, oldest first
_codes = {}      # code -> request id


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def now(service):
    value = service.state_copy(MODULE).get("now")
    return float(value) if value is not None else time.time()


def rfc3339(seconds):
    return datetime.fromtimestamp(int(seconds), tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def violation(service, call, message):
    with service.lock():
        state = service.state(MODULE)
        state.setdefault("violations", []).append({"call": call, "message": message})
    return json_response({"error": "invalid_request", "detail": message}, status=400)


def hold_and_drop(service, call):
    """Waits while the call is held; answers whether its answer is to be dropped."""
    state = service.state_copy(MODULE)
    if call in (state.get("hold") or []):
        service.queues.pop("hold-" + call, timeout_s=30.0)
    return call in (state.get("dropAnswer") or [])


def callback_uri(entry):
    if entry["status"] == "approved":
        return "%s?state=%s&code=%s" % (REDIRECT_URI, quote(entry["state"]), quote(entry["code"]))
    if entry["status"] == "denied":
        return "%s?state=%s&error=access_denied" % (REDIRECT_URI, quote(entry["state"]))
    return None


def find(request_id):
    with _lock:
        if request_id == "latest":
            return _requests[_order[-1]] if _order else None
        return _requests.get(request_id)


def refresh(service, entry):
    """Ends a waiting or approved request whose time has passed."""
    if entry["status"] in ("pending", "approved", "denied") and now(service) >= entry["expiresEpoch"]:
        entry["status"] = "expired"


def describe(entry):
    return {key: entry[key] for key in (
        "id", "status", "state", "codeChallenge", "expiresAt", "confirmationCode", "code",
        "codeUsed", "clientId", "body")}


def settle(service, entry, outcome):
    """Approves or denies a waiting request ("approved" or "denied"); answers its
    callback address, or None when the request no longer waits."""
    with _lock:
        refresh(service, entry)
        if entry["status"] != "pending":
            return None
        entry["status"] = outcome
        if outcome == "approved":
            entry["code"] = token()
            _codes[entry["code"]] = entry["id"]
        return callback_uri(entry)


def register(service):
    def reset():
        with _lock:
            _requests.clear()
            _order.clear()
            _codes.clear()

    service.on_reset(reset)

    # --- API -----------------------------------------------------------------

    def create(request):
        scope_given = False
        try:
            raw = json.loads(request.body.decode("utf-8"), object_pairs_hook=no_duplicates)
            scope_given = isinstance(raw, dict) and "activationScope" in raw
        except (UnicodeDecodeError, ValueError, WireError):
            pass
        try:
            body = strict_body(request, CREATE_KEYS + (["activationScope"] if scope_given else []))
        except WireError as error:
            return violation(service, "create", str(error))
        problems = []
        for key in ("displayName", "hostname", "username"):
            if not isinstance(body[key], str) or not body[key]:
                problems.append("%s is not a non-empty text" % key)
        if isinstance(body["displayName"], str) and body["displayName"] != body["displayName"].strip():
            problems.append("displayName is not trimmed")
        if body["platform"] != "linux":
            problems.append("platform is not linux")
        providers = body["providers"]
        if (not isinstance(providers, list) or not providers
                or any(p not in PROVIDERS for p in providers) or len(set(providers)) != len(providers)):
            problems.append("providers %r" % (providers,))
        for key in ("state", "codeChallenge"):
            if not isinstance(body[key], str) or not TOKEN.match(body[key]):
                problems.append("%s is not a 43-character token" % key)
        if body["codeChallengeMethod"] != "S256":
            problems.append("codeChallengeMethod is not S256")
        if body["redirectUri"] != REDIRECT_URI:
            problems.append("redirectUri is %r" % body["redirectUri"])
        if body["confirmation"] != "code":
            problems.append("confirmation is not code")
        if scope_given and body["activationScope"] not in SCOPES:
            problems.append("activationScope %r" % body["activationScope"])
        if problems:
            return violation(service, "create", "; ".join(problems))

        state = service.state_copy(MODULE)
        created = now(service)
        expires_epoch = created + float(state.get("lifetimeSeconds", 600))
        entry = {
            "id": token(),
            "status": "pending",
            "state": body["state"],
            "codeChallenge": body["codeChallenge"],
            "expiresEpoch": expires_epoch,
            "expiresAt": state.get("expiresAt", rfc3339(expires_epoch)),
            "confirmationCode": state.get("confirmationCode", "%06d" % secrets.randbelow(1000000)),
            "code": None,
            "codeUsed": False,
            "clientId": None,
            "body": body,
        }
        with _lock:
            _requests[entry["id"]] = entry
            _order.append(entry["id"])
        drop = hold_and_drop(service, "create")
        if drop:
            return Response(close=True)
        return json_response({"request": {"id": entry["id"], "expiresAt": entry["expiresAt"],
                                          "confirmationCode": entry["confirmationCode"]}}, status=201)

    def verified(request, call, keys):
        """(entry, body, None) after the form and PKCE checks, or (None, None, a Response)."""
        try:
            body = strict_body(request, keys)
        except WireError as error:
            return None, None, violation(service, call, str(error))
        if not isinstance(body["codeVerifier"], str) or not TOKEN.match(body["codeVerifier"]):
            return None, None, violation(service, call, "codeVerifier is not a 43-character token")
        if call == "redeem":
            with _lock:
                request_id = _codes.get(body["code"]) if isinstance(body["code"], str) else None
                entry = _requests.get(request_id) if request_id else None
            if entry is None:
                return None, None, json_response({"error": "invalid_grant"}, status=400)
        else:
            entry = find(request.params["id"])
            if entry is None:
                return None, None, json_response({"error": "not_found"}, status=404)
        if challenge_of(body["codeVerifier"]) != entry["codeChallenge"]:
            return None, None, violation(service, call, "codeVerifier does not match the challenge")
        return entry, body, None

    def status(request):
        entry, _, failure = verified(request, "status", ["codeVerifier"])
        if failure is not None:
            return failure
        with _lock:
            refresh(service, entry)
            answer = {"status": entry["status"]}
            uri = callback_uri(entry)
            if uri and service.state_copy(MODULE).get("callbackInPoll", True):
                answer["callbackUri"] = uri
        if hold_and_drop(service, "status"):
            return Response(close=True)
        return json_response(answer)

    def cancel(request):
        entry, _, failure = verified(request, "cancel", ["codeVerifier"])
        if failure is not None:
            return failure
        with _lock:
            refresh(service, entry)
            if entry["status"] in ("pending", "approved", "denied"):
                entry["status"] = "cancelled"
        if hold_and_drop(service, "cancel"):
            return Response(close=True)
        return Response(204)

    def redeem(request):
        entry, _, failure = verified(request, "redeem", ["code", "codeVerifier"])
        if failure is not None:
            return failure
        release_trust = service.state_copy(MODULE).get("releaseTrust")
        with _lock:
            refresh(service, entry)
            if entry["status"] != "approved" or entry["codeUsed"]:
                return json_response({"error": "invalid_grant", "status": entry["status"]},
                                     status=400)
            entry["codeUsed"] = True
            entry["status"] = "redeemed"
            body = entry["body"]
            client = client_session.issue_client(service, body["displayName"])
            entry["clientId"] = client["id"]
        document = {
            "client": {
                "id": client["id"],
                "clientToken": client["token"],
                "displayName": body["displayName"],
                "providers": body["providers"],
                "updatePolicy": "automatic",
            },
            "releaseTrust": release_trust,
        }
        if hold_and_drop(service, "redeem"):
            return Response(close=True)
        return json_response(document)

    service.route("POST", "api", "/v1/browser-authorizations", create)
    service.route("POST", "api", "/v1/browser-authorizations/redeem", redeem)
    service.route("POST", "api", "/v1/browser-authorizations/{id}/status", status)
    service.route("POST", "api", "/v1/browser-authorizations/{id}/cancel", cancel)

    # --- console approval page ------------------------------------------------

    def page(request):
        entry = find(request.params["id"])
        if entry is None:
            return Response(404, "<!doctype html><title>Not found</title><p>No such request.</p>",
                            content_type="text/html; charset=utf-8")
        with _lock:
            refresh(service, entry)
            status_text = entry["status"]
            body = entry["body"]
        base = service.console_prefix + "/connect/" + quote(entry["id"])
        buttons = ""
        if status_text == "pending":
            buttons = ('<form method="post" action="%s/approve"><button>Approve</button></form>'
                       '<form method="post" action="%s/deny"><button>Deny</button></form>'
                       % (base, base))
        text = ("<!doctype html><meta charset=utf-8><title>Connect this computer</title>"
                "<h1>Connect this computer</h1>"
                "<p>Computer: <b>%s</b> (%s, user %s)</p><p>Applications: %s</p>"
                "<p>Confirmation code: <b>%s</b></p><p>Status: %s</p>%s"
                % (html.escape(body["displayName"]), html.escape(body["hostname"]),
                   html.escape(body["username"]), html.escape(", ".join(body["providers"])),
                   html.escape(entry["confirmationCode"]), html.escape(status_text), buttons))
        return Response(200, text, content_type="text/html; charset=utf-8")

    def to_application(uri, verb):
        if uri is None:
            return Response(409, "<!doctype html><p>This request no longer waits for approval.</p>",
                            content_type="text/html; charset=utf-8")
        text = ('<!doctype html><meta charset=utf-8><title>%s</title>'
                '<p>%s. If the application did not open, <a href="%s">open it here</a>.</p>'
                % (verb, verb, html.escape(uri)))
        return Response(303, text, headers=[("Location", uri)],
                        content_type="text/html; charset=utf-8")

    def page_approve(request):
        entry = find(request.params["id"])
        return to_application(settle(service, entry, "approved") if entry else None, "Approved")

    def page_deny(request):
        entry = find(request.params["id"])
        return to_application(settle(service, entry, "denied") if entry else None, "Denied")

    service.route("GET", "console", "/connect/{id}", page)
    service.route("POST", "console", "/connect/{id}/approve", page_approve)
    service.route("POST", "console", "/connect/{id}/deny", page_deny)

    # --- control ----------------------------------------------------------------

    def control_list(request):
        with _lock:
            for request_id in _order:
                refresh(service, _requests[request_id])
            return {"requests": [describe(_requests[i]) for i in _order]}

    def control_action(action):
        def handler(request):
            entry = find(request.params["id"])
            if entry is None:
                return json_response({"error": "not_found"}, status=404)
            if action in ("approve", "deny"):
                uri = settle(service, entry, "approved" if action == "approve" else "denied")
                if uri is None:
                    return json_response({"error": "not pending", "status": entry["status"]}, 409)
                answer = {"callbackUri": uri}
                if action == "approve":
                    answer["code"] = entry["code"]
                return answer
            with _lock:
                entry["status"] = "expired" if action == "expire" else "cancelled"
            return {"status": entry["status"]}
        return handler

    service.control_route("GET", "/browser-authorizations", control_list)
    for action in ("approve", "deny", "expire", "cancel"):
        service.control_route("POST", "/browser-authorizations/{id}/" + action, control_action(action))
