#!/usr/bin/python3
"""Shell benchmark: exec-to-first-paint and the memory (PSS) of the whole
process tree, for the shell (the test harness: the real shell, page, bridge
and tray with trivial commands) and for a bare WebKitGTK window loading the
same page from memory. Runs both alternately, several times, in one session.

    tools/test-env.sh /usr/bin/python3 bench/first_paint_memory.py <build folder> [runs]

First paint is the page's own first-contentful-paint time (performance
timeOrigin + entry), measured against the wall-clock moment just before the
process was started. Memory is the sum of Pss over the process and all its
descendants (WebKit's web and network processes), read 2 s after the paint
with the window shown, and 2 s after hiding it.
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FIRST_PAINT = ("const e = performance.getEntriesByType('paint')"
               ".find(p => p.name === 'first-contentful-paint');"
               " const text = document.querySelector('.version-text');"
               " return e && text ? performance.timeOrigin + e.startTime : null;")


class Process:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        self.ident = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))

    def call(self, verb, arg="", timeout=30):
        self.ident += 1
        ident = str(self.ident)
        self.proc.stdin.write(f"{ident} {verb} {arg}".rstrip() + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if item.get("id") == ident:
                return item["value"]

    def wait_event(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if item.get("event") == name:
                return item

    def stop(self):
        try:
            self.call("quit", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_pss_kib(root):
    total = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(argv, ready_event, settle):
    runtime = tempfile.mkdtemp(prefix="bench-", dir=os.environ.get("XDG_RUNTIME_DIR", "/tmp"))
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    start = time.time()
    p = Process(argv, env)
    try:
        if ready_event:
            p.wait_event(ready_event)
        while True:
            painted = p.call("eval", FIRST_PAINT)
            if painted:
                break
            time.sleep(0.01)
        first_paint_ms = painted - start * 1000.0
        time.sleep(settle)
        shown = tree_pss_kib(p.proc.pid)
        p.call("close")
        time.sleep(settle)
        hidden = tree_pss_kib(p.proc.pid)
        processes = len(descendants(p.proc.pid))
        return first_paint_ms, shown / 1024.0, hidden / 1024.0, processes
    finally:
        p.stop()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    subjects = {
        "shell": ([os.path.join(build, "tests/shell/shell_harness")], "setup"),
        "bare WebKitGTK": ([os.path.join(build, "bench/shell_bare_window")], "started"),
    }
    results = {name: [] for name in subjects}
    # One warm-up each, not counted (first start fills the page cache).
    for name, (argv, ready) in subjects.items():
        one_run(argv, ready, 0.5)
    for _ in range(runs):
        for name, (argv, ready) in subjects.items():
            results[name].append(one_run(argv, ready, 2.0))

    def median(name, index):
        return statistics.median(r[index] for r in results[name])

    print(f"{'':16} {'first paint ms':>15} {'PSS shown MB':>13} {'PSS hidden MB':>14} {'processes':>10}")
    summary = {}
    for name in subjects:
        row = [median(name, i) for i in range(4)]
        summary[name] = dict(zip(["first_paint_ms", "pss_shown_mb", "pss_hidden_mb", "processes"], row))
        print(f"{name:16} {row[0]:15.0f} {row[1]:13.1f} {row[2]:14.1f} {row[3]:10.0f}")
    shell, bare = summary["shell"], summary["bare WebKitGTK"]
    ratio = shell["first_paint_ms"] / bare["first_paint_ms"]
    print(f"first paint ratio {ratio:.2f} (target <= 1.20); "
          f"memory over bare: shown {shell['pss_shown_mb'] - bare['pss_shown_mb']:+.1f} MB, "
          f"hidden {shell['pss_hidden_mb'] - bare['pss_hidden_mb']:+.1f} MB (target <= +30)")
    print(json.dumps({"runs": runs, "median": summary, "all": results}))


if __name__ == "__main__":
    main()
