"""The browser-authorization and client-session routes hold every request to
the client's exact wire form; these tests show that a request that breaks it
is refused and recorded, so the C++ tests' "no violations" means something."""

import base64
import hashlib
import json
import os
import secrets
import sys
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_server import RunningService  # noqa: E402

API = "/agent-api"


def token():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


def challenge(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class BrowserAuthorizations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = RunningService("--routes=browser_authorizations,client_session")

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        self.service.control("POST", "/reset", {})

    def post(self, path, body, headers=None):
        connection = self.service.connection()
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        all_headers = {k: v for k, v in all_headers.items() if v is not None}
        connection.request("POST", API + path, body=body, headers=all_headers)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response.status, dict((k.lower(), v) for k, v in response.getheaders()), payload

    def create_body(self, verifier, **changes):
        body = {"displayName": "Мой Mac", "hostname": "host", "username": "ann", "platform": "linux",
                "providers": ["claude", "kimi"], "state": token(), "codeChallenge": challenge(verifier),
                "codeChallengeMethod": "S256", "redirectUri": "corvane://auth/callback",
                "confirmation": "code"}
        body.update(changes)
        return body

    def violations(self, module="browser_authorizations"):
        return self.service.control("GET", "/state/" + module)[1].get("violations", [])

    def created(self, verifier):
        status, _, payload = self.post("/v1/browser-authorizations", compact(self.create_body(verifier)))
        self.assertEqual(status, 201, payload)
        return json.loads(payload)["request"]

    def test_create_refuses_every_departure_from_the_wire_form(self):
        v = token()
        good = self.create_body(v)
        reordered = dict(reversed(list(good.items())))
        cases = [
            ("spaces", json.dumps(good).encode(), {}),
            ("key order", compact(reordered), {}),
            ("duplicate key", compact(good)[:-1] + b',"platform":"linux"}', {}),
            ("another platform", compact(dict(good, platform="macos")), {}),
            ("text content type", compact(good), {"Content-Type": "text/plain"}),
            ("charset in content type", compact(good), {"Content-Type": "application/json; charset=utf-8"}),
            ("authorization header", compact(good), {"Authorization": "Bearer x"}),
            ("missing key", compact({k: x for k, x in good.items() if k != "username"}), {}),
            ("scope null", compact(dict(good, activationScope=None)), {}),
            ("unknown scope", compact(dict(good, activationScope="everything")), {}),
            ("unknown provider", compact(dict(good, providers=["vim"])), {}),
            ("provider twice", compact(dict(good, providers=["kimi", "kimi"])), {}),
            ("plain method", compact(dict(good, codeChallengeMethod="plain")), {}),
            ("untrimmed name", compact(dict(good, displayName=" Mac ")), {}),
            ("short state", compact(dict(good, state="abc")), {}),
            ("other redirect", compact(dict(good, redirectUri="https://example.test/cb")), {}),
        ]
        for name, body, headers in cases:
            with self.subTest(name):
                self.service.control("POST", "/reset", {})
                status, _, _ = self.post("/v1/browser-authorizations", body, headers)
                self.assertEqual(status, 400)
                self.assertEqual(len(self.violations()), 1)
        self.service.control("POST", "/reset", {})
        status, _, _ = self.post("/v1/browser-authorizations",
                                 compact(dict(good, activationScope="all_projects")))
        self.assertEqual(status, 201)
        self.assertEqual(self.violations(), [])

    def test_pkce_and_single_use_codes_bound_to_their_request(self):
        va, vb = token(), token()
        a, b = self.created(va), self.created(vb)
        status, _, _ = self.post("/v1/browser-authorizations/%s/status" % a["id"],
                                 compact({"codeVerifier": vb}))
        self.assertEqual(status, 400)  # another request's verifier
        self.assertEqual(len(self.violations()), 1)

        _, approved = self.service.control("POST", "/browser-authorizations/%s/approve" % a["id"], {})
        status, _, payload = self.post("/v1/browser-authorizations/%s/status" % a["id"],
                                       compact({"codeVerifier": va}))
        self.assertEqual((status, json.loads(payload)["callbackUri"]), (200, approved["callbackUri"]))

        code = approved["code"]
        status, _, _ = self.post("/v1/browser-authorizations/redeem", compact({"code": code, "codeVerifier": vb}))
        self.assertEqual(status, 400)  # the code belongs to request a
        status, _, payload = self.post("/v1/browser-authorizations/redeem",
                                       compact({"codeVerifier": va, "code": code}))
        self.assertEqual(status, 400)  # key order
        status, _, payload = self.post("/v1/browser-authorizations/redeem",
                                       compact({"code": code, "codeVerifier": va}))
        self.assertEqual(status, 200, payload)
        client = json.loads(payload)["client"]
        status, _, _ = self.post("/v1/browser-authorizations/redeem", compact({"code": code, "codeVerifier": va}))
        self.assertEqual(status, 400)  # used once already

        body = compact({"clientId": client["id"], "clientToken": client["clientToken"]})
        self.assertEqual(self.post("/v1/client-session/identity", body)[0], 200)
        self.assertEqual(self.post("/v1/client-session/identity", body, {"Authorization": "x"})[0], 400)
        self.assertEqual(len(self.violations("client_session")), 1)
        self.assertEqual(self.post("/v1/client-session/disconnect", body)[0], 204)
        self.assertEqual(self.post("/v1/client-session/disconnect", body)[0], 401)
        self.assertEqual(self.post("/v1/client-session/identity", body)[0], 401)

    def test_redemption_carries_the_scripted_release_trust(self):
        trust = {"keys": {"rel-key-2026-01": {"publicKey": "A" * 43 + "="}}}
        for name, state, expected in [("default", {}, None),
                                      ("scripted", {"releaseTrust": trust}, trust)]:
            with self.subTest(name):
                self.service.control("POST", "/reset", {})
                self.service.control("POST", "/state/browser_authorizations", state)
                verifier = token()
                request = self.created(verifier)
                _, approved = self.service.control(
                    "POST", "/browser-authorizations/%s/approve" % request["id"], {})
                status, _, payload = self.post("/v1/browser-authorizations/redeem",
                                               compact({"code": approved["code"], "codeVerifier": verifier}))
                self.assertEqual(status, 200, payload)
                self.assertEqual(json.loads(payload)["releaseTrust"], expected)

    def test_expiry_follows_the_service_clock(self):
        self.service.control("POST", "/state/browser_authorizations", {"now": 1767225600})
        v = token()
        request = self.created(v)
        self.assertEqual(request["expiresAt"], "2026-01-01T00:10:00Z")
        self.service.control("POST", "/state/browser_authorizations", {"now": 1767225600 + 600})
        status, _, payload = self.post("/v1/browser-authorizations/%s/status" % request["id"],
                                       compact({"codeVerifier": v}))
        self.assertEqual(json.loads(payload), {"status": "expired"})

    def test_denial_and_the_approval_page(self):
        v = token()
        request = self.created(v)
        connection = self.service.connection()
        connection.request("GET", "/connect/" + request["id"])
        page = connection.getresponse().read().decode()
        self.assertIn(request["confirmationCode"], page)
        self.assertIn("/connect/%s/deny" % request["id"], page)
        connection.request("POST", "/connect/%s/deny" % request["id"], body=b"")
        answer = connection.getresponse()
        answer.read()
        connection.close()
        self.assertEqual(answer.status, 303)
        self.assertTrue(answer.getheader("Location").startswith("corvane://auth/callback?state="))
        self.assertTrue(answer.getheader("Location").endswith("&error=access_denied"))
        self.service.control("POST", "/state/browser_authorizations", {"callbackInPoll": False})
        status, _, payload = self.post("/v1/browser-authorizations/%s/status" % request["id"],
                                       compact({"codeVerifier": v}))
        self.assertEqual(json.loads(payload), {"status": "denied"})

    def test_desired_takes_over_only_a_known_client_in_the_exact_form(self):
        tok = token()
        self.service.control("POST", "/state/client_session",
                             {"clients": {"legacy-1": {"token": tok, "displayName": "Old Mac"}}})
        body = {"clientId": "legacy-1", "clientToken": tok, "displayName": "Old Mac",
                "hostname": "host", "platform": "linux", "providers": ["codex"],
                "updatePolicy": "manual"}
        status, _, _ = self.post("/v1/client-session/desired", compact(dict(body, clientToken="x")))
        self.assertEqual(status, 401)
        reordered = dict(reversed(list(body.items())))
        status, _, _ = self.post("/v1/client-session/desired", compact(reordered))
        self.assertEqual(status, 400)
        self.assertEqual(len(self.violations("client_session")), 1)
        status, _, _ = self.post("/v1/client-session/desired", compact(body))
        self.assertEqual(status, 204)
        self.assertEqual(self.service.control("GET", "/state/client_session")[1]["desired"], [body])


if __name__ == "__main__":
    unittest.main()
