"""Answers a request with what arrived: a quick way to see what a client sends.

ANY {api}/__echo and ANY /__echo: {"method", "path", "routePath", "query",
"headers": [[name, value], ...], "bodyBase64", "connection"}.
"""

import base64


def _echo(request):
    return {
        "method": request.method,
        "path": request.path,
        "routePath": request.route_path,
        "query": request.query,
        "headers": [[name, value] for name, value in request.headers],
        "bodyBase64": base64.b64encode(request.body).decode("ascii"),
        "connection": request.connection,
    }


def register(service):
    service.route("*", "api", "/__echo", _echo)
    service.route("*", "root", "/__echo", _echo)
