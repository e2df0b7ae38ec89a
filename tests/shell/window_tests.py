#!/usr/bin/python3
"""Real-window tests of the desktop shell, driven through shell_harness.

Run by run_window_tests.sh inside a private desktop session (virtual display,
own session bus, temporary HOME and XDG folders).

    window_tests.py <shell_harness> <artifact folder>
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

HARNESS = None
ARTIFACTS = None
CALLBACK = "corvane://auth/callback?code=c0de&state=5tate"


class Harness:
    """One shell_harness process: JSON lines out, '<id> <verb> <arg>' lines in."""

    def __init__(self, args=(), runtime_dir=None, env_extra=None):
        env = dict(os.environ)
        if runtime_dir:
            env["XDG_RUNTIME_DIR"] = runtime_dir
        env.update(env_extra or {})
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [HARNESS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.stderr, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.answers = {}
        self.events = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def _pump(self, timeout):
        item = self.lines.get(timeout=timeout)
        if item is None:
            raise EOFError("harness ended")
        if "id" in item:
            self.answers[item["id"]] = item
        else:
            self.events.append(item)

    def wait_event(self, name, timeout=20, after=0):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events[after:]:
                if event.get("event") == name:
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no event {name}; stderr: {self.error_text()}")
            try:
                self._pump(left)
            except queue.Empty:
                pass

    def send(self, verb, arg=""):
        self.next_id += 1
        ident = str(self.next_id)
        self.proc.stdin.write(f"{ident} {verb} {arg}".rstrip() + "\n")
        self.proc.stdin.flush()
        return ident

    def call(self, verb, arg="", timeout=20):
        ident = self.send(verb, arg)
        deadline = time.monotonic() + timeout
        while ident not in self.answers:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer to {verb}; stderr: {self.error_text()}")
            try:
                self._pump(left)
            except queue.Empty:
                pass
        answer = self.answers.pop(ident)
        if not answer["ok"]:
            raise RuntimeError(f"{verb} failed: {answer['value']}")
        return answer["value"]

    def eval(self, body, timeout=20):
        # One line on the wire: the body is an async function body.
        return self.call("eval", body.replace("\n", " "), timeout)

    def wait_until(self, body, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval(body)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(body)
            time.sleep(0.05)

    def state(self):
        return self.call("state")

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Not stdout: the reader thread owns it and ends at its end of file.
        # Closing it here waits for that thread's read, which lasts as long as
        # any process the shell started still holds the pipe open.
        for stream in (self.proc.stdin, self.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


PAGE_READY = ("const el = document.querySelector('.version-text');"
              " return el ? el.textContent : null;")
PAGE_LOADED = ("const el = document.querySelector('.version-text');"
               " return !!el && el.textContent.includes('0.7.1');")
# The footer's version in the page's language, which follows the system's.
VERSION_TEXTS = ("Версия 0.7.1", "Version 0.7.1")


class MainWindow(unittest.TestCase):
    """One running instance shared by the tests of the window and the bridge."""

    @classmethod
    def setUpClass(cls):
        cls.runtime = tempfile.mkdtemp(prefix="rt-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        os.chmod(cls.runtime, 0o700)
        cls.app = Harness(args=[CALLBACK], runtime_dir=cls.runtime)
        cls.started = cls.app.wait_event("started")
        cls.app.wait_event("setup")
        cls.app.wait_until(PAGE_LOADED)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_first_launch_url_is_the_start_url(self):
        self.assertEqual(self.started["start_urls"], [CALLBACK])

    def test_window_opens_centred_at_its_size_and_keeps_its_minimum(self):
        state = self.app.state()
        self.assertTrue(state["visible"])
        self.assertEqual(state["title"], "Orlend")
        self.assertTrue(state["icon"])
        self.assertEqual((state["width"], state["height"]), (900, 640))
        # The virtual screen is 1280 x 1024.
        self.assertEqual((state["x"], state["y"]), ((1280 - 900) // 2, (1024 - 640) // 2))
        self.assertEqual(state["uri"], "corvane-app://localhost/index.html")
        try:
            self.app.call("resize", "300 200")
            time.sleep(0.3)
            state = self.app.state()
            self.assertEqual((state["width"], state["height"]), (680, 520))
        finally:
            self.app.call("resize", "900 640")
            time.sleep(0.3)

    def test_page_renders_from_the_asset_scheme_with_its_fonts(self):
        text = self.app.eval(PAGE_READY)
        self.assertIn(text, VERSION_TEXTS)
        loaded = self.app.wait_until(
            "await document.fonts.ready;"
            " const faces = [...document.fonts].filter(f => f.status === 'loaded')"
            "   .map(f => f.family.replace(/\"/g, '') + ' ' + f.weight + ' ' + f.unicodeRange);"
            " return faces.length ? faces : null;")
        self.assertTrue(any(f.startswith("Inter 400") for f in loaded), loaded)
        # The page's language follows the system's, so Cyrillic text is asked for.
        cyrillic = self.app.eval(
            "const faces = await document.fonts.load('400 16px Inter', 'Версия');"
            " return faces.filter(f => f.status === 'loaded').map(f => f.unicodeRange);")
        self.assertTrue(any("U+400-45F" in f.upper().replace("U+0400", "U+400") for f in cyrillic),
                        cyrillic)
        heading = self.app.eval(
            "const h = document.createElement('h2'); h.textContent = 'Подключите';"
            " document.body.appendChild(h);"
            " const faces = await document.fonts.load('600 20px \"Onest Variable\"', 'Подключите');"
            " h.remove(); return faces.map(f => f.status);")
        self.assertEqual(heading, ["loaded"])
        origin = self.app.eval("return location.origin + ' ' + document.contentType;")
        self.assertEqual(origin, "corvane-app://localhost text/html")
        self.shot("main-window.png")

    def test_policy_is_honoured(self):
        result = self.app.eval(r"""
          const violations = [];
          const watch = e => violations.push(e.effectiveDirective || e.violatedDirective);
          document.addEventListener('securitypolicyviolation', watch);
          const out = {};
          try { await fetch('https://127.0.0.1:9/'); out.fetch = 'sent'; }
          catch (e) { out.fetch = 'refused'; }
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.body.appendChild(s);
          out.inlineScript = window.__inlineRan === true;
          try { out.evalRan = eval('1 + 1') === 2; } catch (e) { out.evalRan = false; }
          const d = document.createElement('div');
          d.setAttribute('style', 'color: rgb(1, 2, 3)');
          document.body.appendChild(d);
          out.inlineStyle = getComputedStyle(d).color;
          d.remove();
          const load = src => new Promise(r => { const i = new Image();
            i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = src; });
          out.dataImage = await load('data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==');
          out.foreignImage = await load('http://127.0.0.1:9/x.png');
          const foreign = await new Promise(r => { const x = document.createElement('script');
            x.onload = () => r('loaded'); x.onerror = () => r('refused');
            x.src = 'http://127.0.0.1:9/x.js'; document.body.appendChild(x); });
          out.foreignScript = foreign;
          await new Promise(r => setTimeout(r, 200));
          document.removeEventListener('securitypolicyviolation', watch);
          out.violations = [...new Set(violations)].sort();
          return out;
        """)
        self.assertEqual(result["fetch"], "refused")
        self.assertFalse(result["inlineScript"])
        self.assertFalse(result["evalRan"])
        self.assertEqual(result["inlineStyle"], "rgb(1, 2, 3)")
        self.assertEqual(result["dataImage"], "loaded")
        self.assertEqual(result["foreignImage"], "refused")
        self.assertEqual(result["foreignScript"], "refused")
        for directive in ("connect-src", "img-src", "script-src-elem"):
            self.assertTrue(any(v.startswith(directive.split("-elem")[0]) for v in result["violations"]),
                            (directive, result["violations"]))

    def invoke(self, command, args="{}"):
        return self.app.eval(
            f"try {{ return {{ok: true, value: await window.__CORVANE_BRIDGE__.invoke("
            f"{json.dumps(command)}, {args})}}; }}"
            f" catch (e) {{ return {{ok: false, error: e}}; }}")

    def test_bridge_answers_and_refuses(self):
        cases = [
            ("plugin:app|version", "{}", {"ok": True, "value": "0.7.1"}),
            ("echo", '{"a": [1, "я", null], "b": {"c": true}}',
             {"ok": True, "value": {"a": [1, "я", None], "b": {"c": True}}}),
            ("late_echo", '{"x": 1}', {"ok": True, "value": {"x": 1}}),
            ("fail", "{}", {"ok": False,
                            "error": {"code": "page_unknown", "message": "Страница не найдена."}}),
            ("never", "{}", {"ok": False, "error": "the command ended without an answer"}),
            ("no_such_command", "{}", {"ok": False, "error": "command no_such_command not found"}),
            # Granted plug-in commands that the shell leaves to the application.
            ("plugin:updater|check", "{}",
             {"ok": False, "error": "command plugin:updater|check not found"}),
            # Not granted.
            ("plugin:window|close", "{}", {"ok": False, "error": "plugin:window|close not allowed"}),
            ("plugin:window|set_size", "{}",
             {"ok": False, "error": "plugin:window|set_size not allowed"}),
            ("plugin:process|exit", "{}", {"ok": False, "error": "plugin:process|exit not allowed"}),
            ("plugin:opener|open_url", '{"url": "https://example.org"}',
             {"ok": False, "error": "plugin:opener|open_url not allowed"}),
            ("plugin:app|app_hide", "{}", {"ok": False, "error": "plugin:app|app_hide not allowed"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, args), expected)
        state = self.app.state()
        self.assertTrue(state["visible"])

    def test_malformed_messages_are_answered_not_run(self):
        answers = self.app.eval(r"""
          const post = m => window.webkit.messageHandlers.corvane.postMessage(m);
          return [await post('not json'), await post('{"args":{}}'), await post(42),
                  await post('{"cmd":"echo","args":[1]}')];
        """)
        for text in answers:
            self.assertEqual(json.loads(text), {"ok": False, "error": "malformed invocation"})

    def test_events_arrive_as_data(self):
        self.app.eval(r"""
          window.__events = [];
          window.__stop = await window.__CORVANE_BRIDGE__.listen('sync-overview',
              p => window.__events.push(p));
          return true;
        """)
        tricky = {"reason": "</script><script>window.__pwned=1</script>", "q": "'\"\\`${x}",
                  "n": None, "list": [1, 2.5]}
        self.app.call("emit", "sync-overview " + json.dumps(tricky))
        self.app.call("emit", "authorization-status {\"phase\":\"ready\"}")
        got = self.app.wait_until("return window.__events.length ? window.__events : null;")
        self.assertEqual(got, [tricky])
        self.assertIsNone(self.app.eval("return window.__pwned ?? null;"))
        self.app.eval("await window.__stop(); return true;")
        self.app.call("emit", "sync-overview {\"after\":true}")
        time.sleep(0.3)
        self.assertEqual(self.app.eval("return window.__events.length;"), 1)

    def test_a_hidden_window_gets_the_latest_of_each_event_when_shown(self):
        listen = ("window.{0} = []; window.{0}_stops = [];"
                  " for (const e of ['notification-settings', 'sync-overview'])"
                  "   window.{0}_stops.push(await window.__CORVANE_BRIDGE__.listen("
                  "     e, p => window.{0}.push([e, p.n])));"
                  " return true;")
        seen = "return window.{0}.length >= {1} ? window.{0} : null;"
        self.app.eval(listen.format("__first"))
        try:
            self.app.call("emit", 'notification-settings {"n":1}')
            self.app.wait_until(seen.format("__first", 1))
            self.app.call("close")
            self.wait_visible(False)
            # Hidden: nothing reaches the page, only the latest of each is kept.
            for event, n in (("notification-settings", 2), ("sync-overview", 1),
                             ("notification-settings", 1), ("sync-overview", 2),
                             ("notification-settings", 3)):
                self.app.call("emit", f'{event} {{"n":{n}}}')
            # A listener that arrives while hidden gets the held values too.
            self.app.eval(listen.format("__second"))
            time.sleep(0.3)
            self.assertEqual(self.app.eval("return window.__first;"),
                             [["notification-settings", 1]])
            # Shown: the latest of each, in the order of their last emission.
            self.app.call("show")
            self.wait_visible(True)
            latest = [["sync-overview", 2], ["notification-settings", 3]]
            self.assertEqual(self.app.wait_until(seen.format("__second", 2)), latest)
            self.assertEqual(self.app.wait_until(seen.format("__first", 3)),
                             [["notification-settings", 1]] + latest)
            # Shown again, every event arrives, repeats included.
            self.app.call("emit", 'notification-settings {"n":3}')
            self.assertEqual(self.app.wait_until(seen.format("__second", 3)),
                             latest + [["notification-settings", 3]])
            time.sleep(0.3)
            self.assertEqual(len(self.app.eval("return window.__first;")), 4)
        finally:
            self.app.call("show")
            self.app.eval("for (const s of [...window.__first_stops,"
                          " ...(window.__second_stops ?? [])]) await s(); return true;")

    def test_navigation_away_is_refused(self):
        self.app.eval("location.href = 'https://127.0.0.1:9/elsewhere'; return true;")
        self.app.eval("const a = document.createElement('a'); a.href = 'file:///etc/hostname';"
                      " document.body.appendChild(a); a.click(); a.remove(); return true;")
        time.sleep(0.5)
        self.assertEqual(self.app.state()["uri"], "corvane-app://localhost/index.html")
        self.assertIn(self.app.eval(PAGE_READY), VERSION_TEXTS)

    def test_closing_hides_and_show_brings_back_the_same_page(self):
        self.app.eval("window.__marker = 'kept'; return true;")
        self.app.call("close")
        self.wait_visible(False)
        self.assertIsNone(self.app.proc.poll())
        mark = len(self.app.events)
        self.assertIsNone(self.app.call("menu", "show"))
        self.assertEqual(self.app.wait_event("menu", after=mark)["item"], "show")
        self.wait_visible(True)
        self.assertEqual(self.app.eval("return window.__marker;"), "kept")

    def test_second_launch_hands_over_and_exits(self):
        self.app.call("close")
        self.wait_visible(False)
        mark = len(self.app.events)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        begin = time.monotonic()
        second = subprocess.run([HARNESS, "--flag", CALLBACK], env=env, capture_output=True,
                                text=True, timeout=20, cwd="/")
        elapsed = time.monotonic() - begin
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn('"handed_over"', second.stdout)
        self.assertNotIn('"started"', second.stdout)
        self.assertLess(elapsed, 5)
        event = self.app.wait_event("second_launch", after=mark)
        self.assertEqual(event["args"], [HARNESS, "--flag", CALLBACK])
        self.assertEqual(event["cwd"], "/")
        self.wait_visible(True)

    def test_tray_icon_and_menu_items(self):
        self.assertIsNone(self.app.call("tray"))
        with self.assertRaises(RuntimeError):
            self.app.call("menu", "settings")

    def wait_visible(self, visible, timeout=5):
        deadline = time.monotonic() + timeout
        while self.app.state()["visible"] != visible:
            if time.monotonic() > deadline:
                self.fail(f"window visible should be {visible}")
            time.sleep(0.05)

    def shot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.app.call("screenshot", path)
        self.assertTrue(os.path.getsize(path) > 0)


class Layout(unittest.TestCase):
    """The page's layout in the real window, on a fresh instance that shows
    the enrolment form."""

    def setUp(self):
        runtime = tempfile.mkdtemp(prefix="rt-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        os.chmod(runtime, 0o700)
        self.app = Harness(runtime_dir=runtime)
        self.app.wait_event("setup")
        self.app.wait_until(PAGE_LOADED)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def test_the_enrolment_grid_follows_the_window_width_with_or_without_a_scrollbar(self):
        # WebKitGTK's width media query leaves the page's classic scrollbar
        # out, so a 781 px window whose page scrolls matched 780 px and took
        # one column (which, taller, kept the scrollbar). The low heights make
        # the page scroll; the tall ones let it fit.
        probe = ("const grid = document.querySelector('.content-grid');"
                 " const root = document.documentElement;"
                 " return grid && {width: innerWidth, height: innerHeight,"
                 " scrolls: root.scrollHeight > root.clientHeight && root.clientWidth < innerWidth,"
                 " columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length};")
        cases = [(781, 520, True, 2), (780, 520, True, 1), (781, 1000, False, 2), (780, 1300, False, 1)]
        app = self.app
        try:
            for width, height, scrolls, columns in cases:
                with self.subTest(width=width, height=height):
                    app.call("resize", f"{width} {height}")
                    expected = {"width": width, "height": height, "scrolls": scrolls, "columns": columns}
                    deadline = time.monotonic() + 5
                    while (seen := app.eval(probe)) != expected and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(seen, expected)
                    # And it stays so: the layout does not flip with its own scrollbar.
                    time.sleep(0.3)
                    self.assertEqual(app.eval(probe), expected)
                    path = os.path.join(ARTIFACTS, f"main-window-{width}x{height}.png")
                    app.call("screenshot", path)
        finally:
            app.stop()

    def test_fonts_load_by_subset_only_the_latin_and_cyrillic_ones_at_first(self):
        # Each face by the first item of its range, as the engine writes it.
        subsets = ("const first = {'u+0-ff': 'latin', 'u+301': 'cyrillic', 'u+460-52f': 'cyrillic-ext',"
                   " 'u+100-2ba': 'latin-ext', 'u+370-377': 'greek', 'u+1f00-1fff': 'greek-ext',"
                   " 'u+102-103': 'vietnamese', 'u+302-303': 'math', 'u+1-c': 'symbols'};"
                   " const subset = f => first[f.unicodeRange.split(',')[0].trim().toLowerCase()"
                   "   .replace(/u\\+0*([0-9a-f])/g, 'u+$1')] || f.unicodeRange;")
        app = self.app
        try:
            shown = app.eval(subsets + " await document.fonts.ready;"
                             " return [...new Set([...document.fonts]"
                             "   .filter(f => f.status !== 'unloaded').map(subset))].sort();")
            self.assertTrue(set(shown) <= {"latin", "cyrillic"}, shown)
            # Names in Polish, Czech, Turkish, Greek and Vietnamese, and
            # Onest's maths and symbols, come in the page's own faces.
            for font, text, expected in [
                    ("400 16px Inter", "Łódź Řehoř Ağaç Ελλάδα ἀρχή Việt Ӛ",
                     ["cyrillic-ext", "greek", "greek-ext", "latin", "latin-ext", "vietnamese"]),
                    ("600 16px Inter", "Łódź Ελλάδα ἀρχή Việt",
                     ["greek", "greek-ext", "latin", "latin-ext", "vietnamese"]),
                    ('600 20px "Onest Variable"', "Łódź Việt ∑ ☀ Ӛ",
                     ["cyrillic-ext", "latin", "latin-ext", "math", "symbols", "vietnamese"])]:
                with self.subTest(font=font):
                    loaded = app.eval(subsets + f" const faces = await document.fonts.load({json.dumps(font)},"
                                      f" {json.dumps(text)});"
                                      " return faces.filter(f => f.status === 'loaded').map(subset).sort();")
                    self.assertEqual(loaded, expected)
        finally:
            app.stop()


class FakeTrayHost:
    """fake_tray_host.py: the items that register with it, as they come."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_tray_host.py")],
            stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next_line(20) == {"ready": True}

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next_line(self, timeout=20):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no item registered with the tray") from None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Tray(unittest.TestCase):
    """The tray icon as a desktop's tray sees it over the session bus."""

    LABELS = ["Открыть Orlend", "Синхронизировать сейчас", "Выйти (синхронизация остановится)"]

    def setUp(self):
        self.host = FakeTrayHost()
        self.addCleanup(self.host.stop)
        runtime = tempfile.mkdtemp(prefix="rt-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        os.chmod(runtime, 0o700)
        self.app = Harness(runtime_dir=runtime)
        self.addCleanup(self.app.stop)
        self.app.wait_event("setup")

    def check_item(self, item):
        """Checks the registered item's properties and menu; answers the menu
        and its item ids by label."""
        bus = dbus.SessionBus()
        proxy = bus.get_object(item["service"], item["path"])
        props = dbus.Interface(proxy, dbus.PROPERTIES_IFACE)
        sni = "org.kde.StatusNotifierItem"
        self.assertEqual(props.Get(sni, "Id"), "app.orlend.desktop")
        self.assertEqual(props.Get(sni, "Title"), "Orlend")
        self.assertEqual(props.Get(sni, "Status"), "Active")
        icon = str(props.Get(sni, "IconName"))
        self.assertTrue(icon.endswith("tray-icon.png"), icon)
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        menu = dbus.Interface(bus.get_object(item["service"], props.Get(sni, "Menu")),
                              "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, ["label", "enabled", "visible", "shortcut"])
        entries = [(int(child[0]), dict(child[1])) for child in layout[2]]
        labels = [str(props_["label"]) for _, props_ in entries]
        self.assertEqual(labels, self.LABELS)
        for _, props_ in entries:
            self.assertTrue(props_.get("enabled", True))
            self.assertNotIn("shortcut", props_)
        return menu, {label: ident for label, (ident, _) in zip(labels, entries)}

    def click(self, menu, item_id, **options):
        menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   **options)

    def test_icon_registers_with_its_menu_and_items_run_their_handlers(self):
        menu, ids = self.check_item(self.host.next_line())
        self.app.call("close")
        for label, item_id in (("Синхронизировать сейчас", "sync"), ("Открыть Orlend", "show")):
            mark = len(self.app.events)
            self.click(menu, ids[label])
            self.assertEqual(self.app.wait_event("menu", after=mark)["item"], item_id)
        deadline = time.monotonic() + 5
        while not self.app.state()["visible"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.app.state()["visible"])
        # The process may end before its menu answers the click.
        self.click(menu, ids["Выйти (синхронизация остановится)"], ignore_reply=True)
        self.assertEqual(self.app.proc.wait(timeout=20), 0)

    def test_an_icon_that_never_reaches_the_tray_is_replaced(self):
        first = self.host.next_line()
        self.check_item(first)
        self.app.call("stall-tray")
        # The stalled icon never registers; its replacement does, from the
        # same process, with the same menu.
        again = self.host.next_line(timeout=20)
        daemon = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.DBus",
                                                             "/org/freedesktop/DBus"),
                                "org.freedesktop.DBus")
        self.assertEqual(daemon.GetConnectionUnixProcessID(again["service"]), self.app.proc.pid)
        menu, ids = self.check_item(again)
        mark = len(self.app.events)
        self.click(menu, ids["Синхронизировать сейчас"])
        self.assertEqual(self.app.wait_event("menu", after=mark)["item"], "sync")


class DesktopEntry(unittest.TestCase):
    """The install step registers the scheme; the desktop then hands a
    callback URL to the running instance through a second launch."""

    def test_opening_a_callback_url_reaches_the_running_instance(self):
        root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        runtime = tempfile.mkdtemp(prefix="rt-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        os.chmod(runtime, 0o700)
        install = subprocess.run([os.path.join(root, "tools", "install-desktop-entry.sh"),
                                  "--executable", HARNESS], capture_output=True, text=True)
        self.assertEqual(install.returncode, 0, install.stderr)
        handler = subprocess.run(["gio", "mime", "x-scheme-handler/corvane"],
                                 capture_output=True, text=True)
        self.assertIn("app.orlend.desktop.desktop", handler.stdout)
        app = Harness(runtime_dir=runtime)
        try:
            app.wait_event("setup")
            mark = len(app.events)
            url = "corvane://auth/callback?code=x1&state=y2"
            opened = subprocess.run(["gio", "open", url], capture_output=True, text=True,
                                    env=dict(os.environ, XDG_RUNTIME_DIR=runtime), timeout=20)
            self.assertEqual(opened.returncode, 0, opened.stderr)
            event = app.wait_event("second_launch", after=mark)
            self.assertEqual(event["args"], [HARNESS, url])
        finally:
            app.stop()
            subprocess.run([os.path.join(root, "tools", "install-desktop-entry.sh"), "--uninstall"])


class Lifecycle(unittest.TestCase):
    """Start-up failure, quitting from the menu and restart, each with its own instance."""

    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="rt-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        os.chmod(self.runtime, 0o700)

    def test_failed_setup_ends_start_up_with_its_report(self):
        app = Harness(runtime_dir=self.runtime, env_extra={"HARNESS_FAIL_SETUP": "no menu"})
        self.assertEqual(app.proc.wait(timeout=30), 101)
        self.assertIn("Failed to setup app: no menu", app.error_text())

    def test_quit_from_the_menu_ends_with_status_zero_and_frees_the_instance(self):
        app = Harness(runtime_dir=self.runtime)
        app.wait_event("setup")
        app.call("menu", "quit")
        self.assertEqual(app.proc.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(os.path.join(self.runtime, "app.orlend.desktop",
                                                     "instance.sock")))
        again = Harness(runtime_dir=self.runtime)
        self.assertIn("pid", again.wait_event("started"))
        again.wait_event("setup")
        again.call("quit")
        self.assertEqual(again.proc.wait(timeout=20), 0)

    def test_a_silent_running_instance_never_gets_a_second_window(self):
        import fcntl
        folder = os.path.join(self.runtime, "app.orlend.desktop")
        os.makedirs(folder, mode=0o700)
        # Something holds the instance lock and never answers on the socket.
        with open(os.path.join(folder, "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            late = subprocess.run([HARNESS, CALLBACK], capture_output=True, text=True,
                                  timeout=30, env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
        self.assertNotEqual(late.returncode, 0)
        self.assertIn('"unanswered"', late.stdout)
        self.assertNotIn('"started"', late.stdout)

    def test_an_unusable_instance_lock_stops_start_up_with_one_line(self):
        folder = os.path.join(self.runtime, "app.orlend.desktop")
        os.makedirs(os.path.join(folder, "instance.lock"), mode=0o700)
        late = subprocess.run([HARNESS], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
        self.assertNotEqual(late.returncode, 0)
        self.assertIn('"unavailable"', late.stdout)
        self.assertNotIn('"started"', late.stdout)
        lines = [line for line in late.stderr.splitlines() if "running instance" in line]
        self.assertEqual(len(lines), 1, late.stderr)
        self.assertIn("instance.lock", lines[0])

    def test_a_runtime_folder_longer_than_a_socket_path_still_hands_over(self):
        runtime = os.path.join(self.runtime, "r" * 60, "u" * 40)
        os.makedirs(runtime, mode=0o700)
        self.assertGreater(len(os.path.join(runtime, "app.orlend.desktop", "instance.sock")), 107)
        app = Harness(runtime_dir=runtime)
        app.wait_event("started")
        app.wait_event("setup")
        mark = len(app.events)
        second = subprocess.run([HARNESS, CALLBACK], capture_output=True, text=True, timeout=20,
                                env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn('"handed_over"', second.stdout)
        self.assertEqual(app.wait_event("second_launch", after=mark)["args"], [HARNESS, CALLBACK])
        app.call("quit")
        self.assertEqual(app.proc.wait(timeout=20), 0)

    def test_restart_starts_the_same_executable_again(self):
        app = Harness(runtime_dir=self.runtime)
        first = app.wait_event("started")
        app.wait_event("setup")
        app.wait_until(PAGE_LOADED)
        mark = len(app.events)
        # The process may end before this evaluation's answer comes back.
        app.send("eval", "window.__CORVANE_BRIDGE__.invoke('plugin:process|restart'); return true;")
        self.assertEqual(app.proc.wait(timeout=20), 0)
        # The new process writes to the same output and reads the same input.
        second = app.wait_event("started", after=mark)
        self.assertNotEqual(second["pid"], first["pid"])
        app.wait_event("setup", after=mark)
        app.call("quit")
        deadline = time.monotonic() + 20
        while os.path.exists(f"/proc/{second['pid']}") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{second['pid']}/exe"))


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    HARNESS, ARTIFACTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"], warnings="ignore")
