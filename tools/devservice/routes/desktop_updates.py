"""The application's own update feed and releases below the console origin.

  GET {console}/downloads/desktop/stable/latest.json
      the file "latest.json" of the module's folder
  GET {console}/downloads/desktop/releases/<file>
      the file "<file>" of that folder

Module state (GET/POST /__control/state/desktop_updates):

  "folder"  where the files come from (tools/run-dev.sh writes a signed feed
            and release there); missing: the feed answers 204 (no update)
            and every release 404

Tests script other answers (failures, slow or endless bodies, redirects)
with rules, which win over these routes.
"""

from service import Response

MODULE = "desktop_updates"
PREFIX = "/downloads/desktop/"


def register(service):
    def read(relative):
        return service.read_module_file(MODULE, relative)

    def feed(request):
        body = read("latest.json")
        if body is None:
            return Response(204)
        return Response(200, body, content_type="application/json")

    def release(request):
        body = read(request.params["file"])
        if body is None:
            return Response(404, "not found", content_type="text/plain")
        return Response(200, body, content_type="application/gzip")

    service.route("GET", "console", PREFIX + "stable/latest.json", feed)
    service.route("GET", "console", PREFIX + "releases/{file}", release)
