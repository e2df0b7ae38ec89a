"""A scriptable stand-in for the sync client, shipped inside test runtimes.

Every invocation appends one JSON line to "invocations.jsonl" in the control
folder: {"mode", "argv", "cwd", "tokenPresent", "pythonEnv", "script",
"pid"}. The control folder is $CORVANE_FAKE_CLIENT_DIR, or
"~/.corvane-fake-client" when that is unset (children of the application
inherit its environment, so either reaches this script).

What it does is read from "behaviour.json" in the control folder (missing
means every default):

  {"self-check":       {"capabilities": [...], ...common},
   "sync":             {...common},
   "check-connection": {...common},
   "grant-consent":    {...common},
   "disconnect":       {...common}}

common keys, all optional:
  "exit"        exit status (default 0)
  "stdout"      text printed on standard output (self-check default: the
                JSON object {"capabilities": [...]})
  "stderr"      text printed on standard error
  "stdoutTimes" true: every "{now}" in "stdout" becomes the time of the
                call (UTC, seconds, "Z"), so a check it prints is never
                older than the run before it
  "sleepMs"     wait this long before ending
  "writeFiles"  {path: content}: paths relative to the client folder
                (~/.corvane/client); a JSON value other than a string is
                written as compact JSON; null removes the file
  "writeFilesOnce"  like "writeFiles", but only at the mode's first call
                (a marker "<mode>.once" in the control folder remembers it)
  "holdLock"    hold the exclusive lock on "sync.lock" in the client folder
                while running (default true for "sync")

Keys of "sync" only, for the run records the application reads:
  "outcome"     "succeeded" or "failed": "current-run.json" is written when
                the run starts and removed at its end, when "last-run.json"
                is written with that status; "crashed": "current-run.json"
                is written and the process kills itself (SIGKILL) without
                cleaning up. Missing: no run record is touched.
  "stage", "reason"   written into a failed "last-run.json" (any JSON value)
  "clientId"    the client id in both records (default: --client-id)
  "startedAt", "completedAt"   time texts (default: now, UTC, "Z")
  "waitFor"     a file name in the control folder: the run waits (at most
                60 s) until the file exists before it ends, so a test can
                hold a run open and release it

The mode is the first of --self-check, --check-connection, --grant-consent,
--disconnect found in the arguments, else "sync". To add behaviour, add a key
to the mode's object and read it in `run` below.
"""

import fcntl
import json
import os
import sys
import time

DEFAULT_CAPABILITIES = ["appProviders", "cursorApp", "schedulerCompanion", "connectionCheck",
                        "disconnect"]
MODES = ["--self-check", "--check-connection", "--grant-consent", "--disconnect"]


def control_folder():
    return os.environ.get("CORVANE_FAKE_CLIENT_DIR") or os.path.join(
        os.path.expanduser("~"), ".corvane-fake-client")


def client_folder():
    return os.path.join(os.path.expanduser("~"), ".corvane", "client")


def mode_of(argv):
    for flag in MODES:
        if flag in argv:
            return flag[2:]
    return "sync"


def log(mode, argv):
    folder = control_folder()
    os.makedirs(folder, exist_ok=True)
    record = {
        "mode": mode,
        "argv": argv,
        "cwd": os.getcwd(),
        "tokenPresent": "CORVANE_CLIENT_TOKEN" in os.environ,
        "pythonEnv": {k: v for k, v in os.environ.items() if k.startswith("PYTHON")},
        "script": os.path.abspath(__file__),
        "pid": os.getpid(),
    }
    with open(os.path.join(folder, "invocations.jsonl"), "a", encoding="utf-8") as handle:
        handle.write(json.dumps(record) + "\n")


def behaviour(mode):
    try:
        with open(os.path.join(control_folder(), "behaviour.json"), encoding="utf-8") as handle:
            data = json.load(handle)
    except (OSError, ValueError):
        data = {}
    value = data.get(mode) if isinstance(data, dict) else None
    return value if isinstance(value, dict) else {}


def write_files(files):
    for relative, content in (files or {}).items():
        path = os.path.join(client_folder(), relative)
        if content is None:
            try:
                os.remove(path)
            except OSError:
                pass
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text = content if isinstance(content, str) else json.dumps(content, separators=(",", ":"))
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)


def _utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _argument(argv, flag):
    if flag in argv:
        index = argv.index(flag)
        if index + 1 < len(argv):
            return argv[index + 1]
    return None


def _write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as handle:
        handle.write(json.dumps(value, separators=(",", ":")))
    os.replace(partial, path)


def start_run_record(plan, argv):
    """Writes "current-run.json" for a sync run that reports an outcome."""
    if plan.get("outcome") not in ("succeeded", "failed", "crashed"):
        return None
    client_id = plan.get("clientId", _argument(argv, "--client-id"))
    _write_json(os.path.join(client_folder(), "current-run.json"), {
        "pid": os.getpid(), "version": 1, "clientId": client_id,
        "startedAt": plan.get("startedAt", _utc_now())})
    return client_id


def wait_for_release(plan):
    name = plan.get("waitFor")
    if not name:
        return
    deadline = time.monotonic() + 60
    path = os.path.join(control_folder(), name)
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def finish_run_record(plan, client_id):
    outcome = plan.get("outcome")
    if outcome == "crashed":
        sys.stdout.flush()
        os.kill(os.getpid(), 9)
    if outcome not in ("succeeded", "failed"):
        return
    record = {"status": outcome, "version": 1, "clientId": client_id,
              "completedAt": plan.get("completedAt", _utc_now())}
    if outcome == "failed":
        for key in ("stage", "reason"):
            if key in plan:
                record[key] = plan[key]
    _write_json(os.path.join(client_folder(), "last-run.json"), record)
    try:
        os.remove(os.path.join(client_folder(), "current-run.json"))
    except OSError:
        pass


def run(argv):
    mode = mode_of(argv)
    log(mode, argv)
    plan = behaviour(mode)

    lock = None
    if plan.get("holdLock", mode == "sync"):
        os.makedirs(client_folder(), exist_ok=True)
        lock = open(os.path.join(client_folder(), "sync.lock"), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX)

    client_id = start_run_record(plan, argv) if mode == "sync" else None
    write_files(plan.get("writeFiles"))
    if plan.get("writeFilesOnce"):
        marker = os.path.join(control_folder(), mode + ".once")
        if not os.path.exists(marker):
            write_files(plan["writeFilesOnce"])
            with open(marker, "w", encoding="utf-8"):
                pass
    if mode == "self-check" and "stdout" not in plan:
        print(json.dumps({"capabilities": plan.get("capabilities", DEFAULT_CAPABILITIES)}))
    elif plan.get("stdout") is not None:
        text = plan["stdout"]
        if plan.get("stdoutTimes"):
            text = text.replace("{now}", _utc_now())
        sys.stdout.write(text)
    if plan.get("stderr") is not None:
        sys.stderr.write(plan["stderr"])
    sys.stdout.flush()
    sys.stderr.flush()
    if plan.get("sleepMs"):
        time.sleep(plan["sleepMs"] / 1000.0)
    if mode == "sync":
        wait_for_release(plan)
        finish_run_record(plan, client_id)
    if lock is not None:
        lock.close()
    return int(plan.get("exit", 0))


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
