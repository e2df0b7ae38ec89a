#!/usr/bin/python3
"""The local HTTPS service for tests and development.

Serves the console and the API on 127.0.0.1 under configurable prefixes,
answers from scripted rules first and route modules (routes/*.py) second,
records every request, and is driven by tests through /__control/.
See README.md beside this file for the control API.

At start it prints one JSON line on standard output:
  {"port": N, "origin": ..., "api_origin": ..., "console_origin": ...,
   "ca_file": ..., "state": ..., "pid": ...}
and nothing else afterwards.
"""

import argparse
import base64
import importlib
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import make_ca  # noqa: E402
from service import Request, Response, RuleError, Service, json_response  # noqa: E402

CONTROL = "/__control"
HANDSHAKE_TIMEOUT_S = 10
IDLE_TIMEOUT_S = 120

_connection = threading.local()


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, service, context):
        self.service = service
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow or
        # failing client never holds up the accept loop.
        request.settimeout(HANDSHAKE_TIMEOUT_S)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            self.service.handshake_failed()
            return
        try:
            tls.settimeout(IDLE_TIMEOUT_S)
            _connection.id = self.service.connection_opened()
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer is normal here.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, ssl.SSLError, socket.timeout, OSError)):
            return
        super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devservice"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.server.verbose:
            sys.stderr.write("devservice: %s\n" % (format % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # --- reading -------------------------------------------------------------

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    # Trailer lines up to the blank one.
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    # --- dispatch ------------------------------------------------------------

    def dispatch(self):
        service = self.server.service
        split = urlsplit(self.path)
        path = unquote(split.path) or "/"
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        headers = [(name.lower(), value) for name, value in self.headers.items()]
        request = Request(self.command, path, split.query, headers, body,
                          connection=getattr(_connection, "id", 0))

        if path == CONTROL or path.startswith(CONTROL + "/"):
            self.answer(self.control(request, path[len(CONTROL):] or "/"))
            return

        service.record(request)
        response = service.scripted(request.method, path)
        if response is None:
            found = service.find_route(request.method, path)
            if found is None:
                response = json_response({"error": "no rule or route", "method": request.method,
                                          "path": path}, status=404)
            else:
                handler, request.route_path, request.params = found
                response = self.call(handler, request)
        self.answer(response)

    def call(self, handler, request):
        try:
            result = handler(request)
        except Exception:  # a broken handler answers 500 and says why
            text = traceback.format_exc()
            sys.stderr.write(text)
            return Response(500, text, content_type="text/plain; charset=utf-8")
        if isinstance(result, Response):
            return result
        return json_response(result)

    # --- control API ---------------------------------------------------------

    def control(self, request, sub):
        service = self.server.service
        method = request.method
        try:
            if sub == "/ping" and method == "GET":
                return json_response({"ok": True})
            if sub == "/reset" and method == "POST":
                service.reset()
                return json_response({"ok": True})
            if sub == "/rules":
                if method == "POST":
                    value = request.json()
                    if isinstance(value, dict) and "rules" in value:
                        value = value["rules"]
                    specs = value if isinstance(value, list) else [value]
                    return json_response({"ids": service.add_rules(specs)})
                if method == "GET":
                    return json_response({"rules": service.rules()})
                if method == "DELETE":
                    service.clear_rules()
                    return json_response({"ok": True})
            if sub == "/requests":
                if method == "GET":
                    query = parse_qs(request.query)
                    since = int(query.get("since", ["0"])[0])
                    prefix = query.get("path_prefix", [None])[0]
                    return json_response({"requests": service.requests(since, prefix)})
                if method == "DELETE":
                    service.clear_requests()
                    return json_response({"ok": True})
            if sub == "/connections" and method == "GET":
                return json_response(service.connections())
            if sub.startswith("/queue/") and len(sub) > len("/queue/"):
                name = sub[len("/queue/"):]
                if method == "POST":
                    value = request.json()
                    if not isinstance(value, dict) or ("item" in value) == ("items" in value):
                        return json_response({"error": "send {\"item\": x} or {\"items\": [...]}"}, 400)
                    items = value["items"] if "items" in value else [value["item"]]
                    if not isinstance(items, list):
                        return json_response({"error": "items is a list"}, 400)
                    length = 0
                    for item in items:
                        length = service.queues.push(name, item)
                    return json_response({"length": length})
                if method == "GET":
                    return json_response({"items": service.queues.peek(name)})
            if sub.startswith("/state/") and len(sub) > len("/state/"):
                module = sub[len("/state/"):]
                if method == "GET":
                    return json_response(service.state_copy(module))
                if method == "POST":
                    value = request.json()
                    if not isinstance(value, dict):
                        return json_response({"error": "state is a JSON object"}, 400)
                    return json_response(service.merge_state(module, value))
        except RuleError as error:
            return json_response({"error": str(error)}, 400)
        except ValueError as error:
            return json_response({"error": "bad request: %s" % error}, 400)

        found = service.find_route(method, sub, control=True)
        if found is not None:
            handler, request.route_path, request.params = found
            return self.call(handler, request)
        return json_response({"error": "unknown control call", "method": method, "path": sub}, 404)

    # --- writing -------------------------------------------------------------

    def drop(self):
        """Ends the connection at once, without an answer or a TLS goodbye."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, response):
        try:
            self.write(response)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def write(self, response):
        if response.delay_ms:
            time.sleep(response.delay_ms / 1000.0)
        if response.close:
            self.drop()
            return
        body = response.body
        self.send_response(response.status)
        names = {name.lower() for name, _ in response.headers}
        for name, value in response.headers:
            self.send_header(name, value)
        declared = response.content_length
        if response.chunked or (response.endless_ms is not None and declared is None):
            if "transfer-encoding" not in names:
                self.send_header("Transfer-Encoding", "chunked")
        elif "content-length" not in names:
            self.send_header("Content-Length", str(len(body) if declared is None else declared))
        self.end_headers()
        if self.command == "HEAD":
            return
        if response.body_delay_ms:
            time.sleep(response.body_delay_ms / 1000.0)
        if response.endless_ms is not None:
            self.write_endless(body, response.endless_ms, chunked=declared is None)
            return

        limit = len(body) if response.cut_after is None else min(response.cut_after, len(body))
        if response.chunked:
            sent = 0
            step = 16384
            while sent < limit:
                piece = body[sent:min(sent + step, limit)]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                sent += len(piece)
            if response.cut_after is None:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body[:limit])
        self.wfile.flush()
        cut = response.cut_after is not None and response.cut_after < len(body)
        if cut or (declared is not None and declared != len(body) and not response.chunked):
            # The framing no longer holds: the client must see the end here.
            time.sleep(0.05)
            self.drop()


    def write_endless(self, body, limit_ms, chunked):
        """Repeats `body` until the client leaves or the time is up, then drops."""
        deadline = time.monotonic() + limit_ms / 1000.0
        piece = b"%x\r\n" % len(body) + body + b"\r\n" if chunked else body
        try:
            while time.monotonic() < deadline:
                self.wfile.write(piece)
        finally:
            self.drop()


def load_route_modules(service, only=None):
    folder = os.path.join(HERE, "routes")
    names = sorted(
        entry[:-3] for entry in os.listdir(folder)
        if entry.endswith(".py") and not entry.startswith("_")
    )
    if only is not None:
        names = [name for name in names if name in only]
    for name in names:
        module = importlib.import_module("routes." + name)
        service.current_module = name
        try:
            module.register(service)
        finally:
            service.current_module = None
    return names


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local HTTPS service for tests and development.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--state", required=True, help="folder for the test CA and keys")
    parser.add_argument("--api-prefix", default="/agent-api", help="path of the API origin")
    parser.add_argument("--console-prefix", default="", help="path of the console origin")
    parser.add_argument("--routes", default=None,
                        help="comma-separated route modules to load (default: all)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent went away)")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args(argv)

    for name, prefix in (("--api-prefix", args.api_prefix), ("--console-prefix", args.console_prefix)):
        if prefix and (not prefix.startswith("/") or prefix.endswith("/")):
            parser.error("%s must be empty or start with / and not end with /" % name)

    paths = make_ca.ensure(os.path.abspath(args.state))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(paths["server_cert"], paths["server_key"])
    context.set_alpn_protocols(["http/1.1"])

    service = Service(args.api_prefix, args.console_prefix, os.path.abspath(args.state))
    only = None if args.routes is None else {n for n in args.routes.split(",") if n}
    loaded = load_route_modules(service, only)

    server = TlsServer((args.host, args.port), service, context)
    server.verbose = args.verbose
    port = server.server_address[1]
    host = args.host if ":" not in args.host else "[%s]" % args.host
    service.origin = "https://%s:%d" % (host, port)

    # Connection threads may be mid-answer or waiting on a long poll: end the
    # process at once rather than unwinding them.
    def stop(signum, frame):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    sys.stdout.write(json.dumps({
        "port": port,
        "origin": service.origin,
        "api_origin": service.api_origin(),
        "console_origin": service.console_origin(),
        "ca_file": paths["ca_cert"],
        "state": service.state_dir,
        "routes": loaded,
        "pid": os.getpid(),
    }) + "\n")
    sys.stdout.flush()

    if args.exit_on_stdin_eof:
        def watch():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            os._exit(0)

        threading.Thread(target=watch, daemon=True).start()

    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
