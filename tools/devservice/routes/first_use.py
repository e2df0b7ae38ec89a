"""The first-use checklist: POST {console}/api/desktop/first-use.

The body is {"clientId","clientToken"} in the client's exact wire form (see
client_session); a body that breaks it is answered 400 and added to
"violations" in the module state. The pair must name a client of the
client_session module that is not revoked (seed "clients" there), else 401.

Module state "first_use" chooses the answer:
  status     answer this status with an empty JSON object (401, 404, 500 ...)
  delayMs    wait this long before answering (time-outs)
  shape      one of the named shapes below (default "valid")
  firstUse   a JSON value answered as {"firstUse": <it>} (overrides "shape")
  raw        a text answered as is, as application/json (overrides both)

Shapes:
  valid             computer and apps done, task not, memory not reported,
                    last used "codex"
  all_done          all four steps true while "complete" says false
  memory_missing    three steps true, "memory" left out, "complete" true
  step_as_text      "computer" given as the string "true"
  complete_missing  no "complete" member
  bad_provider      a valid record whose "lastUsedProvider" is "Codex"
  trailing_value    a valid body followed by a second JSON value
  duplicate_member  "complete" given twice
  not_object        the JSON array []
  not_json          an HTML page
"""

import json
import time

from service import Response, json_response
from wire import WireError, strict_body

MODULE = "first_use"

SHAPES = {
    "valid": {"firstUse": {"steps": {"computer": True, "apps": True, "task": False, "memory": None},
                           "complete": False, "lastUsedProvider": "codex"}},
    "all_done": {"firstUse": {"steps": {"computer": True, "apps": True, "task": True, "memory": True},
                              "complete": False, "lastUsedProvider": None}},
    "memory_missing": {"firstUse": {"steps": {"computer": True, "apps": True, "task": True},
                                    "complete": True}},
    "step_as_text": {"firstUse": {"steps": {"computer": "true", "apps": True, "task": True, "memory": True},
                                  "complete": False}},
    "complete_missing": {"firstUse": {"steps": {"computer": True}}},
    "bad_provider": {"firstUse": {"steps": {"computer": True}, "complete": False,
                                  "lastUsedProvider": "Codex"}},
    "not_object": [],
}

RAW_SHAPES = {
    "trailing_value": json.dumps(SHAPES["valid"], separators=(",", ":")) + "{}",
    "duplicate_member": '{"firstUse":{"steps":{},"complete":false,"complete":true}}',
    "not_json": "<html><body>Sign in</body></html>",
}


def register(service):
    def violation(message):
        with service.lock():
            service.state(MODULE).setdefault("violations", []).append(message)
        return json_response({"error": "invalid_request", "detail": message}, status=400)

    def first_use(request):
        try:
            body = strict_body(request, ["clientId", "clientToken"])
        except WireError as error:
            return violation(str(error))
        if not isinstance(body["clientId"], str) or not isinstance(body["clientToken"], str):
            return violation("clientId and clientToken must be texts")
        with service.lock():
            record = service.state("client_session").get("clients", {}).get(body["clientId"])
            known = (record is not None and not record.get("revoked")
                     and record.get("token") == body["clientToken"])
        state = service.state_copy(MODULE)
        delay_ms = state.get("delayMs", 0)
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        if not known:
            return json_response({"error": "unauthorized"}, status=401)
        if "status" in state:
            return json_response({}, status=int(state["status"]))
        if "raw" in state:
            return Response(200, state["raw"], content_type="application/json")
        if "firstUse" in state:
            return json_response({"firstUse": state["firstUse"]})
        shape = state.get("shape", "valid")
        if shape in RAW_SHAPES:
            return Response(200, RAW_SHAPES[shape], content_type="application/json")
        if shape in SHAPES:
            return json_response(SHAPES[shape])
        return json_response({"error": "unknown shape %r" % shape}, status=500)

    service.route("POST", "console", "/api/desktop/first-use", first_use)
