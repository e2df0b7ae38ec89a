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
  "sleepMs"     wait this long before ending
  "writeFiles"  {path: content}: paths relative to the client folder
                (~/.corvane/client); a JSON value other than a string is
                written as compact JSON; null removes the file
  "holdLock"    hold the exclusive lock on "sync.lock" in the client folder
                while running (default true for "sync")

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


def run(argv):
    mode = mode_of(argv)
    log(mode, argv)
    plan = behaviour(mode)

    lock = None
    if plan.get("holdLock", mode == "sync"):
        os.makedirs(client_folder(), exist_ok=True)
        lock = open(os.path.join(client_folder(), "sync.lock"), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX)

    write_files(plan.get("writeFiles"))
    if mode == "self-check" and "stdout" not in plan:
        print(json.dumps({"capabilities": plan.get("capabilities", DEFAULT_CAPABILITIES)}))
    elif plan.get("stdout") is not None:
        sys.stdout.write(plan["stdout"])
    if plan.get("stderr") is not None:
        sys.stderr.write(plan["stderr"])
    sys.stdout.flush()
    sys.stderr.flush()
    if plan.get("sleepMs"):
        time.sleep(plan["sleepMs"] / 1000.0)
    if lock is not None:
        lock.close()
    return int(plan.get("exit", 0))


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
