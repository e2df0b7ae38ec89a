"""A real self-update in a private session: the development executable runs
from a bundle installed from the release archive, the local service offers the
newer development release signed with a test minisign key, and the page
checks, downloads and installs it through the bridge (watching the download
events on a channel) and restarts; the restarted application is the new
version, from the same place.

    self_update_restart.py <development executable> <newer development executable>

Run inside tools/test-env.sh (run_self_update_test.sh does).
"""

import base64
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import LocalService, PageControl, ROOT  # noqa: E402

PACKAGE = os.path.join(ROOT, "tools", "package", "package.sh")
EXECUTABLE, NEXT = sys.argv[1], sys.argv[2]


def pids_running(path):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == path:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="self-update-")
        self.service = LocalService(os.path.join(self.work, "service"), routes=["echo"])
        self.started = []

    def tearDown(self):
        for pid in self.started + pids_running(self.program):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.service.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def pack(self, executable, version, out):
        return subprocess.check_output([PACKAGE, "--executable", executable, "--version", version,
                                        "--out", out], text=True).strip()

    def test_install_and_restart_into_the_new_version(self):
        current = self.pack(EXECUTABLE, "0.7.1", os.path.join(self.work, "current"))
        release = self.pack(NEXT, "0.7.99", os.path.join(self.work, "release"))
        places = os.path.join(self.work, "apps")
        os.makedirs(places)
        subprocess.check_call(["tar", "-xzf", current, "-C", places])
        self.program = os.path.join(places, "orlend", "corvane-desktop-companion")

        key = os.path.join(self.work, "key")
        subprocess.check_call(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"],
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(["minisign", "-S", "-q", "-s", key + ".sec", "-m", release,
                               "-x", release + ".minisig"])
        with open(release, "rb") as handle:
            archive = handle.read()
        with open(release + ".minisig", "rb") as handle:
            signature = base64.b64encode(handle.read()).decode()
        with open(key + ".pub", "rb") as handle:
            public_key = base64.b64encode(handle.read()).decode()
        origin = self.service.console_origin
        feed = {"version": "v0.7.99", "notes": "Newer", "pub_date": "2026-12-12T10:00:00Z",
                "platforms": {"linux-%s-targz" % platform.machine(): {
                    "url": origin + "/releases/next.tar.gz", "signature": signature}}}
        self.service.control("POST", "/rules", [
            {"path": "/feed.json", "json": feed},
            {"path": "/releases/next.tar.gz", "body_base64": base64.b64encode(archive).decode()},
        ])

        socket_path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", self.work), "self-update.sock")
        env = dict(os.environ, CORVANE_DEV_CA_FILE=self.service.ca_file,
                   CORVANE_DEV_UPDATER_ENDPOINT=origin + "/feed.json",
                   CORVANE_DEV_UPDATER_PUBLIC_KEY=public_key,
                   CORVANE_DEV_PAGE_CONTROL=socket_path)
        log = open(os.path.join(self.work, "app.log"), "w")
        first = subprocess.Popen([self.program], env=env, stdout=log, stderr=log,
                                 start_new_session=True)
        self.started.append(first.pid)
        page = PageControl(socket_path, alive=lambda: first.poll() is None)
        page.wait_for_bridge()
        self.assertEqual(page.invoke("plugin:app|version"), {"ok": True, "value": "0.7.1"})
        found = page.invoke("plugin:updater|check")
        self.assertTrue(found["ok"], found)
        self.assertEqual(found["value"]["version"], "0.7.99")
        installed = page.eval(
            "const events = [];"
            "const channel = window.__CORVANE_BRIDGE__.channel((m) => events.push(m));"
            "await window.__CORVANE_BRIDGE__.invoke('plugin:updater|download_and_install',"
            " {rid: %d, onEvent: channel.id});"
            "await new Promise((done) => setTimeout(done, 500));"
            "channel.close();"
            "return events;" % found["value"]["rid"], timeout=120)
        self.assertEqual(installed[0]["event"], "Started")
        self.assertEqual(installed[0]["data"]["contentLength"], len(archive))
        self.assertEqual(installed[-1], {"event": "Finished"})
        self.assertEqual(sum(m["data"]["chunkLength"] for m in installed[1:-1]), len(archive))
        self.assertEqual(sorted(os.listdir(places)), [".orlend.lock", "orlend"])

        try:
            page.call("eval", "window.__CORVANE_BRIDGE__.invoke('plugin:process|restart'); return 1;")
        except EOFError:
            pass  # the process may end before the answer leaves
        page.close()
        self.assertEqual(first.wait(timeout=30), 0)
        page = PageControl(socket_path, timeout=60)
        page.wait_for_bridge()
        self.assertEqual(page.invoke("plugin:app|version"), {"ok": True, "value": "0.7.99"})
        self.assertEqual(len(pids_running(self.program)), 1)
        check = page.invoke("plugin:updater|check")
        self.assertEqual(check, {"ok": True, "value": None})
        page.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
