#!/usr/bin/python3
"""The real application, end to end, against the local service.

Run by run_app_tests.sh inside a private desktop session (virtual display,
own session bus, unlocked keyring, temporary HOME and XDG folders):

    app_e2e.py <development executable> <shipped executable> <artifact folder>

The development executable is driven like a person drives it: commands are
invoked from its page over the bridge (through the page control socket only
the development executable opens), the browser is a stand-in registered as
the desktop's https handler that notes the URLs it is asked to open, the
approval happens at the service, and the callback arrives as a second launch
of the executable with the callback URL, which is what the desktop does when
the browser follows it. State is then read where it lives: the keyring, the
files under HOME, the service's records and the sync-client double's log.
An enrolled instance is also quit and started again, and then only watched
from outside: nothing is done in its page.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import app_driver  # noqa: E402

DEV = SHIPPED = ARTIFACTS = None
BUNDLE = app_driver.build_constant("kBundleIdentifier")
API_PREFIX = "/agent-api"


def private_root():
    """The session's private folder: the common parent of HOME and the XDG folders."""
    return os.path.dirname(os.environ["HOME"])


def keyring_lookup(account):
    found = subprocess.run(["secret-tool", "lookup", "service", BUNDLE, "account", account],
                           capture_output=True, text=True, timeout=30)
    return found.stdout if found.returncode == 0 else None


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle if line.strip()]


def sanitized(executable):
    with open(executable, "rb") as handle:
        return b"__asan_init" in handle.read()


def forget_credentials():
    """Removes every keyring item of the application: the keyring is the
    private session's, shared by every instance these tests start."""
    subprocess.run(["secret-tool", "clear", "service", BUNDLE], capture_output=True, timeout=30)


def install_stand_in_browser(folder):
    """Registers a browser stand-in as the https handler of the private session.

    It notes each URL in folder/browser.log and opens nothing (the machine's
    real browser would otherwise start on the virtual display). The last
    registration wins."""
    script = os.path.join(folder, "stand-in-browser")
    log = os.path.join(folder, "browser.log")
    with open(script, "w") as handle:
        handle.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "e2e-browser.desktop"), "w") as handle:
        handle.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                     f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n"
                     "NoDisplay=true\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as handle:
        handle.write("[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n"
                     "x-scheme-handler/http=e2e-browser.desktop\n")
    return log


def install_launchctl_trap(folder):
    """A `launchctl` first on PATH that only notes that it was called: this
    system has no such tool, and the application must never look for one."""
    trap_bin = os.path.join(folder, "trap-bin")
    os.makedirs(trap_bin, exist_ok=True)
    log = os.path.join(folder, "launchctl.log")
    with open(os.path.join(trap_bin, "launchctl"), "w") as handle:
        handle.write(f"#!/bin/sh\necho \"$@\" >> '{log}'\nexit 1\n")
    os.chmod(os.path.join(trap_bin, "launchctl"), 0o755)
    return trap_bin, log


# For each call: the positions of its (directory descriptor, path) pairs that
# name what it changes; None for a plain path argument.
CHANGED_ARGUMENTS = {
    "open": [(None, 0)], "creat": [(None, 0)], "mkdir": [(None, 0)], "rmdir": [(None, 0)],
    "unlink": [(None, 0)], "truncate": [(None, 0)], "chmod": [(None, 0)], "chown": [(None, 0)],
    "lchown": [(None, 0)], "mknod": [(None, 0)], "rename": [(None, 0), (None, 1)],
    "link": [(None, 1)], "symlink": [(None, 1)],
    "openat": [(0, 1)], "openat2": [(0, 1)], "mkdirat": [(0, 1)], "unlinkat": [(0, 1)],
    "fchmodat": [(0, 1)], "fchownat": [(0, 1)], "mknodat": [(0, 1)], "utimensat": [(0, 1)],
    "renameat": [(0, 1), (2, 3)], "renameat2": [(0, 1), (2, 3)], "linkat": [(2, 3)],
    "symlinkat": [(1, 2)],
}
WRITE_CALLS = ",".join(sorted(CHANGED_ARGUMENTS)) + ",bind"


def split_arguments(text):
    """Top-level arguments of one strace call text."""
    out, depth, quoted, escaped, current = [], 0, False, False, ""
    for ch in text:
        if quoted:
            current += ch
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "{[<":
            depth += 1
        elif ch in "}]>":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(current.strip())
            current = ""
            continue
        current += ch
    out.append(current.strip())
    return out


def unquote(text):
    if len(text) >= 2 and text[0] == '"':
        return text[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
    return None


def changed_paths(strace_log):
    """(pid, call, path) of each successful call that changed the file system.

    The log is strace's with -f and -y (descriptors shown with their paths).
    A path relative to the working folder stays relative (the caller decides)."""
    call_line = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<(.*)>)?")
    # A socket whose path is too long is bound through its folder's
    # descriptor in /proc: the descriptor's path, from the call that opened it.
    pending, changes, descriptors = {}, [], {}
    with open(strace_log, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.rstrip("\n")
            unfinished = re.match(r"^(\d+)\s+(.*) <unfinished \.\.\.>$", line)
            if unfinished:
                pending[unfinished.group(1)] = unfinished.group(2)
                continue
            resumed = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line)
            if resumed:
                line = resumed.group(1) + "  " + pending.pop(resumed.group(1), "") + resumed.group(2)
            match = call_line.match(line)
            if not match or int(match.group(4)) < 0:
                continue
            pid, call, args = match.group(1), match.group(2), split_arguments(match.group(3))
            if match.group(5) is not None:
                descriptors[match.group(4)] = match.group(5)
            if call == "bind":
                for path in re.findall(r'sun_path="([^"]*)"', match.group(3)):
                    through = re.match(r"^/proc/self/fd/(\d+)(/.*)?$", path)
                    if through and through.group(1) in descriptors:
                        path = descriptors[through.group(1)] + (through.group(2) or "")
                    changes.append((pid, call, path))
                continue
            if call in ("open", "openat", "openat2") and not re.search(
                    r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", match.group(3)):
                continue
            for folder_at, path_at in CHANGED_ARGUMENTS.get(call, []):
                if path_at >= len(args):
                    continue
                path = unquote(args[path_at])
                if path is None:  # NULL: the descriptor itself
                    path = ""
                if not path.startswith("/") and folder_at is not None:
                    folder = re.match(r"^-?\d+<(.*)>$", args[folder_at])
                    if folder:
                        path = os.path.join(folder.group(1), path) if path else folder.group(1)
                changes.append((pid, call, path))
    return changes


class Companion:
    """The surroundings of one development instance and its launches.

    Its own local service (downloads of a runtime signed with a fresh
    development key, enrolment finished only by the callback, command polls
    answered at once), the sync-client double, a stand-in browser and a
    launchctl trap, and the environment that points the executable at all of
    them. `launch` starts the executable again with the same HOME and the same
    keyring, as a restart of the computer's application does."""

    def __init__(self, name, home):
        self.root = private_root()
        self.home = home
        os.makedirs(home, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=name + "-", dir=self.root)
        self.browser_log = install_stand_in_browser(self.work)
        trap_bin, self.launchctl_log = install_launchctl_trap(self.work)

        self.service = app_driver.LocalService(os.path.join(self.work, "service"))
        runtime_env, downloads, self.manifest = app_driver.make_dev_runtime(self.work)
        self.release_trust = app_driver.release_trust()
        self.service.control("POST", "/state/downloads", {"folder": downloads})
        # Only the callback may finish the enrolment: the status poll does not carry it.
        self.service.control("POST", "/state/browser_authorizations",
                             {"callbackInPoll": False, "releaseTrust": self.release_trust})
        self.service.control("POST", "/state/command_waiting", {"holdMs": 0})

        self.double = os.path.join(self.work, "client-double")
        os.makedirs(self.double)
        with open(os.path.join(self.double, "behaviour.json"), "w") as handle:
            json.dump({"sync": {"outcome": "succeeded"}}, handle)

        self.env = dict(os.environ, **runtime_env)
        self.env.update({
            "HOME": home,
            "CORVANE_API_ORIGIN": self.service.api_origin,
            "CORVANE_CONSOLE_ORIGIN": self.service.console_origin,
            "CORVANE_DEV_CA_FILE": self.service.ca_file,
            "CORVANE_DEV_RUNTIME_ORIGIN": self.service.console_origin,
            "CORVANE_DEV_PAGE_CONTROL": os.path.join(self.work, "page.sock"),
            "CORVANE_FAKE_CLIENT_DIR": self.double,
            "PATH": trap_bin + os.pathsep + os.environ["PATH"],
            # Must not reach any child: the runtime's interpreter notes what it gets.
            "PYTHONPATH": "/must/not/reach/children",
            "PYTHONHOME": "/must/not/reach/children",
        })
        self.app = self.page = self.log = None

    def launch(self, log_name, command=None, open_page=True):
        """Starts `command` (the development executable by default), its output
        in the artifact folder as <log_name>.log. With `open_page`, waits until
        the page's bridge is there; without, the page is not touched at all."""
        self.log = open(os.path.join(ARTIFACTS, log_name + ".log"), "w")
        self.app = subprocess.Popen(command or [DEV], env=self.env, cwd=self.home,
                                    stdout=self.log, stderr=self.log, start_new_session=True)
        self.page = None
        if open_page:
            self.connect_page().wait_for_bridge(timeout=60)
        return self.app

    def connect_page(self):
        self.page = app_driver.PageControl(self.env["CORVANE_DEV_PAGE_CONTROL"], timeout=60,
                                           alive=lambda: self.app.poll() is None)
        return self.page

    def quit(self):
        """Chooses the tray menu's quit; kills the instance when it has not
        ended 20 s later. Its status is then on self.app."""
        if self.app is None:
            return
        if self.app.poll() is None:
            try:
                (self.page or self.connect_page()).call("menu", "quit", timeout=10)
            except (OSError, EOFError, RuntimeError, TimeoutError):
                pass
            try:
                self.app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.app.pid, 9)
                self.app.wait()
        if self.page is not None:
            try:
                self.page.close()
            except OSError:
                pass
        self.log.close()

    def stop(self):
        self.quit()
        self.service.stop()

    def invoke(self, command, args=None):
        answer = self.page.invoke(command, args)
        if not answer["ok"]:
            raise AssertionError(f"{command}: {answer}")
        return answer["value"]

    def api_requests(self, path, since=0):
        return self.service.control(
            "GET", f"/requests?since={since}&path_prefix={API_PREFIX}{path}")["requests"]

    def sync_to_end(self):
        """One "sync_now" from the page: its answer, and the overviews it sent.
        The page must listen to "sync-overview"."""
        before = len(self.page.events("sync-overview"))
        answer = self.invoke("sync_now")
        end = self.page.wait_event("sync-overview", lambda o: o["state"] != "running",
                                   after=before, timeout=180)
        sent = self.page.events("sync-overview")[before:]
        return answer, sent[:sent.index(end) + 1]

    def invocations(self):
        """The sync-client double's log, one entry per invocation."""
        return read_jsonl(os.path.join(self.double, "invocations.jsonl"))


class PageInTheWindow(unittest.TestCase):
    """The page in the real window: it starts, shows what the native side's
    snapshot says, switches its language, and the choice outlives a restart."""

    @classmethod
    def setUpClass(cls):
        forget_credentials()
        home = os.path.join(private_root(), "page-home")
        cls.companion = Companion("page", home)
        # The web view's own storage, apart from the other instances'.
        cls.companion.env["XDG_DATA_HOME"] = os.path.join(home, "data")
        cls.companion.env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
        # The page control in a folder deeper than a socket address may name
        # (as under nested private sessions): bound, reached and, at the
        # restart, replaced all the same.
        deep = os.path.join(cls.companion.work, "nested-session-" + "x" * 100)
        os.makedirs(deep)
        cls.companion.env["CORVANE_DEV_PAGE_CONTROL"] = os.path.join(deep, "page.sock")

    @classmethod
    def tearDownClass(cls):
        cls.companion.stop()

    HEADINGS = {"Ру": "Подключите этот компьютер", "En": "Connect this computer"}

    def heading_is(self, page, text):
        page.wait_until("const h = document.querySelector('.intro h1');"
                        f" return !!h && h.textContent === {json.dumps(text)};")

    def test_the_page_reads_the_snapshot_and_keeps_its_language_across_a_restart(self):
        companion = self.companion
        companion.launch("page-first")
        page = companion.page
        # Not enrolled, inside the installed application: the setup form, and
        # start at login can be changed, which only the native snapshot allows.
        page.wait_until("const row = document.querySelector('.setting-row input');"
                        " return !!document.querySelector('.setup-form') && !!row && !row.disabled;")
        self.assertEqual(page.eval("return document.querySelector('.version-text').textContent;")
                         .split()[-1], "0.7.1")
        first = page.eval("return document.querySelector('.language-option.active').textContent;")
        other = "En" if first == "Ру" else "Ру"
        self.heading_is(page, self.HEADINGS[first])
        page.eval("[...document.querySelectorAll('.language-option')]"
                  f".find(b => b.textContent === {json.dumps(other)}).click(); return true;")
        self.heading_is(page, self.HEADINGS[other])
        self.assertEqual(page.eval("return localStorage.getItem('orlend-locale');"),
                         "en" if other == "En" else "ru")
        companion.quit()
        self.assertEqual(companion.app.returncode, 0)

        companion.launch("page-second")
        self.heading_is(companion.page, self.HEADINGS[other])
        pressed = companion.page.eval(
            "return document.querySelector('.language-option.active').getAttribute('aria-pressed');")
        self.assertEqual(pressed, "true")


class RealApplication(unittest.TestCase):
    """One development instance, enrolled, synced and disconnected in turn."""

    @classmethod
    def setUpClass(cls):
        cls.companion = Companion("e2e", os.environ["HOME"])
        for name in ("root", "home", "work", "browser_log", "launchctl_log", "service",
                     "manifest", "release_trust", "double", "env"):
            setattr(cls, name, getattr(cls.companion, name))
        cls.strace_logs = []
        cls.app = cls.companion.launch("app", cls.traced([DEV], "first-launch"))
        cls.page = cls.companion.page
        cls.page.listen("authorization-status", "sync-overview", "computer-disconnected")

    @classmethod
    def traced(cls, command, name):
        """`command` under strace, noting its file-system changes, when strace is
        there and the executable is not built with AddressSanitizer (whose leak
        check fails the process under ptrace)."""
        if not shutil.which("strace") or sanitized(command[0]):
            return command
        log = os.path.join(ARTIFACTS, name + ".strace")
        cls.strace_logs.append(log)
        return ["strace", "-f", "-qq", "-y", "-e", "trace=" + WRITE_CALLS, "-e", "signal=none",
                "-o", log] + command

    @classmethod
    def tearDownClass(cls):
        cls.companion.stop()

    @classmethod
    def quit_app(cls):
        cls.companion.quit()

    def invoke(self, command, args=None):
        return self.companion.invoke(command, args)

    def api_requests(self, path):
        return self.companion.api_requests(path)

    def sync_to_end(self):
        return self.companion.sync_to_end()

    def test_a_person_enrols_syncs_and_disconnects(self):
        # A fresh computer: nothing enrolled.
        snapshot = self.invoke("get_companion_snapshot")
        self.assertIsNone(snapshot["authorization"])
        self.assertIsNone(keyring_lookup("managed-client"))

        # Enrolment starts from the page; the desktop's browser gets the approval page.
        started = self.invoke("start_authorization",
                              {"input": {"displayName": "Тестовый Mac", "providers": ["codex", "claude"]}})
        request_id = started["status"]["requestId"]
        self.assertEqual(started["status"]["phase"], "awaiting_browser")
        self.assertEqual(started["approvalUrl"], self.service.console_origin + "/connect/" + request_id)
        self.assertTrue(started["browserOpened"])
        self.page.wait_event("authorization-status", lambda s: s["phase"] == "awaiting_browser")
        deadline = time.monotonic() + 20
        while not (os.path.exists(self.browser_log) and open(self.browser_log).read().strip()):
            self.assertLess(time.monotonic(), deadline, "the browser was never asked")
            time.sleep(0.1)
        with open(self.browser_log) as handle:
            self.assertEqual(handle.read().split(), [started["approvalUrl"]])

        # The person approves; the browser follows the callback into a second launch.
        approved = self.service.control("POST", f"/browser-authorizations/{request_id}/approve", {})
        self.assertTrue(approved["callbackUri"].startswith("corvane://auth/callback?"))
        second = subprocess.run(self.traced([DEV, approved["callbackUri"]], "second-launch"),
                                env=self.env, cwd=self.home, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        ready = self.page.wait_event("authorization-status", lambda s: s["phase"] == "ready")
        requests = self.service.control("GET", "/browser-authorizations")["requests"]
        client_id = [r for r in requests if r["id"] == request_id][0]["clientId"]
        self.assertEqual(ready["clientId"], client_id)
        self.assertEqual(len(self.api_requests("/v1/browser-authorizations/redeem")), 1)
        violations = self.service.control("GET", "/state/browser_authorizations").get("violations", [])
        self.assertEqual(violations, [])

        # The credential is in the session's keyring, whole, as the service issued it.
        stored = json.loads(keyring_lookup("managed-client"))
        self.assertEqual(stored["client"]["id"], client_id)
        self.assertRegex(stored["client"]["clientToken"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(stored["client"]["displayName"], "Тестовый Mac")
        self.assertEqual(stored["client"]["providers"], ["codex", "claude"])
        self.assertEqual(stored["releaseTrust"], self.release_trust)
        snapshot = self.invoke("get_companion_snapshot")
        self.assertEqual((snapshot["authorization"]["phase"], snapshot["authorization"]["clientId"]),
                         ("ready", client_id))
        if snapshot["launchAtLogin"]:
            entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", BUNDLE + ".desktop")
            with open(entry) as handle:
                self.assertIn(DEV, handle.read())

        # First sync: the development-signed runtime is downloaded and
        # installed, and its installer puts the client in place.
        answer, overviews = self.sync_to_end()
        self.assertEqual(answer["state"], "running")
        self.assertEqual([o["state"] for o in overviews][0], "running")
        self.assertEqual(overviews[-1]["runtimeId"], self.manifest["runtimeId"])
        self.assertTrue(overviews[-1]["installed"], overviews[-1])
        self.assertEqual(overviews[-1]["owner"], "companion")
        self.assertIsNone(overviews[-1]["reason"], overviews[-1])
        client_folder = os.path.join(self.home, ".corvane", "client")
        self.assertTrue(os.path.isfile(os.path.join(client_folder, "sync_client.py")))
        self.assertTrue(os.path.isfile(os.path.join(self.home, ".corvane", "runtime", "current.json")))

        # Second sync: the client runs and succeeds.
        answer, overviews = self.sync_to_end()
        self.assertEqual([o["state"] for o in overviews], ["running", "succeeded"])
        end = overviews[-1]
        self.assertEqual(end["lastSuccessAt"], end["completedAt"])
        self.assertIsNotNone(end["nextRunAt"])
        self.assertEqual(self.invoke("get_sync_overview")["state"], "succeeded")

        shutil.copy(os.path.join(self.double, "invocations.jsonl"), ARTIFACTS)
        log = read_jsonl(os.path.join(self.double, "invocations.jsonl"))
        runs = [entry for entry in log if entry["mode"] == "sync"]
        self.assertEqual(len(runs), 1, log)
        self.assertTrue(runs[0]["tokenPresent"])
        argv = runs[0]["argv"]
        self.assertEqual(argv[argv.index("--client-id") + 1], client_id)
        self.assertEqual(argv[argv.index("--control-plane-url") + 1], self.service.api_origin)
        self.assertEqual(argv[-6:], ["--scheduler", "companion", "--provider", "codex",
                                     "--provider", "claude"])
        for entry in log:
            with self.subTest(mode=entry["mode"]):
                self.assertEqual(entry["pythonEnv"], {})
                self.assertEqual(entry["tokenPresent"], entry["mode"] in ("sync", "install"))
        with open(os.path.join(self.double, "interpreter.log")) as handle:
            interpreter_lines = handle.read().split("\n")
        self.assertTrue(interpreter_lines[0].startswith("interpreter"))
        self.assertEqual({line.strip() for line in interpreter_lines if line.strip()}, {"interpreter"})

        # Disconnecting: revoked at the service, the client told, the credential gone.
        outcome = self.invoke("disconnect_computer")
        self.assertEqual(outcome, {"revocationPending": False, "localAccessRemoved": True})
        self.page.wait_event("computer-disconnected", lambda payload: payload is None)
        disconnects = self.api_requests("/v1/client-session/disconnect")
        self.assertEqual(len(disconnects), 1)
        self.assertEqual(json.loads(disconnects[0]["body_text"])["clientId"], client_id)
        self.assertIn("disconnect", [e["mode"] for e in read_jsonl(os.path.join(self.double, "invocations.jsonl"))])
        with open(os.path.join(client_folder, "connection.json")) as handle:
            self.assertEqual(json.load(handle), {"clientId": None, "version": 1})
        self.assertIsNone(keyring_lookup("managed-client"))
        self.assertIsNone(self.invoke("get_companion_snapshot")["authorization"])

        # The tray menu's quit ends the application cleanly (under the
        # sanitizers too: a leak report would change the status).
        self.quit_app()
        self.assertEqual(self.app.returncode, 0)

    def test_nothing_is_written_outside_the_private_session(self):
        if not self.strace_logs:
            self.skipTest("no trace: strace is not installed, or the build is sanitized")
        self.quit_app()
        self.assertEqual(self.app.returncode, 0)
        outside = set()
        changes = [change for log in self.strace_logs for change in changed_paths(log)]
        self.assertTrue(changes)  # the logs were read
        for pid, call, path in changes:
            if not path.startswith("/"):
                outside.add(f"{call} {path} (relative to a working folder)")
                continue
            real = os.path.realpath(path)
            if real.startswith(self.root + os.sep) or real in ("/dev/null", "/dev/tty"):
                continue
            if real.startswith(("/dev/shm/", "/proc/")):
                continue  # memory, not files
            outside.add(f"{call} {path}")
        self.assertEqual(sorted(outside), [])
        self.assertFalse(os.path.exists(self.launchctl_log), "launchctl was called")


class RestartedApplication(unittest.TestCase):
    """An enrolled computer whose application is started again: nothing is
    done in the page, yet the stored credential is found, the server-command
    poll asks for this client and a waiting command starts a sync."""

    # The long poll of the restarted instance is held this long, so a command
    # queued while it waits is answered at once. Below the application's
    # 20-second request time-out.
    HOLD_MS = 15000

    @classmethod
    def setUpClass(cls):
        forget_credentials()
        cls.companion = Companion("restart", os.path.join(private_root(), "restart-home"))

    @classmethod
    def tearDownClass(cls):
        cls.companion.stop()
        forget_credentials()

    def wait_while_running(self, found, timeout, failure):
        """The first value of `found()` that is not None, asked every 0.2 s
        while the instance runs."""
        deadline = time.monotonic() + timeout
        while (value := found()) is None:
            if self.companion.app.poll() is not None:
                self.fail(f"{failure}: the application ended")
            if time.monotonic() > deadline:
                self.fail(failure)
            time.sleep(0.2)
        return value

    def test_a_restart_finds_the_credential_and_answers_a_server_command(self):
        companion = self.companion
        companion.launch("restart-first")
        companion.page.listen("sync-overview")
        app_driver.enrol(companion.page, companion.service, DEV, env=companion.env,
                         display_name="Restart Mac")
        stored = json.loads(keyring_lookup("managed-client"))["client"]
        _, overviews = companion.sync_to_end()
        self.assertTrue(overviews[-1]["installed"], overviews[-1])
        companion.quit()
        self.assertEqual(companion.app.returncode, 0)

        # Started again, its page left alone.
        companion.service.control("POST", "/state/command_waiting", {"holdMs": self.HOLD_MS})
        last = companion.service.control("GET", "/requests")["requests"]
        since = last[-1]["seq"] if last else 0
        syncs_before = [e for e in companion.invocations() if e["mode"] == "sync"]
        companion.launch("restart-second", open_page=False)

        def poll_for_client():
            for request in companion.api_requests("/v1/client-session/command-waiting", since):
                if json.loads(request["body_text"]).get("clientId") == stored["id"]:
                    return request
            return None

        # The poll at start may come before the page has asked for the
        # snapshot and find no credential; the next one follows 60 s later.
        poll = self.wait_while_running(poll_for_client, 100, "no command poll for the stored client")
        self.assertEqual(json.loads(poll["body_text"]),
                         {"clientId": stored["id"], "clientToken": stored["clientToken"]})
        self.assertEqual([e for e in companion.invocations() if e["mode"] == "sync"], syncs_before)

        # A command queued at the service reaches the held poll and starts a run.
        companion.service.control("POST", "/queue/command-waiting", {"item": "cmd-after-restart"})

        def new_runs():
            runs = [e for e in companion.invocations() if e["mode"] == "sync"]
            return runs if len(runs) > len(syncs_before) else None

        runs = self.wait_while_running(new_runs, 60, "no sync run after the command")
        self.assertEqual(companion.service.control("GET", "/queue/command-waiting")["items"], [])
        shutil.copy(os.path.join(companion.double, "invocations.jsonl"),
                    os.path.join(ARTIFACTS, "restart-invocations.jsonl"))
        self.assertEqual(len(runs), len(syncs_before) + 1, runs)
        argv = runs[-1]["argv"]
        self.assertEqual(argv[argv.index("--client-id") + 1], stored["id"])
        self.assertTrue(runs[-1]["tokenPresent"])

        companion.quit()
        self.assertEqual(companion.app.returncode, 0)


class EnrolmentThroughTheForm(unittest.TestCase):
    """A newcomer enrols through the window itself: the setup form is filled
    and pressed in the page, the code the window shows is the one on the
    local service's approval page, the approval there sends the browser to the
    callback, which arrives as a second launch; the window reaches the
    connected workspace, and shows it straight away after a restart."""

    # The page as a person uses it: React's inputs take typed text through
    # the native value setter and an input event; options are pressed on
    # their labels (the application names are not translated).
    TYPE_NAME = ("const input = document.querySelector('#computer-name');"
                 " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                 ".set.call(input, %s);"
                 " input.dispatchEvent(new Event('input', {bubbles: true})); return true;")
    PRESS_OPTION = ("[...document.querySelectorAll('.provider-option')]"
                    ".find(o => o.textContent === %s).click(); return true;")
    SHOWN = ("const form = document.querySelector('.setup-form');"
             " const ready = document.querySelector('.ready-workspace');"
             " return form ? 'form' : ready ? 'ready' : null;")

    @classmethod
    def setUpClass(cls):
        forget_credentials()
        cls.companion = Companion("form", os.path.join(private_root(), "form-home"))

    @classmethod
    def tearDownClass(cls):
        cls.companion.stop()
        forget_credentials()

    def test_a_newcomer_enrols_through_the_form_and_a_restart_shows_the_connection(self):
        companion = self.companion
        companion.launch("form-first")
        page = companion.page
        self.assertEqual(page.wait_until(self.SHOWN, timeout=60), "form")

        page.eval(self.TYPE_NAME % json.dumps("  Ноутбук Анны  "))
        page.eval(self.PRESS_OPTION % json.dumps("Claude Code"))
        page.eval("document.querySelector('input[value=selected_projects]').closest('label').click();"
                  " return true;")
        page.eval("document.querySelector('.setup-form .primary-button').click(); return true;")
        shown = page.wait_until("const c = document.querySelector('.confirmation-code');"
                                " return c && c.textContent;", timeout=60)
        self.assertRegex(shown, r"^\d{3} \d{3}$")

        # The desktop's browser was given the service's approval page, which
        # names this computer and shows the code the window shows.
        deadline = time.monotonic() + 20
        while not (os.path.exists(companion.browser_log) and open(companion.browser_log).read().strip()):
            self.assertLess(time.monotonic(), deadline, "the browser was never asked")
            time.sleep(0.1)
        with open(companion.browser_log) as handle:
            approval_url = handle.read().split()[-1]
        request = urllib.request.Request(approval_url)
        with urllib.request.urlopen(request, context=companion.service.context, timeout=30) as answer:
            approval_page = answer.read().decode()
        self.assertIn("<b>Ноутбук Анны</b>", approval_page)
        self.assertIn("Applications: codex, claude", approval_page)
        self.assertIn(f"Confirmation code: <b>{shown.replace(' ', '')}</b>", approval_page)

        # The person presses "Approve"; the browser is sent to the callback.
        callback = approve_on_page(approval_url, companion.service.context)
        self.assertTrue(callback.startswith("corvane://auth/callback?"), callback)
        second = subprocess.run([DEV, callback], env=companion.env, cwd=companion.home,
                                capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr[-2000:])
        self.assertEqual(page.wait_until(
            "return document.querySelector('.ready-workspace') ? 'ready' : null;", timeout=60), "ready")
        stored = json.loads(keyring_lookup("managed-client"))["client"]
        self.assertEqual((stored["displayName"], stored["providers"]), ("Ноутбук Анны", ["codex", "claude"]))
        created = [r for r in companion.api_requests("/v1/browser-authorizations")
                   if r["path"].endswith("/v1/browser-authorizations")]
        self.assertEqual(len(created), 1)
        self.assertEqual(json.loads(created[0]["body_text"])["activationScope"], "selected_projects")
        companion.quit()
        self.assertEqual(companion.app.returncode, 0)

        # Started again: the connected workspace, without the form first.
        companion.launch("form-second")
        self.assertEqual(companion.page.wait_until(self.SHOWN, timeout=60), "ready")


def approve_on_page(approval_url, context):
    """Posts the approval page's "Approve" form; the callback URL the service
    sends the browser to (not followed: only the desktop opens that scheme)."""
    class Stay(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), Stay())
    try:
        opener.open(urllib.request.Request(approval_url + "/approve", data=b"", method="POST"), timeout=30)
    except urllib.error.HTTPError as answer:
        if answer.code == 303:
            return answer.headers["Location"]
        raise
    raise AssertionError("the approval did not send the browser on")


class WriteDetection(unittest.TestCase):
    """The strace reading finds every change, wherever strace splits or
    abbreviates the call."""

    def test_changes_found_in_strace_lines(self):
        cases = [
            ('7  openat(AT_FDCWD, "/tmp/x", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3</tmp/x>',
             [("openat", "/tmp/x")]),
            ('7  openat(AT_FDCWD, "/etc/passwd", O_RDONLY|O_CLOEXEC) = 3</etc/passwd>', []),
            ('7  openat(AT_FDCWD, "/tmp/gone", O_RDWR) = -1 ENOENT (No such file or directory)', []),
            ('7  openat(34</home/u/.corvane/runtime/s>, "bin/python3", O_WRONLY|O_CREAT|O_EXCL, 0666) = 5',
             [("openat", "/home/u/.corvane/runtime/s/bin/python3")]),
            ('7  openat(AT_FDCWD, "rel.txt", O_WRONLY|O_CREAT, 0666) = 5', [("openat", "rel.txt")]),
            ('7  symlinkat("python3", 36</r/bin>, "python") = 0', [("symlinkat", "/r/bin/python")]),
            ('7  symlink("/anywhere", "/tmp/link") = 0', [("symlink", "/tmp/link")]),
            ('7  renameat2(AT_FDCWD, "/a/b.partial", AT_FDCWD, "/a/b", RENAME_NOREPLACE) = 0',
             [("renameat2", "/a/b.partial"), ("renameat2", "/a/b")]),
            ('7  rename("/tmp/a, b", "/root/c") = 0', [("rename", "/tmp/a, b"), ("rename", "/root/c")]),
            ('7  mkdir("/root/.cache/x", 0777) = 0', [("mkdir", "/root/.cache/x")]),
            ('7  unlinkat(3</var/tmp>, "old", 0) = 0', [("unlinkat", "/var/tmp/old")]),
            ('7  utimensat(4</srv/f>, NULL, NULL, 0) = 0', [("utimensat", "/srv/f")]),
            ('7  bind(5<socket:[1]>, {sa_family=AF_UNIX, sun_path="/tmp/s.sock"}, 110) = 0',
             [("bind", "/tmp/s.sock")]),
            ('7  openat(AT_FDCWD, "/run/u/app", O_RDONLY|O_CLOEXEC|O_PATH|O_DIRECTORY) = 3</run/u/app>\n'
             '7  bind(5<socket:[1]>, {sa_family=AF_UNIX, sun_path="/proc/self/fd/3/instance.sock"}, 110) = 0',
             [("bind", "/run/u/app/instance.sock")]),
            ('7  openat(AT_FDCWD, "/tmp/split", O_WRONLY|O_CREAT, 0600 <unfinished ...>\n'
             '8  mkdir("/tmp/other", 0700) = 0\n'
             '7  <... openat resumed>) = 9</tmp/split>',
             [("mkdir", "/tmp/other"), ("openat", "/tmp/split")]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                with tempfile.NamedTemporaryFile("w", suffix=".strace") as log:
                    log.write(text + "\n")
                    log.flush()
                    found = [(call, path) for _, call, path in changed_paths(log.name)]
                self.assertEqual(found, expected)


class ShippedExecutable(unittest.TestCase):
    """The shipped executable takes nothing from the development variables."""

    def test_it_opens_no_page_control(self):
        work = tempfile.mkdtemp(prefix="shipped-", dir=private_root())
        runtime, config = os.path.join(work, "run"), os.path.join(work, "config")
        os.makedirs(runtime, mode=0o700)
        # An enabled start-at-login entry that names another file: the setup
        # step writes it again with this executable, which shows it has run.
        entry = os.path.join(config, "autostart", BUNDLE + ".desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as handle:
            handle.write("[Desktop Entry]\nType=Application\nName=Orlend\nExec=/elsewhere\n")
        socket_path = os.path.join(work, "page.sock")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config,
                   CORVANE_DEV_PAGE_CONTROL=socket_path,
                   CORVANE_DEV_RUNTIME_KEY_ID="dev-key", CORVANE_DEV_RUNTIME_PUBLIC_KEY="A" * 43 + "=",
                   CORVANE_API_ORIGIN="https://127.0.0.1:9/agent-api",
                   CORVANE_CONSOLE_ORIGIN="https://127.0.0.1:9")
        log = open(os.path.join(ARTIFACTS, "shipped.log"), "w")
        app = subprocess.Popen([SHIPPED], env=env, stdout=log, stderr=log, start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while "Exec=" + SHIPPED not in open(entry).read():
                self.assertIsNone(app.poll(), "the shipped executable ended")
                self.assertLess(time.monotonic(), deadline, "the setup step never ran")
                time.sleep(0.1)
            time.sleep(2)
            self.assertFalse(os.path.exists(socket_path))
            self.assertIsNone(app.poll())
        finally:
            if app.poll() is None:
                os.killpg(app.pid, 15)
                try:
                    app.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(app.pid, 9)
                    app.wait()
            log.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    DEV, SHIPPED, ARTIFACTS = (os.path.abspath(arg) for arg in sys.argv[1:4])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"], warnings="ignore")
