#!/usr/bin/python3
"""The whole product in its window: a person enrols, syncs, checks, grants,
is notified, and disconnects, only by looking at the window and pressing
what it shows.

Run by run_app_tests.sh inside a private desktop session:

    workspace_e2e.py <development executable> <shipped executable> <artifact folder>

Nothing is invoked over the bridge: the page is read and its controls are
pressed through the development executable's page control. What a person
cannot press is done where it happens in life: the approval at the service,
the callback as a second launch, a click on the desktop's notification at
the fake notification server, a command queued at the service. A screenshot
of the display is saved after each step (workspace-NN-*.png).
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import app_driver  # noqa: E402
import app_e2e  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_NOTIFICATIONS = os.path.join(ROOT, "tests", "doubles", "fake_notification_server.py")
ARTIFACTS = None

CONSENT = {"key": "mcp:tracker:0123456789abcdef", "kind": "mcp", "title": "Трекер задач",
           "detail": "create_issue, close_issue"}
# What the sync-client double's connection check prints: one application
# that works, checked at the time of the call.
CHECK = {"checkedAt": "{now}", "status": "ok", "apps": [{
    "provider": "codex", "status": "ok", "reason": None, "workSessions": None,
    "services": [{"service": "collaboration", "status": "ok", "reason": None, "message": None,
                  "tools": 4, "projects": []}],
    "projects": []}]}


class Window:
    """The page as a person sees it: texts of elements, buttons by label."""

    def __init__(self, page):
        self.page = page

    def text(self, selector):
        return self.page.eval(f"const e = document.querySelector({json.dumps(selector)});"
                              " return e ? e.innerText : null;")

    def count(self, selector):
        return self.page.eval(f"return document.querySelectorAll({json.dumps(selector)}).length;")

    def wait_text(self, selector, predicate, timeout=60, what=None):
        deadline = time.monotonic() + timeout
        while True:
            value = self.text(selector)
            if value is not None and predicate(value):
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what or selector}: still {value!r}")
            time.sleep(0.2)

    def wait_count(self, selector, count, timeout=60):
        deadline = time.monotonic() + timeout
        while (found := self.count(selector)) != count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{selector}: {found} elements, not {count}")
            time.sleep(0.2)

    def press(self, label, scope="document", timeout=60):
        """Presses the enabled button that reads `label` inside `scope`."""
        self.page.wait_until(
            f"const root = document.querySelector({json.dumps(scope)}) || document;"
            " const b = [...root.querySelectorAll('button')]"
            f"   .find(b => b.innerText.trim() === {json.dumps(label)} && !b.disabled);"
            " if (!b) return false; b.click(); return true;", timeout)

    def toggle(self, row_label):
        """Clicks the switch of the setting row whose label starts so."""
        self.page.wait_until(
            "const row = [...document.querySelectorAll('.setting-row')]"
            f"   .find(r => r.innerText.trim().startsWith({json.dumps(row_label)}));"
            " const input = row && row.querySelector('input');"
            " if (!input || input.disabled) return false; input.click(); return true;")

    def type_into(self, selector, text):
        self.page.eval(
            f"const input = document.querySelector({json.dumps(selector)});"
            " const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            f" set.call(input, {json.dumps(text)});"
            " input.dispatchEvent(new Event('input', {bubbles: true})); return true;")


def screenshot(name):
    """The virtual display, cut to what is not black background."""
    path = os.path.join(ARTIFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        from PIL import Image
        with Image.open(path) as image:
            box = image.convert("L").point(lambda v: 255 if v > 4 else 0).getbbox()
            if box:
                image.crop(box).save(path)
    except ImportError:
        pass
    return path


class FakeNotificationServer:
    """The desktop's notification server on the private session bus."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_NOTIFICATIONS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("the fake notification server did not start")

    def call(self, method, *args):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
             "--object-path", "/org/freedesktop/Notifications",
             "--method", "org.corvane.test.FakeNotifications." + method, *args],
            check=True, capture_output=True, text=True, timeout=30)
        return out.stdout.strip()

    def notifications(self):
        # gdbus prints ('<json>',); the JSON is inside the quotes.
        text = self.call("Calls")
        return json.loads(text[text.index("'") + 1:text.rindex("'")])

    def stop(self):
        app_driver.stop_piped(self.proc)


class TheWholeProductInItsWindow(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        app_e2e.forget_credentials()
        home = os.path.join(app_e2e.private_root(), "workspace-home")
        cls.companion = app_e2e.Companion("workspace", home)
        cls.notifier = FakeNotificationServer()
        cls.set_sync_behaviour({"outcome": "succeeded"})
        # The client waits for one consent from the first moment.
        client = os.path.join(home, ".corvane", "client")
        os.makedirs(client, exist_ok=True)
        with open(os.path.join(client, "pending-consents.json"), "w") as handle:
            json.dump({"items": [CONSENT]}, handle)
        # Commands wait at the service until one is queued.
        cls.companion.service.control("POST", "/state/command_waiting", {"holdMs": 15000})

    @classmethod
    def set_sync_behaviour(cls, sync):
        """The sync-client double's behaviour, its syncs doing `sync`."""
        with open(os.path.join(cls.companion.double, "behaviour.json"), "w") as handle:
            json.dump({
                "sync": sync,
                "check-connection": {"stdout": json.dumps(CHECK) + "\n", "stdoutTimes": True},
                "grant-consent": {"writeFiles": {"pending-consents.json": {"items": []}}},
            }, handle)

    @classmethod
    def tearDownClass(cls):
        cls.companion.stop()
        cls.notifier.stop()
        app_e2e.forget_credentials()

    def test_enrol_sync_check_grant_notify_command_and_disconnect(self):
        companion = self.companion
        companion.launch("workspace")
        page = companion.page
        window = Window(page)
        page.listen("authorization-status", "sync-overview")

        # 1. The setup form, in Russian; the person names the computer and connects.
        window.wait_count(".setup-form", 1)
        window.press("Ру", scope=".language-switch")
        window.wait_text(".intro h1", lambda t: t == "Подключите этот компьютер")
        window.type_into(".setup-form input[type=text], .setup-form input:not([type])", "Ноутбук Анны")
        screenshot("workspace-01-setup")
        window.press("Подключить через браузер")
        awaiting = page.wait_event("authorization-status", lambda s: s["phase"] == "awaiting_browser")
        window.wait_count(".confirmation-code", 1)
        screenshot("workspace-02-awaiting-browser")

        # 2. Approved in the browser, which hands the callback to the desktop.
        approved = companion.service.control(
            "POST", f"/browser-authorizations/{awaiting['requestId']}/approve", {})
        subprocess.run([app_e2e.DEV, approved["callbackUri"]], env=companion.env, check=True,
                       timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window.wait_text("#ready-title", lambda t: t == "Компьютер подключён")
        window.wait_text(".ready-subtitle", lambda t: t == "Ноутбук Анны")
        window.wait_text("#status-title", lambda t: t == "Синхронизация ещё не установлена")
        screenshot("workspace-03-connected")

        # 3. The first sync installs the runtime and the client; syncing
        # again until the window says it synchronized, which then checks
        # the connections by itself.
        for attempt in range(3):
            before = len(page.events("sync-overview"))
            window.press("Настроить синхронизацию" if attempt == 0 else "Синхронизировать сейчас",
                         scope=".status-panel")
            page.wait_event("sync-overview", lambda o: o["state"] == "running", after=before)
            if attempt == 0:
                window.wait_text("#status-title", lambda t: t.endswith("…"))
                screenshot("workspace-04-first-sync-running")
            end = page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before,
                                  timeout=180)
            self.assertTrue(end["installed"], end)
            if any(e["mode"] == "sync" for e in companion.invocations()):
                break
        self.assertEqual(end["state"], "succeeded", end)
        title = window.wait_text("#status-title", lambda t: t.startswith("Всё работает"),
                                 what="the connection check's result")
        self.assertEqual(title, "Всё работает · 1 приложение")
        self.assertIn("check-connection", [e["mode"] for e in companion.invocations()])
        facts = window.text(".status-row .sync-facts")
        self.assertIn("Синхронизировано", facts)
        self.assertIn("Следующая синхронизация", facts)
        screenshot("workspace-05-synced-and-checked")

        # 4. The consent the client waits for, granted from the window.
        window.wait_text(".consent-panel:not(.terminal-notice)", lambda t: "Трекер задач" in t)
        screenshot("workspace-06-consent")
        syncs = len([e for e in companion.invocations() if e["mode"] == "sync"])
        before = len(page.events("sync-overview"))
        window.press("Разрешить", scope=".consent-panel")
        window.wait_count(".consent-panel", 0)
        grants = [e for e in companion.invocations() if e["mode"] == "grant-consent"]
        self.assertEqual(len(grants), 1)
        self.assertIn(CONSENT["key"], grants[0]["argv"])
        # The grant starts a sync, which the window follows to its end.
        page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before, timeout=180)
        window.wait_text("#status-title", lambda t: t.startswith("Всё работает"))
        self.assertEqual(len([e for e in companion.invocations() if e["mode"] == "sync"]), syncs + 1)
        screenshot("workspace-07-consent-granted")

        # 5. Notifications on; two items wait at the service and reach the
        # desktop and the window. A click on the desktop's notification opens
        # the first item's page, the window's «Открыть» the second's; each is
        # forgotten once opened.
        items = [{"id": "outbound-" + "e2e1" * 8, "kind": "assigned", "workItemTitle": "Проверить отчёт",
                  "path": "/work/e2e-1"},
                 {"id": "outbound-" + "e2e2" * 8, "kind": "mentioned", "workItemTitle": "Обновить план",
                  "path": "/work/e2e-2"}]
        companion.service.control("POST", "/queue/notifications-claim", {"item": {"items": items}})
        window.wait_count(".ready-settings .setting-row", 2)
        window.toggle("Уведомления на этом компьютере")
        window.wait_text(".attention-count", lambda t: t == "2", timeout=90)
        panel = window.text(".attention-panel")
        self.assertIn("Проверить отчёт", panel)
        self.assertIn("Обновить план", panel)
        shown = {n["body"]: n["id"] for n in self.notifier.notifications()}
        self.assertEqual(set(shown), {"Проверить отчёт", "Обновить план"}, shown)
        screenshot("workspace-08-attention")
        self.notifier.call("Click", str(shown["Проверить отчёт"]))
        self.wait_for_browser(companion.service.console_origin + "/work/e2e-1")
        window.wait_text(".attention-count", lambda t: t == "1")
        self.assertNotIn("Проверить отчёт", window.text(".attention-panel"))
        window.press("Открыть", scope=".attention-panel")
        self.wait_for_browser(companion.service.console_origin + "/work/e2e-2")
        window.wait_count(".attention-panel", 0)
        screenshot("workspace-09-attention-opened")

        # 6. A command queued at the service starts a sync that the window
        # shows without anyone pressing anything. The client's run is held
        # open until the window has been read: on its own it ends sooner than
        # a loaded machine may get to look.
        release = "server-command-run-seen"
        self.set_sync_behaviour({"outcome": "succeeded", "waitFor": release})
        before = len(page.events("sync-overview"))
        companion.service.control("POST", "/queue/command-waiting", {"item": "cmd-workspace"})
        page.wait_event("sync-overview", lambda o: o["state"] == "running", after=before, timeout=90)
        window.wait_text("#status-title", lambda t: t == "Синхронизируем навыки и подключения…")
        screenshot("workspace-10-server-command-sync")
        open(os.path.join(companion.double, release), "w").close()
        page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before, timeout=180)
        window.wait_text("#status-title", lambda t: not t.endswith("…"))

        # 7. Disconnecting from the account panel leads back to the setup form.
        window.press("Отключить этот компьютер")
        window.wait_count(".connected-account-confirm", 1)
        screenshot("workspace-11-disconnect-confirm")
        window.press("Отключить", scope=".connected-account-confirm")
        window.wait_count(".setup-form", 1, timeout=120)
        self.assertIsNone(app_e2e.keyring_lookup("managed-client"))
        self.assertEqual(window.count(".inline-alert"), 0)
        screenshot("workspace-12-disconnected")
        shutil.copy(os.path.join(companion.double, "invocations.jsonl"),
                    os.path.join(ARTIFACTS, "workspace-invocations.jsonl"))

        companion.quit()
        self.assertEqual(companion.app.returncode, 0)

    def wait_for_browser(self, url, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.companion.browser_log):
                with open(self.companion.browser_log) as handle:
                    if url in handle.read().split():
                        return True
            time.sleep(0.2)
        with open(self.companion.browser_log) as handle:
            raise AssertionError(f"{url} never opened; the browser got {handle.read().split()}")


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    app_e2e.DEV, app_e2e.SHIPPED, ARTIFACTS = (os.path.abspath(arg) for arg in sys.argv[1:4])
    app_e2e.ARTIFACTS = ARTIFACTS
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"], warnings="ignore")
