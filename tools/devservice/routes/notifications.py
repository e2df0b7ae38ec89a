"""Attention notifications: POST {console}/api/desktop/notifications.

The body is held to the client's exact wire form: Content-Type exactly
"application/json", no Authorization header, compact JSON, keys in byte order
and nothing else:
  claim   {"action":"claim","clientId","clientToken"}
  report  {"action":"report","clientId","clientToken","delivered":true,"deliveryId"}
          {"action":"report","clientId","clientToken","delivered":false,"deliveryId","error"}
  set     {"action":"set","clientId","clientToken","enabled":true}
A body that breaks it is answered 400 and added to "violations" in the module
state. The pair must name a client of the client_session module that is not
revoked, or be listed in "tokens" ({clientId: clientToken}) here; else 401.

Each action takes its answer from its own queue ("notifications-claim",
"notifications-report", "notifications-set"; one queued item answers one
request):
  {"items": [...]}          claim only: {"enabled","ownerKnown","notifications": items}
                            with the module state's "enabled" and "ownerKnown"
  {"answer": <json>}        that JSON value as the 200 body
  {"raw": "text"}           that body as is, as application/json
  {"status": 401}           that status with an empty JSON object
  {"shape": "<name>"}       a named malformed claim answer (SHAPES below)
  {"delayMs": N, ...}       waits first (stalls); combined with any form above
  {"close": true}           drops the connection without an answer
With nothing queued: claim answers {"enabled","ownerKnown","notifications":[]}
(or a demo item, below), report {"ok":true}, set {"enabled":true} and sets
the module state's "enabled" to true.

Module state "notifications":
  enabled, ownerKnown  the service's switches (default true)
  tokens               extra accepted client pairs
  demoEverySeconds     with a number: a claim with an empty queue hands out one
                       demo item when this many seconds have passed since the
                       last one (the first at once); `make run` sets it
  claims, sets         how many such requests were answered
  reports              [{"deliveryId","delivered","error"}] in arrival order
  violations           what the module refused

item(kind, ...) in this module builds a valid item; tests may queue any JSON.
"""

import itertools
import json
import secrets
import time

from service import Response, json_response
from wire import WireError, strict_body

MODULE = "notifications"
KINDS = ["assigned", "mentioned", "handoff_offered", "approval_requested", "update"]


def delivery_id():
    return "outbound-" + secrets.token_hex(16)


def item(kind="assigned", title="Проверить отчёт", path="/work/demo-1", id=None):
    return {"id": id or delivery_id(), "kind": kind, "workItemTitle": title, "path": path}


SHAPES = {
    "null_list": {"enabled": True, "ownerKnown": True, "notifications": None},
    "unknown_kind": {"enabled": True, "ownerKnown": True,
                     "notifications": [item(), dict(item(), kind="closed")]},
    "kind_case": {"enabled": True, "ownerKnown": True,
                  "notifications": [dict(item(), kind="Assigned")]},
    "bad_id": {"enabled": True, "ownerKnown": True,
               "notifications": [dict(item(), id="outbound-" + "g" * 32)]},
    "missing_path": {"enabled": True, "ownerKnown": True,
                     "notifications": [{"id": delivery_id(), "kind": "update"}]},
    "foreign_path": {"enabled": True, "ownerKnown": True,
                     "notifications": [item(path="https://elsewhere.test/work/x")]},
    "enabled_missing": {"ownerKnown": True, "notifications": []},
    "enabled_text": {"enabled": "true", "ownerKnown": True},
    "not_object": [],
}
RAW_SHAPES = {
    "duplicate_key": '{"enabled":true,"ownerKnown":true,"enabled":false,"notifications":[]}',
    "not_json": "<html><body>Sign in</body></html>",
    "trailing_value": '{"enabled":true,"ownerKnown":true}{}',
}

WIRE_KEYS = {
    "claim": ["action", "clientId", "clientToken"],
    "set": ["action", "clientId", "clientToken", "enabled"],
}


def register(service):
    demo_kinds = itertools.cycle(KINDS)

    def violation(message):
        with service.lock():
            service.state(MODULE).setdefault("violations", []).append(message)
        return json_response({"error": "invalid_request", "detail": message}, status=400)

    def known(body):
        with service.lock():
            record = service.state("client_session").get("clients", {}).get(body["clientId"])
            tokens = service.state(MODULE).get("tokens") or {}
        if record is not None and not record.get("revoked") and record.get("token") == body["clientToken"]:
            return True
        return tokens.get(body["clientId"]) == body["clientToken"]

    def read_body(request):
        """The body after the wire checks, or a Response."""
        try:
            value = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            value = None
        action = value.get("action") if isinstance(value, dict) else None
        if action == "report":
            keys = ["action", "clientId", "clientToken", "delivered", "deliveryId"]
            if isinstance(value, dict) and value.get("delivered") is False:
                keys.append("error")
        else:
            keys = WIRE_KEYS.get(action)
        if keys is None:
            return None, violation("unknown action %r" % (action,))
        try:
            body = strict_body(request, keys)
        except WireError as error:
            return None, violation(str(error))
        if not isinstance(body["clientId"], str) or not isinstance(body["clientToken"], str):
            return None, violation("clientId and clientToken must be texts")
        if action == "set" and body["enabled"] is not True:
            return None, violation("set must carry enabled true")
        if action == "report":
            if not isinstance(body["deliveryId"], str):
                return None, violation("deliveryId must be a text")
            if body["delivered"] is False and not isinstance(body["error"], str):
                return None, violation("error must be a text")
            if body["delivered"] is not True and body["delivered"] is not False:
                return None, violation("delivered must be a boolean")
        return body, None

    def scripted(queued, default):
        """The Response for a queued item (None: use `default()`)."""
        if queued is None:
            return default()
        if not isinstance(queued, dict):
            return json_response({"error": "unreadable queue item"}, status=500)
        if queued.get("delayMs"):
            time.sleep(queued["delayMs"] / 1000.0)
        if queued.get("close"):
            return Response(200, b"", close=True)
        if "raw" in queued:
            return Response(int(queued.get("status", 200)), queued["raw"],
                            content_type="application/json")
        if "answer" in queued:
            return json_response(queued["answer"], status=int(queued.get("status", 200)))
        if "status" in queued:
            return json_response({}, status=int(queued["status"]))
        if "shape" in queued:
            shape = queued["shape"]
            if shape in RAW_SHAPES:
                return Response(200, RAW_SHAPES[shape], content_type="application/json")
            if shape in SHAPES:
                return json_response(SHAPES[shape])
            return json_response({"error": "unknown shape %r" % shape}, status=500)
        if "items" in queued:
            return claim_answer(queued["items"])
        if "delayMs" in queued:
            return default()
        return json_response({"error": "unreadable queue item"}, status=500)

    def claim_answer(items):
        state = service.state_copy(MODULE)
        return json_response({"enabled": state.get("enabled", True),
                              "ownerKnown": state.get("ownerKnown", True),
                              "notifications": items})

    def demo_items():
        with service.lock():
            state = service.state(MODULE)
            every = state.get("demoEverySeconds")
            last = state.get("demoLast")
            now = time.monotonic()
            if not isinstance(every, (int, float)) or (last is not None and now - last < every):
                return []
            state["demoLast"] = now
            number = state["demoCount"] = state.get("demoCount", 0) + 1
        return [item(kind=next(demo_kinds), title="Демонстрационная задача №%d" % number,
                     path="/work/demo-%d" % number)]

    def count(name):
        with service.lock():
            state = service.state(MODULE)
            state[name] = state.get(name, 0) + 1

    def handle(request):
        body, refused = read_body(request)
        if refused is not None:
            return refused
        if not known(body):
            return json_response({"error": "unauthorized"}, status=401)
        action = body["action"]
        queued = service.queues.pop("notifications-" + action, timeout_s=0)
        if action == "claim":
            count("claims")
            return scripted(queued, lambda: claim_answer(demo_items()))
        if action == "report":
            with service.lock():
                service.state(MODULE).setdefault("reports", []).append(
                    {"deliveryId": body["deliveryId"], "delivered": body["delivered"],
                     "error": body.get("error")})
            return scripted(queued, lambda: {"ok": True})
        count("sets")

        def switched_on():
            with service.lock():
                service.state(MODULE)["enabled"] = True
            return {"enabled": True}
        return scripted(queued, switched_on)

    service.route("POST", "console", "/api/desktop/notifications", handle)
