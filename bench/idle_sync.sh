#!/usr/bin/env bash
# Idle behaviour of the enrolled application against the local service, over
# IDLE_SECONDS (default 600) of real time: the CPU time it used, how often its
# threads woke (context switches of every thread of the process tree, by
# thread and by process: from /proc for the threads alive at the end, and
# from perf's record of every switch, threads that ended included), whether
# its thread and descriptor counts stay flat, how many TLS connections the
# server-command long poll needed, and how often the notification loop asked
# the service. Prints a summary and writes the whole result as JSON to
# out/idle_sync.json.
#
#   BUILD          build folder holding corvane_desktop_companion_dev (default build)
#   IDLE_SECONDS   length of the measurement (default 600)
#   HOLD_MS        how long the service holds each command poll (default 15000)
#   SAMPLE_SECONDS interval of the samples (default 30)
#   BARE           1 (default): afterwards, the same measurement of a hidden
#                  bare WebKitGTK window (bench/shell_bare_window, built with
#                  the shell) over the same IDLE_SECONDS, and the ratio of
#                  the wake-ups (whole trees, and main processes alone);
#                  0: the application only
#   NOTIFICATIONS  1 (default): a desktop notification server (the test
#                  double) runs and notifications are switched on, so the
#                  notification loop claims every 30 s, its busiest idle
#                  pace (the service has them on and nothing to show); 0: no
#                  server, and the loop only re-reads its settings
#
# The development executable runs in a private desktop session
# (tools/test-env.sh) and is enrolled the way a person does it: the
# authorization starts from its page, is approved at the service and the
# callback arrives as a second launch. A development-signed runtime is
# installed and synced once (two "sync_now": install, then a client run), and
# the window is closed, so the measurement sees the application as it lives
# in the background: the command poll, the schedule and the tray. Whatever it
# does in the window (a scheduled sync included) is counted.
set -euo pipefail
source "$(dirname "$0")/app_bench.sh"
app_bench_start idle idle_sync.json
export IDLE_SECONDS=${IDLE_SECONDS:-600}
export HOLD_MS=${HOLD_MS:-15000}
export SAMPLE_SECONDS=${SAMPLE_SECONDS:-30}
export NOTIFICATIONS=${NOTIFICATIONS:-1}
export BARE=${BARE:-1}
export IDLE_BARE=$(cd "$BUILD" && pwd)/bench/shell_bare_window

app_bench_python <<'PYTHON'
import json, os, signal, subprocess, time

import app_driver
from procstat import TICKS, stat_fields, tree

EXE = os.environ["BENCH_EXECUTABLE"]
SECONDS = int(os.environ["IDLE_SECONDS"])
STEP = int(os.environ["SAMPLE_SECONDS"])
HOLD_MS = int(os.environ["HOLD_MS"])
POLL_PATH = "/agent-api/v1/client-session/command-waiting"
NOTIFY_PATH = "/api/desktop/notifications"
NOTIFICATIONS = os.environ["NOTIFICATIONS"] == "1"
work = os.path.join(os.environ["HOME"], "idle")
os.makedirs(work)


def switches(pid):
    """{"pid/tid": [process, thread, voluntary, involuntary]} of the live
    threads of the whole process tree (WebKit's web and network processes
    included: they wake on the page's behalf)."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as handle:
                process = handle.read().strip()
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/comm") as handle:
                    name = handle.read().strip()
                values = {}
                with open(f"/proc/{p}/task/{tid}/status") as handle:
                    for line in handle:
                        if "ctxt_switches" in line:
                            key, value = line.split(":")
                            values[key.strip()] = int(value)
                out[f"{p}/{tid}"] = [process, name, values["voluntary_ctxt_switches"],
                                     values["nonvoluntary_ctxt_switches"]]
            except OSError:
                pass
    return out


def cpu(pid):
    f = stat_fields(pid)
    # utime, stime, cutime, cstime are fields 14 to 17 (11 to 14 here).
    return {"own": (int(f[11]) + int(f[12])) / TICKS, "children": (int(f[13]) + int(f[14])) / TICKS}


def record_switches(pid, path):
    """Starts recording every switch away from a thread of the process tree
    (threads and processes started later included, through inheritance), or
    None without perf. Threads that end in between, such as the allocator's
    short-lived scavenger threads, count too; the /proc samples miss them."""
    try:
        return subprocess.Popen(["perf", "record", "-q", "-e", "sched:sched_switch",
                                 "-p", ",".join(str(p) for p in tree(pid)), "-o", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None


def stop_recording(recorder):
    """Ends a recording; whether it holds a whole one."""
    if recorder is None:
        return False
    recorder.send_signal(signal.SIGINT)
    try:
        recorder.wait(timeout=30)
    except subprocess.SubprocessError:
        recorder.kill()
        return False
    return True


def recorded_switches(path, seconds, pid):
    """The wake-ups of a finished recording as woken_between reports them,
    or None. A switch away from a thread that was still runnable (state R) was
    a preemption (involuntary); any other was the thread going to sleep, so
    it counts as one wake-up (voluntary)."""
    try:
        text = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,tid,trace"],
                              capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    names, counts = {}, {}
    for line in text.splitlines():
        head, _, trace = line.partition(" prev_comm=")
        fields = head.split()
        if not trace or not fields or "/" not in fields[-1]:
            continue
        owner, tid = fields[-1].split("/")
        state = trace.split(" prev_state=")[1].split()[0] if " prev_state=" in trace else "S"
        if owner == tid:
            names[owner] = " ".join(fields[:-1])
        entry = counts.setdefault((owner, tid, " ".join(fields[:-1])), [0, 0])
        entry[0 if not state.startswith("R") else 1] += 1
    first = {"t": 0, "switches": {}}
    last = {"t": seconds, "switches": {}}
    for (owner, tid, name), (vol, invol) in counts.items():
        process = names.get(owner, name)
        key = f"{owner}/{tid}" if f"{owner}/{tid}" not in last["switches"] else f"{owner}/{tid}:{name}"
        last["switches"][key] = [process, name, vol, invol]
    return woken_between(first, last, pid)


def sample(pid, started):
    processes = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as handle:
                name = handle.read().strip()
            processes[str(p)] = {"name": name, "cpu": cpu(p)["own"],
                                 "threads": len(os.listdir(f"/proc/{p}/task"))}
        except OSError:
            pass
    return {"t": round(time.monotonic() - started, 1), "cpu": cpu(pid),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
            "switches": switches(pid), "processes": processes}


service, env = app_driver.bench_environment(work, {"sync": {"outcome": "succeeded"}})
service.control("POST", "/state/command_waiting", {"holdMs": HOLD_MS})
fake = env["CORVANE_FAKE_CLIENT_DIR"]
log = open(os.path.join(work, "app.log"), "w")
notification_server = None
if NOTIFICATIONS:
    notification_server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.environ["BENCH_ROOT"], "tests", "doubles",
                                          "fake_notification_server.py")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    assert notification_server.stdout.readline().startswith(b"ready"), "no notification server"
app = subprocess.Popen([EXE], env=env, stdout=log, stderr=log, start_new_session=True)
result = {"idleSeconds": SECONDS, "holdMs": HOLD_MS, "notifications": NOTIFICATIONS,
          "loadAverageAtStart": [round(v, 2) for v in os.getloadavg()]}
try:
    page = app_driver.enrolled_page(app, service, EXE, env, "Idle Mac")
    page.listen("sync-overview")
    for round_ in range(2):  # the first installs the runtime, the second runs the client
        before = len(page.events("sync-overview"))
        answer = page.invoke("sync_now")
        assert answer["ok"], answer
        page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before, timeout=120)
    overview = page.invoke("get_sync_overview")["value"]
    assert overview["state"] == "succeeded", overview
    result["overviewBefore"] = overview
    if NOTIFICATIONS:
        answer = page.invoke("set_notifications_on_this_computer", {"enabled": True})
        assert answer["ok"] and answer["value"]["enabled"] is True, answer
    page.call("close")
    page.close()
    time.sleep(5)  # let the closing settle

    first_seq = max([r["seq"] for r in service.control("GET", "/requests")["requests"]] or [0])
    accepted_before = service.control("GET", "/connections")["accepted"]
    recorder = record_switches(app.pid, os.path.join(work, "app.perf"))
    started = time.monotonic()
    samples = [sample(app.pid, started)]
    while time.monotonic() - started < SECONDS:
        time.sleep(min(STEP, SECONDS - (time.monotonic() - started)))
        if app.poll() is not None:
            raise RuntimeError("the application ended during the measurement")
        samples.append(sample(app.pid, started))
    recorded = stop_recording(recorder)
    accepted_after = service.control("GET", "/connections")["accepted"]
    requests = service.control("GET", f"/requests?since={first_seq}")["requests"]
finally:
    app_driver.stop_app(app)
    try:
        os.killpg(app.pid, signal.SIGKILL)
    except OSError:
        pass
    if notification_server is not None:
        app_driver.stop_piped(notification_server)
    log.close()
    service.stop()



def woken_between(first, last, pid):
    """The wake-ups between two samples: by thread ("process:thread/tid", the
    threads that woke), by process, and the totals of the whole tree and of
    the process `pid` alone. A thread that started in between counts from
    zero; one that ended in between is not seen."""
    seconds = max(last["t"] - first["t"], 1)
    threads, processes = {}, {}
    tree_voluntary = tree_involuntary = own_voluntary = 0
    for key, (process, name, vol, invol) in last["switches"].items():
        base = first["switches"].get(key, [process, name, 0, 0])
        vol, invol = vol - base[2], invol - base[3]
        if not (vol or invol):
            continue
        owner = key.split("/")[0]
        threads[f"{process}:{name}/{key.split('/')[1]}"] = {
            "voluntary": vol, "involuntary": invol, "perMinute": round(vol * 60 / seconds, 2)}
        entry = processes.setdefault(f"{process}/{owner}", {"voluntary": 0, "involuntary": 0})
        entry["voluntary"] += vol
        entry["involuntary"] += invol
        tree_voluntary += vol
        tree_involuntary += invol
        if owner == str(pid):
            own_voluntary += vol
    for entry in processes.values():
        entry["perMinute"] = round(entry["voluntary"] * 60 / seconds, 1)
    return {"seconds": round(seconds, 1), "voluntary": tree_voluntary, "involuntary": tree_involuntary,
            "voluntaryPerMinute": round(tree_voluntary * 60 / seconds, 1),
            "processVoluntary": own_voluntary,
            "processVoluntaryPerMinute": round(own_voluntary * 60 / seconds, 1),
            "byProcess": dict(sorted(processes.items())),
            "byThread": dict(sorted(threads.items(), key=lambda item: -item[1]["voluntary"]))}


def print_wake_ups(title, woke):
    print(f"{title}: {woke['voluntaryPerMinute']}/min voluntary over the process tree "
          f"({woke['processVoluntaryPerMinute']}/min in the main process), "
          f"{woke['involuntary']} involuntary in {woke['seconds']} s")
    for name, entry in woke["byProcess"].items():
        print(f"  {name:40} {entry['perMinute']:8.1f}/min")
    for name, entry in woke["byThread"].items():
        print(f"    {name:38} {entry['perMinute']:8.2f}/min  "
              f"({entry['voluntary']} voluntary, {entry['involuntary']} involuntary)")


bare_result = None
if os.environ["BARE"] == "1" and os.path.exists(os.environ["IDLE_BARE"]):
    # The yardstick: a bare WebKitGTK window that loaded the same page and
    # was hidden, measured the same way for the same time.
    bare = subprocess.Popen([os.environ["IDLE_BARE"]], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        assert b"started" in bare.stdout.readline(), "the bare window did not start"
        # The application's page has been up for minutes when its window
        # closes; the bare page gets time too, so the collections and the
        # allocator's clean-up that follow a page load are not counted.
        time.sleep(30)
        bare.stdin.write(b"c close\n")
        bare.stdin.flush()
        bare.stdout.readline()
        time.sleep(5)
        started = time.monotonic()
        bare_first = sample(bare.pid, started)
        bare_recorder = record_switches(bare.pid, os.path.join(work, "bare.perf"))
        time.sleep(SECONDS)
        bare_recorded = stop_recording(bare_recorder)
        bare_last = sample(bare.pid, started)
    finally:
        bare.kill()
        bare.wait()
    bare_result = woken_between(bare_first, bare_last, bare.pid)
    bare_result["recorded"] = (recorded_switches(os.path.join(work, "bare.perf"), SECONDS, bare.pid)
                               if bare_recorded else None)
    bare_result["cpuSeconds"] = round(sum(
        info["cpu"] - (bare_first["processes"].get(p) or {"cpu": 0})["cpu"]
        for p, info in bare_last["processes"].items()), 2)

first, middle, last = samples[0], samples[len(samples) // 2], samples[-1]
seconds = last["t"] - first["t"]
polls = [r for r in requests if r["path"] == POLL_PATH]
notification_requests = [r for r in requests if r["path"] == NOTIFY_PATH]
by_path = {}
for r in requests:
    by_path[r["method"] + " " + r["path"]] = by_path.get(r["method"] + " " + r["path"], 0) + 1
woke = woken_between(first, last, app.pid)
tree_cpu = {}
for p, info in last["processes"].items():
    base = first["processes"].get(p)
    tree_cpu[info["name"] + "/" + p] = round(info["cpu"] - (base["cpu"] if base else 0), 2)
invocations = []
path = os.path.join(fake, "invocations.jsonl")
if os.path.exists(path):
    invocations = [json.loads(line)["mode"] for line in open(path)]
recorded_woke = recorded_switches(os.path.join(work, "app.perf"), seconds, app.pid) if recorded else None

if bare_result is not None:
    # Both trees: the application's and the bare window's own web and network
    # processes; the main processes alone beside it.
    bare_result["ratio"] = round(woke["voluntary"] / max(bare_result["voluntary"], 1), 2)
    bare_result["processRatio"] = round(woke["processVoluntary"] / max(bare_result["processVoluntary"], 1), 2)
    if recorded_woke is not None and bare_result["recorded"] is not None:
        bare_result["recordedRatio"] = round(
            recorded_woke["voluntary"] / max(bare_result["recorded"]["voluntary"], 1), 2)
        bare_result["recordedProcessRatio"] = round(
            recorded_woke["processVoluntary"] / max(bare_result["recorded"]["processVoluntary"], 1), 2)
    result["bareWindow"] = bare_result
result.update({
    "seconds": seconds,
    "cpuSeconds": round(last["cpu"]["own"] - first["cpu"]["own"], 2),
    "childCpuSeconds": round(last["cpu"]["children"] - first["cpu"]["children"], 2),
    "processTreeCpuSeconds": tree_cpu,
    "wakeUps": woke,
    # From perf: every thread, those that ended within the window included.
    "recordedWakeUps": recorded_woke,
    "threads": {"start": first["threads"], "middle": middle["threads"], "end": last["threads"],
                "range": [min(s["threads"] for s in samples), max(s["threads"] for s in samples)]},
    "descriptors": {"start": first["descriptors"], "middle": middle["descriptors"], "end": last["descriptors"],
                    "range": [min(s["descriptors"] for s in samples), max(s["descriptors"] for s in samples)]},
    "commandPolls": len(polls),
    "commandPollConnections": len({p["connection"] for p in polls}),
    # Each claim is one pass of the notification loop, and one wake-up of its
    # task; with nothing to show a pass sends nothing else.
    "notificationRequests": len(notification_requests),
    "notificationConnections": len({r["connection"] for r in notification_requests}),
    "notificationRequestsPerMinute": round(len(notification_requests) * 60 / max(seconds, 1), 2),
    "acceptedConnections": accepted_after - accepted_before - 1,  # less the measurement's own read
    "requestsInWindow": by_path,
    "clientRunsInWindow": invocations.count("sync"),
    "clientInvocations": invocations,
})
result["loadAverageAtEnd"] = [round(v, 2) for v in os.getloadavg()]
with open(os.environ["BENCH_OUT"], "w") as handle:
    json.dump(result, handle, indent=2)
print(json.dumps({k: result[k] for k in ("seconds", "cpuSeconds", "childCpuSeconds", "threads",
                                          "descriptors", "commandPolls", "commandPollConnections",
                                          "notificationRequests", "notificationConnections",
                                          "acceptedConnections", "requestsInWindow")}, indent=2))
print("load average at start and end:", result["loadAverageAtStart"], result["loadAverageAtEnd"])
print_wake_ups("wake-ups of the application (/proc, threads alive at the end)", woke)
if recorded_woke is not None:
    print_wake_ups("wake-ups of the application (perf, every thread)", recorded_woke)
if bare_result is not None:
    print_wake_ups("wake-ups of the hidden bare window (/proc)", bare_result)
    if bare_result["recorded"] is not None:
        print_wake_ups("wake-ups of the hidden bare window (perf)", bare_result["recorded"])
    print(f"ratio (/proc): {bare_result['ratio']} over the process trees, "
          f"{bare_result['processRatio']} over the main processes alone")
    if "recordedRatio" in bare_result:
        print(f"ratio (perf): {bare_result['recordedRatio']} over the process trees, "
              f"{bare_result['recordedProcessRatio']} over the main processes alone")
print("process tree CPU:", json.dumps(tree_cpu))
PYTHON
echo "idle: the whole result is in $BENCH_OUT"
