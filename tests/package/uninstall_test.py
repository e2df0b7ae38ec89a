"""Uninstalling leaves only the user's data, and purging leaves nothing.

Run inside a private desktop session (tools/test-env.sh), with the
development executable (its page control drives it):

    uninstall_test.py <corvane_desktop_companion_dev>

The executable is packed into a release archive and installed from it into
the session's home; the installed application is started, enrolled against
the local service (its keyring items) and synced once (its data), switched to
start at login from its page and shown in its window (which writes the web
view's data). Then `install.sh --uninstall` must leave nothing of the
installation or of what the application made for running: only ~/.corvane
and the keyring items remain; `install.sh --uninstall --purge` removes those
too.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
import app_driver  # noqa: E402

ID = "app.orlend.desktop"
HOME = os.environ["HOME"]
DATA = os.environ["XDG_DATA_HOME"]
CONFIG = os.environ["XDG_CONFIG_HOME"]
CACHE = os.environ["XDG_CACHE_HOME"]
STATE = os.environ["XDG_STATE_HOME"]
# What the session's own services keep beside the application (the keyring
# daemon, fontconfig, the graphics and media libraries' caches): not the
# application's to remove.
SHARED = [os.path.join(DATA, "keyrings"), os.path.join(CACHE, "fontconfig"),
          os.path.join(CACHE, "mesa_shader_cache"), os.path.join(CACHE, "gstreamer-1.0"),
          os.path.join(CONFIG, "dconf"), os.path.join(CONFIG, "pulse")]
# The desktop's index of the entries in the applications folder: made by the
# installation, it stays while the folder holds other entries (the stand-in
# browser here), rebuilt without this one.
MIME_INDEX = os.path.join(DATA, "applications", "mimeinfo.cache")
USER_DATA = [os.path.join(HOME, ".corvane")]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def listing():
    """Every path below the session's home and XDG folders."""
    paths = set()
    for top in sorted({HOME, DATA, CONFIG, CACHE, STATE}):
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                paths.add(os.path.join(folder, name))
    return paths


def below(path, roots):
    return any(path == root or path.startswith(root + os.sep) for root in roots)


def read(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def keyring_items():
    found = subprocess.run(["secret-tool", "search", "--all", "service", ID],
                           capture_output=True, text=True)
    return [line for line in (found.stdout + found.stderr).splitlines()
            if line.startswith("attribute.account = ")]


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        fail(f"{args} ended with {done.returncode}: {done.stderr}")
    return done.stdout


def main():
    executable = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="uninstall-test-", dir=os.environ.get("TMPDIR"))
    app_driver.stand_in_browser(work)
    before = listing()
    mimeapps = os.path.join(CONFIG, "mimeapps.list")
    mimeapps_before = read(mimeapps)

    archive = run([os.path.join(ROOT, "tools", "package", "package.sh"),
                   "--executable", executable, "--out", os.path.join(work, "out")]).strip()
    unpacked = os.path.join(work, "unpacked")
    os.makedirs(unpacked)
    run(["tar", "-xzf", archive, "-C", unpacked])
    run([os.path.join(unpacked, "orlend", "install.sh")])
    installed = os.path.join(DATA, "orlend", "corvane-desktop-companion")

    service, env = app_driver.bench_environment(os.path.join(work, "service"),
                                                {"sync": {"outcome": "succeeded"}})
    log = open(os.path.join(work, "app.log"), "w")
    app = subprocess.Popen([installed], env=env, stdout=log, stderr=log, start_new_session=True)
    try:
        page = app_driver.enrolled_page(app, service, installed, env, "Uninstall Mac")
        # A sync installs the client runtime: the user's data in ~/.corvane.
        page.listen("sync-overview")
        answer = page.invoke("sync_now")
        if not answer["ok"]:
            fail(f"sync_now: {answer}")
        page.wait_event("sync-overview", lambda o: o["state"] != "running", timeout=120)
        answer = page.invoke("set_launch_at_login", {"enabled": True})
        if not answer["ok"] or answer["value"] is not True:
            fail(f"set_launch_at_login: {answer}")
        page.close()
    finally:
        app_driver.stop_app(app)
        log.close()
        service.stop()

    # What the installation and the application made for running.
    made = {
        "the autostart entry": os.path.join(CONFIG, "autostart", ID + ".desktop"),
        "the web view's data": os.path.join(DATA, ID),
        "the web view's cache": os.path.join(CACHE, ID),
        "the desktop entry": os.path.join(DATA, "applications", ID + ".desktop"),
        "the icons": os.path.join(DATA, "icons", "hicolor", "128x128", "apps", ID + ".png"),
        "the user's data": os.path.join(HOME, ".corvane"),
    }
    for what, path in made.items():
        if not os.path.exists(path):
            fail(f"the run made no {what} ({path}); see {log.name}")
    if "x-scheme-handler/corvane=" + ID + ".desktop" not in (read(mimeapps) or ""):
        fail("the installation registered no corvane: handler")
    if not keyring_items():
        fail("the enrolment stored no keyring item")

    # A self-update leaves its lock file beside the installed folder.
    open(os.path.join(DATA, ".orlend.lock"), "w").close()
    run([os.path.join(DATA, "orlend", "install.sh"), "--uninstall"])
    left = sorted(p for p in listing() - before if not below(p, SHARED + USER_DATA + [MIME_INDEX]))
    if left:
        fail("--uninstall left:\n  " + "\n  ".join(left))
    if ID in (read(MIME_INDEX) or ""):
        fail(f"the desktop's index still names the entry:\n{read(MIME_INDEX)}")
    if read(mimeapps) != mimeapps_before:
        fail(f"mimeapps.list is not as before the installation:\n{read(mimeapps)}")
    if not os.path.isdir(USER_DATA[0]) or not keyring_items():
        fail("--uninstall removed the user's data")

    # Purging works from any copy of install.sh, the installation being gone.
    run([os.path.join(unpacked, "orlend", "install.sh"), "--uninstall", "--purge"])
    left = sorted(p for p in listing() - before if not below(p, SHARED + [MIME_INDEX]))
    if left:
        fail("--uninstall --purge left:\n  " + "\n  ".join(left))
    if keyring_items():
        fail("--uninstall --purge left the keyring items")
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
