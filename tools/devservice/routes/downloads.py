"""Runtime downloads below the console origin.

  GET {console}/downloads/client-runtime/latest.json
      the file "latest.json" of the module's folder
  GET {console}/downloads/client-runtime/<runtime id>/<archive>
      the file "<runtime id>/<archive>" of that folder

Module state (GET/POST /__control/state/downloads):

  "folder"     where the files come from (tools/test_runtime/runtime_gen.py
               writes archives there as <id>/<archive>); missing: every
               download answers 404
  "misbehave"  {"<request path>": plan}: how to answer that path instead;
               a plan holds any of
                 "status"          answer this status (the file is still the body)
                 "redirect"        answer 302 with this Location (a path or URL)
                 "body"            send this text instead of the file
                 "content_length"  declare this length instead of the real one
                 "cut_after"       send this many body bytes, then drop the connection
                 "delay_ms"        wait before answering
                 "body_delay_ms"   wait between headers and body (a stall)
                 "chunked"         no declared length at all
                 "close"           drop the connection without answering
                 "times"           apply the plan this many times, then serve
                                   normally again (omitted: always)
"""

from service import Response

MODULE = "downloads"
PREFIX = "/downloads/client-runtime/"
RESPONSE_KEYS = ("content_length", "cut_after", "delay_ms", "body_delay_ms", "chunked", "close")


def register(service):
    def take_plan(path):
        state = service.state(MODULE)
        with service.lock():
            plans = state.get("misbehave") or {}
            plan = plans.get(path)
            if not isinstance(plan, dict):
                return None
            times = plan.get("times")
            if times is not None:
                if times <= 0:
                    return None
                plan["times"] = times - 1
            return dict(plan)

    def read(relative):
        return service.read_module_file(MODULE, relative)

    def serve(request, relative, content_type):
        plan = take_plan(request.path)
        body = read(relative)
        if plan is None:
            if body is None:
                return Response(404, "not found", content_type="text/plain")
            return Response(200, body, content_type=content_type)
        if "redirect" in plan:
            return Response(int(plan.get("status", 302)), b"", [("Location", plan["redirect"])])
        if "body" in plan:
            body = plan["body"]
        status = int(plan.get("status", 200 if body is not None else 404))
        options = {key: plan[key] for key in RESPONSE_KEYS if key in plan}
        return Response(status, body or b"", content_type=content_type, **options)

    service.route("GET", "console", PREFIX + "latest.json",
                  lambda request: serve(request, "latest.json", "application/json"))
    service.route("GET", "console", PREFIX + "{id}/{archive}",
                  lambda request: serve(request, request.params["id"] + "/" + request.params["archive"],
                                        "application/gzip"))
