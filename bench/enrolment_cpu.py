#!/usr/bin/python3
"""CPU of the window's process tree while the enrolment's mascot animates,
and while the window is hidden.

    tools/test-env.sh /usr/bin/python3 bench/enrolment_cpu.py <development executable> [seconds]

The development executable runs against the local service in the private
desktop session. An authorization is started from its page (the desktop's
browser is a stand-in that opens nothing), so the window shows the
awaiting-browser view with the working mascot. For `seconds` (default 60)
the user and system CPU time of the executable and every descendant (WebKit's
web and network processes) is read from /proc; then the window is closed to
the tray and the same is read again. The page's animation frames are counted
in both phases: hidden, there must be none. Prints one JSON document.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import app_driver  # noqa: E402
from procstat import cpu_by_process  # noqa: E402

# Counts the page's animation-frame requests from now on.
COUNT_FRAMES = ("if (!window.__frames) { window.__frames = 0;"
                " const original = window.requestAnimationFrame.bind(window);"
                " window.requestAnimationFrame = (f) => { window.__frames += 1; return original(f); }; }"
                " return window.__frames;")


def measure(pid, seconds):
    before = cpu_by_process(pid)
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    after = cpu_by_process(pid)
    used = {}
    for p, (name, total) in after.items():
        used[f"{name}[{p}]"] = round(total - before.get(p, (name, 0.0))[1], 2)
    total = sum(used.values())
    return {"seconds": round(elapsed, 1), "cpuSeconds": round(total, 2),
            "percentOfOneCore": round(100 * total / elapsed, 2), "byProcess": used}


def main():
    executable = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    work = tempfile.mkdtemp(prefix="enrolment-cpu-", dir=os.path.dirname(os.environ["HOME"]))
    app_driver.stand_in_browser(work)
    service = app_driver.LocalService(os.path.join(work, "service"))
    # The approval never comes: the window stays on the awaiting-browser view.
    service.control("POST", "/state/browser_authorizations", {"callbackInPoll": False})
    env = dict(os.environ)
    env.update({"CORVANE_API_ORIGIN": service.api_origin,
                "CORVANE_CONSOLE_ORIGIN": service.console_origin,
                "CORVANE_DEV_CA_FILE": service.ca_file,
                "CORVANE_DEV_PAGE_CONTROL": os.path.join(work, "page.sock")})
    log = open(os.path.join(work, "app.log"), "w")
    app = subprocess.Popen([executable], env=env, stdout=log, stderr=log, start_new_session=True)
    result = {}
    try:
        page = app_driver.PageControl(env["CORVANE_DEV_PAGE_CONTROL"], timeout=60,
                                      alive=lambda: app.poll() is None)
        page.wait_for_bridge(timeout=60)
        page.wait_until("return !!document.querySelector('.setup-form');", timeout=60)
        page.eval("document.querySelector('.setup-form .primary-button').click(); return true;")
        page.wait_until("return !!document.querySelector('.confirmation-code')"
                        " && !!document.querySelector('.mascot');", timeout=60)
        result["reducedMotion"] = page.eval(
            "return matchMedia('(prefers-reduced-motion: reduce)').matches;")
        time.sleep(3)  # the view settles

        page.eval(COUNT_FRAMES)
        result["animating"] = measure(app.pid, seconds)
        result["animating"]["animationFrames"] = page.eval("return window.__frames;")

        page.call("close")
        time.sleep(3)  # the close settles
        frames_before = page.eval("return window.__frames;")
        result["hidden"] = measure(app.pid, seconds)
        result["hidden"]["animationFrames"] = page.eval("return window.__frames;") - frames_before
        result["hidden"]["visibility"] = page.eval("return document.visibilityState;")
        page.close()
    finally:
        app.terminate()
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, 9)
            app.wait()
        log.close()
        service.stop()
    json.dump(result, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
