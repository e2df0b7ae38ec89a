"""The local service's state and the interface route modules use.

Everything here is safe to use from the server's many connection threads.

A route module (routes/<name>.py) defines `register(service)` and, from it,
calls `service.route(...)` for its endpoints; it may also call
`service.on_reset(fn)` and `service.control_route(...)`. Handlers receive a
`Request` and return a `Response` (or a dict/list, answered as JSON 200).
"""

import base64
import collections
import json
import os
import re
import threading
import time


class Response:
    """One answer, with the misbehaviours tests need.

    status, headers (list of (name, value)), body (bytes);
    delay_ms       wait before answering at all;
    close          drop the connection without answering;
    chunked        send the body with chunked transfer coding;
    content_length declare this length instead of len(body);
    body_delay_ms  wait between the headers and the body;
    cut_after      send only this many body bytes, then drop the connection;
    endless_ms     send the body again and again (chunked, or after the declared
                   content_length) until the client leaves or this many
                   milliseconds passed, then drop the connection.
    """

    def __init__(self, status=200, body=b"", headers=None, content_type=None, delay_ms=0,
                 close=False, chunked=False, content_length=None, body_delay_ms=0, cut_after=None,
                 endless_ms=None):
        self.status = int(status)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = bytes(body)
        self.headers = _header_list(headers)
        if content_type and not any(name.lower() == "content-type" for name, _ in self.headers):
            self.headers.append(("Content-Type", content_type))
        self.delay_ms = int(delay_ms or 0)
        self.close = bool(close)
        self.chunked = bool(chunked)
        self.content_length = None if content_length is None else int(content_length)
        self.body_delay_ms = int(body_delay_ms or 0)
        self.cut_after = None if cut_after is None else int(cut_after)
        self.endless_ms = None if endless_ms is None else int(endless_ms)
        if self.endless_ms is not None and not self.body:
            raise ValueError("an endless body needs a body to repeat")


def json_response(value, status=200, headers=None):
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return Response(status, body, headers, content_type="application/json")


def _header_list(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


class Request:
    """One received request.

    method, path (the full path, no query), query (raw text), route_path (the
    path below the matched prefix), params (from "{name}" pattern segments),
    headers (list of (lower-case name, value)), body (bytes), seq (its number
    in the record), connection (number of the TLS connection it came on).
    """

    def __init__(self, method, path, query, headers, body, seq=0, connection=0):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.seq = seq
        self.connection = connection
        self.route_path = path
        self.params = {}

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def json(self):
        """The body parsed as JSON; raises ValueError when it is not JSON."""
        return json.loads(self.body.decode("utf-8"))

    def query_params(self):
        from urllib.parse import parse_qs
        return parse_qs(self.query, keep_blank_values=True)

    def record(self):
        entry = {
            "seq": self.seq,
            "connection": self.connection,
            "time": self.time if hasattr(self, "time") else None,
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "headers": [[k, v] for k, v in self.headers],
            "body_base64": base64.b64encode(self.body).decode("ascii"),
        }
        try:
            entry["body_text"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            pass
        return entry


RULE_KEYS = {
    "method", "path", "path_prefix", "times", "status", "headers", "body", "body_base64", "json",
    "delay_ms", "close", "chunked", "content_length", "body_delay_ms", "cut_after", "endless_ms",
}


class RuleError(ValueError):
    pass


class Rule:
    def __init__(self, rule_id, spec):
        if not isinstance(spec, dict):
            raise RuleError("a rule is a JSON object")
        unknown = set(spec) - RULE_KEYS
        if unknown:
            raise RuleError("unknown rule keys: " + ", ".join(sorted(unknown)))
        if ("path" in spec) == ("path_prefix" in spec):
            raise RuleError("a rule needs exactly one of path and path_prefix")
        if sum(key in spec for key in ("body", "body_base64", "json")) > 1:
            raise RuleError("a rule has at most one of body, body_base64 and json")
        self.id = rule_id
        self.spec = spec
        method = spec.get("method")
        self.method = None if method in (None, "*") else str(method).upper()
        self.path = spec.get("path")
        self.path_prefix = spec.get("path_prefix")
        times = spec.get("times")
        self.remaining = None if times is None else int(times)
        self.served = 0
        # Built now so that a bad rule fails when it is added, not when served.
        self.response()

    def matches(self, method, path):
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.method is not None and self.method != method:
            return False
        if self.path is not None:
            return path == self.path
        return path.startswith(self.path_prefix)

    def response(self):
        spec = self.spec
        content_type = None
        if "json" in spec:
            body = json.dumps(spec["json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
            content_type = "application/json"
        elif "body_base64" in spec:
            try:
                body = base64.b64decode(spec["body_base64"], validate=True)
            except (ValueError, TypeError) as error:
                raise RuleError("body_base64 is not base64: %s" % error)
            content_type = "application/octet-stream"
        else:
            body = spec.get("body", "")
            if not isinstance(body, str):
                raise RuleError("body is a text")
            content_type = "text/plain; charset=utf-8"
        try:
            return Response(
                status=spec.get("status", 200), body=body, headers=spec.get("headers"),
                content_type=content_type, delay_ms=spec.get("delay_ms", 0),
                close=spec.get("close", False), chunked=spec.get("chunked", False),
                content_length=spec.get("content_length"),
                body_delay_ms=spec.get("body_delay_ms", 0), cut_after=spec.get("cut_after"),
                endless_ms=spec.get("endless_ms"),
            )
        except (TypeError, ValueError) as error:
            raise RuleError(str(error))

    def describe(self):
        return {"id": self.id, "rule": self.spec, "remaining": self.remaining, "served": self.served}


class Queues:
    """Named FIFO queues for long polls: tests push, route modules pop."""

    def __init__(self):
        self._cond = threading.Condition()
        self._items = collections.defaultdict(collections.deque)
        # Moves on at every clear, so that pops waiting from before a reset
        # end instead of taking items meant for the next case.
        self._generation = 0

    def push(self, name, item):
        with self._cond:
            self._items[name].append(item)
            self._cond.notify_all()
            return len(self._items[name])

    def pop(self, name, timeout_s=0.0):
        """The oldest item, waiting up to timeout_s for one; None when none
        came or the queues were cleared meanwhile."""
        deadline = time.monotonic() + max(0.0, timeout_s)
        with self._cond:
            generation = self._generation
            while not self._items[name]:
                left = deadline - time.monotonic()
                if left <= 0 or generation != self._generation:
                    return None
                self._cond.wait(left)
            return self._items[name].popleft()

    def peek(self, name):
        with self._cond:
            return list(self._items[name])

    def clear(self):
        with self._cond:
            self._items.clear()
            self._generation += 1
            self._cond.notify_all()


class Route:
    def __init__(self, module, method, prefix, pattern, handler):
        self.module = module
        self.method = None if method in (None, "*") else method.upper()
        self.prefix = prefix
        self.pattern = pattern
        self.handler = handler
        is_prefix = pattern.endswith("*")
        body = pattern[:-1] if is_prefix else pattern
        regex = ""
        for piece in re.split(r"(\{[A-Za-z_][A-Za-z0-9_]*\})", body):
            if piece.startswith("{") and piece.endswith("}"):
                regex += "(?P<%s>[^/]+)" % piece[1:-1]
            else:
                regex += re.escape(piece)
        self.regex = re.compile("^" + regex + (".*" if is_prefix else "") + "$")

    def match(self, method, path):
        if self.method is not None and self.method != method:
            return None
        if self.prefix:
            if path != self.prefix and not path.startswith(self.prefix + "/"):
                return None
            path = path[len(self.prefix):] or "/"
        found = self.regex.match(path)
        if found is None:
            return None
        return path, found.groupdict()


class Service:
    def __init__(self, api_prefix, console_prefix, state_dir):
        self.api_prefix = api_prefix
        self.console_prefix = console_prefix
        self.state_dir = state_dir
        self.origin = None  # set once the port is known
        self.queues = Queues()
        self._lock = threading.RLock()
        self._rules = []
        self._next_rule = 1
        self._requests = []
        self._next_seq = 1
        self._connections = 0
        self._failed_handshakes = 0
        self._routes = []
        self._control_routes = []
        self._reset_hooks = []
        self._module_state = collections.defaultdict(dict)
        self.current_module = None

    # --- origins -------------------------------------------------------------

    def api_origin(self):
        return self.origin + self.api_prefix

    def console_origin(self):
        return self.origin + self.console_prefix

    # --- route modules -------------------------------------------------------

    def route(self, method, where, pattern, handler):
        """Registers a default handler.

        where: "api" (below the API prefix), "console" (below the console
        prefix) or "root" (the path as is). pattern: a path such as
        "/v1/items/{id}/status"; a trailing "*" matches any rest.
        """
        prefixes = {"api": self.api_prefix, "console": self.console_prefix, "root": ""}
        if where not in prefixes:
            raise ValueError("where must be api, console or root")
        with self._lock:
            self._routes.append(Route(self.current_module, method, prefixes[where], pattern, handler))

    def control_route(self, method, pattern, handler):
        """A test-control endpoint below /__control/ (pattern as in `route`)."""
        with self._lock:
            self._control_routes.append(Route(self.current_module, method, "", pattern, handler))

    def on_reset(self, hook):
        with self._lock:
            self._reset_hooks.append(hook)

    def state(self, module):
        """The named module's mutable state dict; the same dict for the life of
        the service (reset empties it in place). Tests read and merge it
        through /__control/state/<module>. Hold `service.lock()` while
        handlers that may run at the same time change it."""
        with self._lock:
            return self._module_state[module]

    def merge_state(self, module, values):
        with self._lock:
            self._module_state[module].update(values)
            return dict(self._module_state[module])

    def state_copy(self, module):
        with self._lock:
            return dict(self._module_state[module])

    def read_module_file(self, module, relative):
        """The bytes of `relative` below the module's "folder", or None when
        the module has no folder, or the path leaves it or is not a file."""
        folder = self.state_copy(module).get("folder")
        if not folder:
            return None
        path = os.path.realpath(os.path.join(folder, relative))
        if not path.startswith(os.path.realpath(folder) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as handle:
            return handle.read()

    def lock(self):
        return self._lock

    # --- requests and rules --------------------------------------------------

    def record(self, request):
        with self._lock:
            request.seq = self._next_seq
            self._next_seq += 1
            request.time = time.time()
            self._requests.append(request)

    def requests(self, since=0, path_prefix=None):
        with self._lock:
            chosen = [r for r in self._requests if r.seq > since]
        if path_prefix:
            chosen = [r for r in chosen if r.path.startswith(path_prefix)]
        return [r.record() for r in chosen]

    def add_rules(self, specs):
        with self._lock:
            created = []
            for spec in specs:
                created.append(Rule(self._next_rule, spec))
                self._next_rule += 1
            self._rules.extend(created)
            return [rule.id for rule in created]

    def rules(self):
        with self._lock:
            return [rule.describe() for rule in self._rules]

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def scripted(self, method, path):
        """The answer of the first live rule for this request, or None."""
        with self._lock:
            for rule in self._rules:
                if rule.matches(method, path):
                    if rule.remaining is not None:
                        rule.remaining -= 1
                    rule.served += 1
                    return rule.response()
        return None

    def find_route(self, method, path, control=False):
        """(handler, route_path, params), or None."""
        with self._lock:
            routes = list(self._control_routes if control else self._routes)
        # Longer prefixes first, so the API below "/agent-api" wins over a
        # console route at the root.
        routes.sort(key=lambda r: -len(r.prefix))
        for route in routes:
            found = route.match(method, path)
            if found is not None:
                return route.handler, found[0], found[1]
        return None

    def connection_opened(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def handshake_failed(self):
        with self._lock:
            self._failed_handshakes += 1

    def connections(self):
        with self._lock:
            return {"accepted": self._connections, "failed_handshakes": self._failed_handshakes}

    def reset(self):
        with self._lock:
            self._rules.clear()
            self._requests.clear()
            # Cleared in place: modules may hold on to their state dict.
            for module_state in self._module_state.values():
                module_state.clear()
            hooks = list(self._reset_hooks)
        self.queues.clear()
        for hook in hooks:
            hook()

    def clear_requests(self):
        with self._lock:
            self._requests.clear()
