"""The local service driven over HTTPS the way tests in any language drive it,
plus its routing pieces on their own."""

import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)

from service import Queues, Route, Rule, RuleError  # noqa: E402


class RunningService:
    def __init__(self, *extra):
        self.state = tempfile.mkdtemp(prefix="devservice-test-")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "server.py"), "--port", "0",
             "--state", self.state, "--exit-on-stdin-eof", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.start = json.loads(self.process.stdout.readline())
        self.context = ssl.create_default_context(cafile=self.start["ca_file"])

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.start["port"], context=self.context,
                                           timeout=10)

    def call(self, method, path, body=None, connection=None):
        own = connection is None
        connection = connection or self.connection()
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        connection.request(method, path, body=data)
        response = connection.getresponse()
        payload = response.read()
        if own:
            connection.close()
        return response.status, dict((k.lower(), v) for k, v in response.getheaders()), payload

    def control(self, method, path, body=None):
        status, _, payload = self.call(method, "/__control" + path, body)
        return status, json.loads(payload)

    def close(self):
        self.process.stdin.close()  # the service ends when its input closes
        try:
            self.process.wait(timeout=10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.process.stdout.close()
            shutil.rmtree(self.state, ignore_errors=True)


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = RunningService("--api-prefix", "/agent-api")

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        self.assertEqual(self.service.control("POST", "/reset")[0], 200)

    def test_start_line_names_origins_and_trusted_ca(self):
        start = self.service.start
        self.assertEqual(start["origin"], "https://127.0.0.1:%d" % start["port"])
        self.assertEqual(start["api_origin"], start["origin"] + "/agent-api")
        self.assertEqual(start["console_origin"], start["origin"])
        self.assertIn("echo", start["routes"])

    def test_rules_are_ordered_counted_and_take_precedence_over_routes(self):
        self.service.control("POST", "/rules", {"rules": [
            {"method": "POST", "path": "/agent-api/__echo", "times": 2, "status": 409, "json": {"n": 1}},
            {"path_prefix": "/agent-api/__e", "times": 1, "body_base64": base64.b64encode(b"\x00\x01").decode()},
        ]})
        answers = [self.service.call("POST", "/agent-api/__echo", b"x")[0::2] for _ in range(4)]
        self.assertEqual(answers[0], (409, b'{"n":1}'))
        self.assertEqual(answers[1], (409, b'{"n":1}'))
        self.assertEqual(answers[2], (200, b"\x00\x01"))
        # Rules spent: the route module answers.
        self.assertEqual(answers[3][0], 200)
        self.assertEqual(json.loads(answers[3][1])["routePath"], "/__echo")
        _, listed = self.service.control("GET", "/rules")
        self.assertEqual([(r["served"], r["remaining"]) for r in listed["rules"]], [(2, 0), (1, 0)])

    def test_requests_are_recorded_with_raw_body_and_connection(self):
        connection = self.service.connection()
        self.service.call("PUT", "/a?x=1", b"\xff\x00raw", connection)
        self.service.call("GET", "/b", None, connection)
        connection.close()
        _, recorded = self.service.control("GET", "/requests")
        entries = recorded["requests"]
        self.assertEqual([(e["method"], e["path"], e["query"]) for e in entries],
                         [("PUT", "/a", "x=1"), ("GET", "/b", "")])
        self.assertEqual(base64.b64decode(entries[0]["body_base64"]), b"\xff\x00raw")
        self.assertNotIn("body_text", entries[0])
        self.assertEqual(entries[0]["connection"], entries[1]["connection"])
        _, only_b = self.service.control("GET", "/requests?path_prefix=/b")
        self.assertEqual([e["path"] for e in only_b["requests"]], ["/b"])
        _, later = self.service.control("GET", "/requests?since=%d" % entries[0]["seq"])
        self.assertEqual([e["path"] for e in later["requests"]], ["/b"])

    def test_unmatched_requests_get_404_and_are_still_recorded(self):
        status, _, body = self.service.call("GET", "/nothing/here")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["path"], "/nothing/here")
        self.assertEqual(len(self.service.control("GET", "/requests")[1]["requests"]), 1)

    def test_bad_rules_are_refused_whole(self):
        for rule in ({"path": "/x", "bogus": 1}, {"body": "no path"},
                     {"path": "/x", "path_prefix": "/x"}, {"path": "/x", "body": "a", "json": 1},
                     {"path": "/x", "body_base64": "***"}, [{"path": "/ok"}, {"path": "/x", "status": "abc"}]):
            status, answer = self.service.control("POST", "/rules", rule)
            self.assertEqual(status, 400, rule)
        self.assertEqual(self.service.control("GET", "/rules")[1]["rules"], [])

    def test_answer_shapes(self):
        self.service.control("POST", "/rules", [
            {"path": "/chunked", "body": "z" * 40000, "chunked": True},
            {"path": "/headers", "status": 302, "headers": {"Location": "/elsewhere", "X-A": "b"}},
        ])
        status, headers, body = self.service.call("GET", "/chunked")
        self.assertEqual((status, len(body), headers.get("transfer-encoding")), (200, 40000, "chunked"))
        status, headers, _ = self.service.call("GET", "/headers")
        self.assertEqual((status, headers["location"], headers["x-a"]), (302, "/elsewhere", "b"))

    def test_endless_bodies_repeat_until_the_client_leaves_or_the_time_is_up(self):
        self.service.control("POST", "/rules", [
            {"path": "/endless", "body": "0123456789" * 100, "endless_ms": 20000},
            {"path": "/endless-declared", "body": "x" * 1000, "content_length": 5000,
             "endless_ms": 300},
        ])
        connection = self.service.connection()
        connection.request("GET", "/endless")
        response = connection.getresponse()
        self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
        received = 0
        while received < 3_000_000:
            piece = response.read(65536)
            self.assertTrue(piece)
            received += len(piece)
        connection.close()  # the server stops on its next write

        connection = self.service.connection()
        connection.request("GET", "/endless-declared")
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Length"), "5000")
        self.assertEqual(len(response.read(5000)), 5000)
        connection.close()

    def test_queues_and_module_state(self):
        self.assertEqual(self.service.control("POST", "/queue/commands", {"items": [1, {"a": 2}]}),
                         (200, {"length": 2}))
        self.assertEqual(self.service.control("POST", "/queue/commands", {"item": "three"}),
                         (200, {"length": 3}))
        self.assertEqual(self.service.control("GET", "/queue/commands")[1], {"items": [1, {"a": 2}, "three"]})
        self.assertEqual(self.service.control("POST", "/queue/commands", {"nothing": 1})[0], 400)
        self.assertEqual(self.service.control("POST", "/state/demo", {"approved": True})[1], {"approved": True})
        self.assertEqual(self.service.control("POST", "/state/demo", {"n": 2})[1], {"approved": True, "n": 2})
        self.service.control("POST", "/reset")
        self.assertEqual(self.service.control("GET", "/queue/commands")[1], {"items": []})
        self.assertEqual(self.service.control("GET", "/state/demo")[1], {})

    def test_connections_are_counted_once_per_tls_connection(self):
        before = self.service.control("GET", "/connections")[1]["accepted"]
        connection = self.service.connection()
        for _ in range(3):
            self.service.call("GET", "/x", None, connection)
        connection.close()
        after = self.service.control("GET", "/connections")[1]["accepted"]
        # One for the kept-alive connection, one for this control call.
        self.assertEqual(after - before, 2)

    def test_unknown_control_call_is_404(self):
        self.assertEqual(self.service.control("GET", "/no-such-call")[0], 404)


class PiecesTest(unittest.TestCase):
    def test_route_patterns(self):
        cases = [
            # prefix, pattern, path, expected (route_path, params) or None
            ("/agent-api", "/v1/items/{id}/status", "/agent-api/v1/items/abc/status",
             ("/v1/items/abc/status", {"id": "abc"})),
            ("/agent-api", "/v1/items/{id}/status", "/agent-api/v1/items/a/b/status", None),
            ("/agent-api", "/v1/items", "/agent-api-other/v1/items", None),
            ("", "/downloads/*", "/downloads/client-runtime/x.tar.gz",
             ("/downloads/client-runtime/x.tar.gz", {})),
            ("", "/connect/{id}", "/connect/", None),
            ("/agent-api", "/", "/agent-api", ("/", {})),
        ]
        for prefix, pattern, path, expected in cases:
            with self.subTest(pattern=pattern, path=path):
                self.assertEqual(Route(None, "GET", prefix, pattern, None).match("GET", path), expected)
        self.assertIsNone(Route(None, "POST", "", "/x", None).match("GET", "/x"))
        self.assertIsNotNone(Route(None, "*", "", "/x", None).match("DELETE", "/x"))

    def test_rule_matching(self):
        rule = Rule(1, {"method": "get", "path_prefix": "/a/", "times": 1})
        self.assertFalse(rule.matches("POST", "/a/b"))
        self.assertFalse(rule.matches("GET", "/b"))
        self.assertTrue(rule.matches("GET", "/a/b"))
        with self.assertRaises(RuleError):
            Rule(2, {"path": "/x", "headers": 5})

    def test_queue_pop_waits_for_a_push(self):
        queues = Queues()
        self.assertIsNone(queues.pop("q", 0.05))
        threading.Timer(0.1, lambda: queues.push("q", "item")).start()
        started = time.monotonic()
        self.assertEqual(queues.pop("q", 5), "item")
        self.assertLess(time.monotonic() - started, 2)

    def test_clear_ends_waiting_pops_so_later_items_reach_later_waiters(self):
        # A long poll left over from an earlier case must not take the item
        # that a later case queues after a reset.
        queues = Queues()
        stale = []
        waiter = threading.Thread(target=lambda: stale.append(queues.pop("q", 5)))
        waiter.start()
        deadline = time.monotonic() + 2
        while not queues._cond._waiters and time.monotonic() < deadline:
            time.sleep(0.01)
        queues.clear()
        waiter.join(2)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(stale, [None])
        queues.push("q", "fresh")
        self.assertEqual(queues.pop("q", 1), "fresh")
        waiter.join()


if __name__ == "__main__":
    unittest.main()
