"""The notifications route holds each request to the client's exact wire form
and paces its demonstration items; the C++ tests rely on both."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_server import RunningService  # noqa: E402

PATH = "/api/desktop/notifications"
CLIENT = {"clientId": "client-1", "clientToken": "t" * 43}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class Notifications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = RunningService("--routes=notifications,client_session,browser_authorizations")

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        self.service.control("POST", "/reset", {})
        self.service.control("POST", "/state/notifications",
                             {"tokens": {CLIENT["clientId"]: CLIENT["clientToken"]}})

    def post(self, body, content_type="application/json"):
        connection = self.service.connection()
        connection.request("POST", PATH, body=body, headers={"Content-Type": content_type})
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response.status, payload

    def body(self, action, **rest):
        value = {"action": action}
        value.update(CLIENT)
        value.update(rest)
        return compact(value)

    def test_exact_bodies_are_answered_and_reports_recorded(self):
        self.assertEqual(self.post(self.body("claim")),
                         (200, b'{"enabled":true,"ownerKnown":true,"notifications":[]}'))
        self.assertEqual(self.post(self.body("report", delivered=False, deliveryId="d1",
                                             error="boom"))[0], 200)
        self.assertEqual(self.post(self.body("set", enabled=True))[0], 200)
        _, state = self.service.control("GET", "/state/notifications")
        self.assertEqual(state["reports"],
                         [{"deliveryId": "d1", "delivered": False, "error": "boom"}])
        self.assertEqual((state["claims"], state["sets"]), (1, 1))

    def test_bodies_off_the_wire_form_are_refused_and_recorded(self):
        bad = [
            self.body("set", enabled=False),
            self.body("report", delivered=True, deliveryId="d1", error="x"),
            self.body("report", delivered=False, deliveryId="d1"),
            compact({"clientId": CLIENT["clientId"], "action": "claim",
                     "clientToken": CLIENT["clientToken"]}),
            json.dumps({"action": "claim", **CLIENT}).encode(),  # not compact
            self.body("close"),
            b"not json",
        ]
        for body in bad:
            self.assertEqual(self.post(body)[0], 400, body)
        self.assertEqual(self.post(self.body("claim"), content_type="text/plain")[0], 400)
        _, state = self.service.control("GET", "/state/notifications")
        self.assertEqual(len(state["violations"]), len(bad) + 1)
        unknown = compact({"action": "claim", "clientId": "other", "clientToken": "x"})
        self.assertEqual(self.post(unknown)[0], 401)

    def test_demonstration_items_are_paced(self):
        self.service.control("POST", "/state/notifications", {"demoEverySeconds": 3600})
        first = json.loads(self.post(self.body("claim"))[1])
        second = json.loads(self.post(self.body("claim"))[1])
        self.assertEqual(len(first["notifications"]), 1)
        item = first["notifications"][0]
        self.assertRegex(item["id"], r"^outbound-[0-9a-f]{32}$")
        self.assertRegex(item["path"], r"^/work/demo-\d+$")
        self.assertEqual(second["notifications"], [])
        # A queued answer comes before any demonstration item.
        self.service.control("POST", "/queue/notifications-claim", {"item": {"status": 503}})
        self.assertEqual(self.post(self.body("claim"))[0], 503)


if __name__ == "__main__":
    unittest.main()
