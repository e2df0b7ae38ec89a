#!/usr/bin/env bash
# The whole application (every process: the application and WebKit's web and
# network processes) with the connected workspace open, over PHASE_SECONDS
# (default 600) with the window shown and then as long with it hidden: CPU
# seconds, wake-ups (context switches of every thread alive at the end of the
# phase) and memory (the sum of
# Pss over the process tree) at the end of each phase. Prints a summary and
# writes the whole result as JSON to out/workspace_idle.json.
#
#   BUILD          build folder holding corvane_desktop_companion_dev (default build)
#   PHASE_SECONDS  length of each phase (default 600)
#   HOLD_MS        how long the service holds each command poll (default 15000)
#
# Set-up as bench/idle_sync.sh: enrolled from the page against the local
# service, a development-signed runtime installed and synced; the window then
# shows the workspace with its overview, check, checklist, consent, notice
# and notification refreshes running as they do for a person.
set -euo pipefail
source "$(dirname "$0")/app_bench.sh"
app_bench_start workspace workspace_idle.json
export PHASE_SECONDS=${PHASE_SECONDS:-600}
export HOLD_MS=${HOLD_MS:-15000}

app_bench_python <<'PYTHON'
import json, os, signal, subprocess, time

import app_driver
from procstat import TICKS, memory, stat_fields, tree

EXE = os.environ["BENCH_EXECUTABLE"]
SECONDS = int(os.environ["PHASE_SECONDS"])
HOLD_MS = int(os.environ["HOLD_MS"])
work = os.path.join(os.environ["HOME"], "workspace-bench")
os.makedirs(work)


def reading(pid):
    """CPU seconds (own and of waited-for children), context switches and
    Pss of every process of the tree, by "name/pid"."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as handle:
                name = handle.read().strip()
            f = stat_fields(p)
            switches = {}
            for tid in os.listdir(f"/proc/{p}/task"):
                try:
                    with open(f"/proc/{p}/task/{tid}/status") as handle:
                        switches[tid] = sum(int(line.split(":")[1]) for line in handle
                                            if "ctxt_switches" in line)
                except OSError:
                    pass
            pss = memory(p)["pss"]
            out[f"{name}/{p}"] = {"cpu": (int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])) / TICKS,
                                  "switches": switches, "pssKiB": pss}
        except OSError:
            pass
    return out


def phase(pid, name):
    first = reading(pid)
    started = time.monotonic()
    while time.monotonic() - started < SECONDS:
        time.sleep(min(30, SECONDS - (time.monotonic() - started)))
        if app.poll() is not None:
            raise RuntimeError("the application ended during the measurement")
    last = reading(pid)
    seconds = time.monotonic() - started
    per = {}
    for key, now in last.items():
        base = first.get(key, {"cpu": 0, "switches": {}})
        # Threads that ended within the phase are not counted.
        woke = sum(n - base["switches"].get(tid, 0) for tid, n in now["switches"].items())
        per[key] = {"cpuSeconds": round(now["cpu"] - base["cpu"], 2),
                    "wakeUps": woke, "pssKiB": now["pssKiB"]}
    return {"phase": name, "seconds": round(seconds, 1),
            "cpuSeconds": round(sum(v["cpuSeconds"] for v in per.values()), 2),
            "wakeUps": sum(v["wakeUps"] for v in per.values()),
            "wakeUpsPerMinute": round(sum(v["wakeUps"] for v in per.values()) * 60 / seconds, 1),
            "pssMiB": round(sum(v["pssKiB"] for v in per.values()) / 1024, 1),
            "processes": per}


service, env = app_driver.bench_environment(work, {
    "sync": {"outcome": "succeeded"},
    "check-connection": {"stdoutTimes": True, "stdout": json.dumps(
        {"checkedAt": "{now}", "status": "ok", "apps": [
            {"provider": "codex", "status": "ok", "reason": None, "workSessions": None,
             "services": [], "projects": []}]}) + "\n"}})
service.control("POST", "/state/command_waiting", {"holdMs": HOLD_MS})
log = open(os.path.join(work, "app.log"), "w")
app = subprocess.Popen([EXE], env=env, stdout=log, stderr=log, start_new_session=True)
result = {"phaseSeconds": SECONDS, "holdMs": HOLD_MS}
try:
    page = app_driver.enrolled_page(app, service, EXE, env, "Workspace Mac")
    page.listen("sync-overview")
    for _ in range(2):  # the first installs the runtime, the second runs the client
        before = len(page.events("sync-overview"))
        assert page.invoke("sync_now")["ok"]
        page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before, timeout=120)
    page.wait_until("const t = document.querySelector('#status-title');"
                    " return !!t && !t.innerText.endsWith('…');", timeout=120)
    result["statusTitle"] = page.eval("return document.querySelector('#status-title').innerText;")
    time.sleep(5)
    result["shown"] = phase(app.pid, "shown")
    page.call("close")
    time.sleep(5)
    result["hidden"] = phase(app.pid, "hidden")
    page.close()
finally:
    app_driver.stop_app(app)
    try:
        os.killpg(app.pid, signal.SIGKILL)
    except OSError:
        pass
    log.close()
    service.stop()

with open(os.environ["BENCH_OUT"], "w") as handle:
    json.dump(result, handle, indent=2)
for name in ("shown", "hidden"):
    r = result[name]
    print(f"{name}: {r['seconds']} s, CPU {r['cpuSeconds']} s, wake-ups {r['wakeUps']}"
          f" ({r['wakeUpsPerMinute']}/min), Pss {r['pssMiB']} MiB")
    for key, v in sorted(r["processes"].items()):
        print(f"  {key}: CPU {v['cpuSeconds']} s, wake-ups {v['wakeUps']}, Pss {v['pssKiB'] // 1024} MiB")
PYTHON
echo "workspace: the whole result is in $BENCH_OUT"
