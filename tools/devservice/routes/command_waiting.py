"""The server-command long poll: POST {api}/v1/client-session/command-waiting.

The body must be a JSON object with the texts "clientId" and "clientToken"
(else 400). When the module state holds "tokens" ({clientId: clientToken}),
a pair that is not listed is answered 401.

The request is held until the test queues an item on the queue
"command-waiting" or the hold time passes ("holdMs" in the module state,
default 1000). A queued item decides the answer:

  "cmd-1"                         {"waiting":true,"commandId":"cmd-1",
                                   "pollAfterSeconds":<pollAfterSeconds>}
  {"answer": {...}}               that JSON object as the 200 body
  {"status": 429, "retryAfter": "120"}
                                  429 with that Retry-After header (any
                                  text: "  +120 ", an HTTP date, ""); without
                                  "retryAfter" no such header is sent
  {"status": 401} / {"status": 503} ...
                                  that status with an empty JSON body
  {"raw": "text", "status": 200}  that body as is (malformed answers)

With nothing queued the answer is {"waiting":false,"commandId":null,
"pollAfterSeconds":<pollAfterSeconds>}. "pollAfterSeconds" in the module
state (default null) is copied into both forms; "holdMs" 0 answers at once.

Control: GET/POST /__control/state/command_waiting reads or merges the state;
the queue is /__control/queue/command-waiting.
"""

from service import Response, json_response

QUEUE = "command-waiting"
MODULE = "command_waiting"


def register(service):
    def handle(request):
        try:
            body = request.json()
        except (ValueError, UnicodeDecodeError):
            body = None
        if (not isinstance(body, dict) or not isinstance(body.get("clientId"), str)
                or not isinstance(body.get("clientToken"), str)):
            return json_response({"error": "invalid_request"}, status=400)

        state = service.state_copy(MODULE)
        tokens = state.get("tokens")
        if isinstance(tokens, dict) and tokens.get(body["clientId"]) != body["clientToken"]:
            return json_response({"error": "unauthorized"}, status=401)

        poll_after = state.get("pollAfterSeconds")
        hold_ms = state.get("holdMs", 1000)
        item = service.queues.pop(QUEUE, timeout_s=max(0, hold_ms) / 1000.0)

        if item is None:
            return json_response({"waiting": False, "commandId": None,
                                  "pollAfterSeconds": poll_after})
        if isinstance(item, str):
            return json_response({"waiting": True, "commandId": item,
                                  "pollAfterSeconds": poll_after})
        if isinstance(item, dict) and "answer" in item:
            return json_response(item["answer"], status=int(item.get("status", 200)))
        if isinstance(item, dict) and "raw" in item:
            return Response(int(item.get("status", 200)), item["raw"],
                            content_type="application/json")
        if isinstance(item, dict) and "status" in item:
            headers = []
            if "retryAfter" in item:
                headers.append(("Retry-After", str(item["retryAfter"])))
            return json_response({}, status=int(item["status"]), headers=headers)
        return json_response({"error": "unreadable queue item"}, status=500)

    service.route("POST", "api", "/v1/client-session/command-waiting", handle)
