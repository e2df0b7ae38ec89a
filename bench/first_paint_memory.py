#!/usr/bin/python3
"""First paint and memory of the application against a bare WebKitGTK window.

    bench/first_paint_memory.py [--build build] [--pairs 11] [--settle 3] [--window 10]
                                [--first-run] [--watch SECONDS]

Runs itself in one private desktop session (tools/test-env.sh: a virtual X
display, its own session bus and keyring) unless it already is in one.

The application is the development executable against the local service
(tools/devservice), enrolled and synced once beforehand, so each start shows
the connected workspace: the full interface. The yardstick is
bench/shell_bare_window, a bare WebKitGTK window of the same size loading the
same page from the same asset table, with nothing else. With --first-run the
unenrolled application (the first-run view) is measured against the bare
window first, in pairs of its own.

Each pair starts the application and the bare window one after the other,
the order alternating from pair to pair; one start of each beforehand is not
counted. Per start:

  x first content  the first frame of the window on the X server with content
                   (not one colour over the whole window), from the moment
                   just before the process was started; the window is found
                   by its _NET_WM_PID and followed with XDamage, each damage
                   answered by reading the window's pixels
  x complete       the first frame that already looks like the settled view
                   (99% of its pixels as in the last frame)
  page fcp         the page's own first-contentful-paint (performance
                   timeOrigin + entry) from the same moment
  memory           PSS, private memory (Private_Clean + Private_Dirty) and
                   dirty memory (Private_Dirty alone), from smaps_rollup,
                   summed over the process and its descendants
                   (WebKit's web and network processes), sampled every 0.5 s
                   for `window` seconds from `settle` seconds after the view
                   is there with the window shown, and again from `settle`
                   seconds after the window was closed (hidden): the mean of
                   the samples, and the highest total ("peak")

Reported: every pair, then the median of the paired ratios (application /
bare) of the times with their spread (min, quartiles, max), and the median
of the paired differences of memory with theirs, by process too. PSS charges
each process a share of the library pages it maps, so it moves by tens of
MB when other WebKit processes run on the machine; private memory moves
less (its clean part, library pages no other process maps at the moment,
still does); dirty memory, the pages the process wrote, does not. Pairing
keeps both runs of a pair under the same conditions. A page that keeps
allocating (the mascot animates while it is on screen) grows its script heap
until the next collection, tens of MB on a machine with much memory; --watch
follows one start of each for longer to show that saw-tooth. The whole
result is written to out/first_paint_memory.json, and the first frame with
content and the last frame of each subject in the first pair beside it as
PNG files (out/first_paint_memory-<view>-<app|bare>-<first-content|last>.png).
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import app_driver  # noqa: E402
import procstat  # noqa: E402

SESSION_MARK = "CORVANE_FIRST_PAINT_SESSION"

FIRST_CONTENTFUL_PAINT = (
    "const e = performance.getEntriesByType('paint')"
    ".find(p => p.name === 'first-contentful-paint');"
    " return e ? performance.timeOrigin + e.startTime : null;")

# What each view shows once it is there.
WORKSPACE_SHOWN = "return !!document.querySelector('.ready-workspace');"
FIRST_RUN_SHOWN = "return !!document.querySelector('.setup-form');"
BARE_SHOWN = "return !!document.querySelector('.version-text');"
PAGE_TEXT = "return document.body.innerText.slice(0, 400);"

# What the sync-client double's connection check prints: one application
# that works, checked at the time of the call.
CHECK = {"checkedAt": "{now}", "status": "ok", "apps": [{
    "provider": "codex", "status": "ok", "reason": None, "workSessions": None,
    "services": [{"service": "collaboration", "status": "ok", "reason": None, "message": None,
                  "tools": 4, "projects": []}],
    "projects": []}]}

# A frame has content when no single colour covers nearly all of it.
CONTENT_SHARE = 0.995
# A frame is complete when this share of its pixels equals the settled frame's.
COMPLETE_SHARE = 0.99
# Every n-th pixel is compared; text and controls span many more.
SAMPLE_STRIDE = 7


# --- the window on the X server ---------------------------------------------

class WindowWatch:
    """Follows the first mapped top-level window of one process on the X
    server: the moment each damage to it arrived and a sample of its pixels
    read right after. Start it before the process, then give it the pid."""

    def __init__(self):
        from Xlib import X, display
        from Xlib.ext import damage
        self.X, self.damage = X, damage
        self.display = display.Display()
        if not self.display.has_extension("DAMAGE"):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.display.damage_query_version()
        self.damage_notify = (self.display.query_extension("DAMAGE").first_event
                              + damage.DamageNotifyCode)
        self.damage_id = None
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")
        self.display.sync()
        self.pid = None
        self.frames = []  # (monotonic seconds of the damage, sampled pixels)
        self.window = None
        self.last_image = self.first_content_image = None  # (width, height, BGRX bytes)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.has_pid = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def follow(self, pid):
        self.pid = pid
        self.has_pid.set()

    def stop(self):
        self.stopping.set()
        self.has_pid.set()
        self.thread.join(timeout=5)
        self.display.close()

    def _window_pid(self, window):
        try:
            prop = window.get_full_property(self.pid_atom, self.X.AnyPropertyType)
            return prop.value[0] if prop and len(prop.value) else None
        except Exception:
            return None

    def _sample(self, at):
        import numpy
        geometry = self.window.get_geometry()
        image = self.window.get_image(0, 0, geometry.width, geometry.height,
                                      self.X.ZPixmap, 0xFFFFFFFF)
        pixels = numpy.frombuffer(image.data, dtype=numpy.uint32)[::SAMPLE_STRIDE] & 0xFFFFFF
        with self.lock:
            self.frames.append((at, pixels.copy()))
            self.last_image = (geometry.width, geometry.height, image.data)
            if self.first_content_image is None and has_content(pixels):
                self.first_content_image = self.last_image

    def _damage_time(self, event, now):
        """When the server saw the damage: its time stamp is the monotonic
        clock in ms (modulo 2^32), as this process reads it; the arrival
        when the two do not agree."""
        here = int(now * 1000) % 2**32
        behind = (here - event.timestamp) % 2**32
        return now - behind / 1000.0 if behind < 1000 else now

    def _run(self):
        self.has_pid.wait()
        import select
        fd = self.display.fileno()
        while not self.stopping.is_set():
            if not self.display.pending_events():
                ready, _, _ = select.select([fd], [], [], 0.05)
                if not ready and not self.display.pending_events():
                    continue
            event = self.display.next_event()
            now = time.monotonic()
            try:
                if self.window is None:
                    if (event.type == self.X.MapNotify and not event.override
                            and self._window_pid(event.window) == self.pid):
                        geometry = event.window.get_geometry()
                        if geometry.width < 200 or geometry.height < 200:
                            continue
                        self.window = event.window
                        self.damage_id = self.window.damage_create(self.damage.DamageReportNonEmpty)
                        self._sample(now)
                elif event.type == self.damage_notify:
                    # Re-arm before reading: a drawing after this point sends
                    # a new notification, so none is missed between samples.
                    self.display.damage_subtract(self.damage_id)
                    self._sample(self._damage_time(event, now))
            except Exception:
                # The window went away with its process.
                if self.stopping.is_set():
                    return

    def timings(self, started):
        """(first frame with content, first complete frame, frames) in ms from `started`."""
        import numpy
        with self.lock:
            frames = list(self.frames)
        if not frames:
            return None, None, 0
        first_content = next((at for at, pixels in frames if has_content(pixels)), None)
        final = frames[-1][1]
        complete = None
        for at, pixels in frames:
            if pixels.size == final.size and numpy.count_nonzero(pixels == final) >= COMPLETE_SHARE * final.size:
                complete = at
                break

        def ms(at):
            return None if at is None else (at - started) * 1000.0
        return ms(first_content), ms(complete), len(frames)

    def save(self, prefix):
        """The first frame with content and the last frame as PNG files."""
        from PIL import Image
        with self.lock:
            images = {"first-content": self.first_content_image, "last": self.last_image}
        for name, image in images.items():
            if image is not None:
                width, height, data = image
                Image.frombytes("RGB", (width, height), data, "raw", "BGRX").save(f"{prefix}-{name}.png")


def has_content(pixels):
    """Not one colour over (nearly) the whole window."""
    import numpy
    return numpy.unique(pixels, return_counts=True)[1].max() < CONTENT_SHARE * pixels.size


# --- the two subjects ---------------------------------------------------------

class Bare:
    """bench/shell_bare_window, driven over its standard input."""

    label = "bare"

    def __init__(self, executable, env):
        self.executable, self.env = executable, env
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=self.env, bufsize=1)
        self.lines = queue.Queue()
        self.ident = 0
        threading.Thread(target=self._read, daemon=True).start()
        return self.proc

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))

    def call(self, verb, arg="", timeout=60):
        self.ident += 1
        ident = str(self.ident)
        self.proc.stdin.write(f"{ident} {verb} {arg}".rstrip() + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if item.get("id") == ident:
                return item["value"]

    def eval(self, body):
        return self.call("eval", body)

    def connect(self):
        pass

    def shown(self):
        return self.eval(BARE_SHOWN)

    def close(self):
        self.call("close")

    def quit(self):
        try:
            self.call("quit", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class App:
    """The development executable, through its page control socket."""

    def __init__(self, executable, env, work, label, view_shown):
        self.executable, self.env, self.work = executable, env, work
        self.label, self.view_shown = label, view_shown
        self.proc = self.page = self.log = None

    def start(self):
        self.log = open(os.path.join(self.work, "app.log"), "a")
        self.proc = subprocess.Popen([self.executable], env=self.env, stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        return self.proc

    def connect(self):
        self.page = app_driver.PageControl(self.env["CORVANE_DEV_PAGE_CONTROL"], timeout=60,
                                           alive=lambda: self.proc.poll() is None)

    def eval(self, body):
        return self.page.eval(body)

    def shown(self):
        return self.eval(self.view_shown)

    def close(self):
        self.page.call("close")

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.page.call("menu", "quit", timeout=10)
            except (OSError, EOFError, RuntimeError, TimeoutError):
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        if self.page is not None:
            self.page.close()
            self.page = None
        self.log.close()


def role(name, is_root):
    if is_root:
        return "ui"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


def memory_by_role(pid):
    """{"total"|"ui"|"web"|"network"|"other": {"pss", "private", "dirty"} in MiB}."""
    out = {}
    for p, m in procstat.memory_by_process(pid).items():
        for key in ("total", role(m["name"], p == pid)):
            slot = out.setdefault(key, {"pss": 0.0, "private": 0.0, "dirty": 0.0})
            for kind in slot:
                slot[kind] += m[kind] / 1024.0
    return out


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


def sampled_memory(pid, seconds, step=0.5):
    """memory_by_role every `step` over `seconds`: the mean of each figure,
    and under "peak" the highest total of each kind."""
    samples = []
    deadline = time.monotonic() + seconds
    while True:
        samples.append(memory_by_role(pid))
        if time.monotonic() + step > deadline:
            break
        time.sleep(step)
    out = {}
    for sample in samples:
        for r, kinds in sample.items():
            slot = out.setdefault(r, dict.fromkeys(kinds, 0.0))
            for kind, value in kinds.items():
                slot[kind] += value / len(samples)
    out["peak"] = {kind: max(sample["total"][kind] for sample in samples) for kind in out["total"]}
    return out


def one_run(subject, settle, window, frames=None):
    watch = WindowWatch()
    wall, started = time.time(), time.monotonic()
    proc = subject.start()
    watch.follow(proc.pid)
    try:
        subject.connect()
        fcp = wait_until(lambda: subject.eval(FIRST_CONTENTFUL_PAINT), "no first-contentful-paint")
        wait_until(subject.shown, f"{subject.label}: the view did not show")
        time.sleep(settle)
        shown = sampled_memory(proc.pid, window)
        subject.close()
        time.sleep(settle)
        hidden = sampled_memory(proc.pid, window)
        processes = len(procstat.tree(proc.pid))
    finally:
        subject.quit()
        x_first, x_complete, count = watch.timings(started)
        watch.stop()
        if frames:
            watch.save(frames)
    return {"xFirstContentMs": x_first, "xCompleteMs": x_complete, "frames": count,
            "pageFcpMs": fcp - wall * 1000.0, "shown": shown, "hidden": hidden,
            "processes": processes}


def watch_memory(subject, seconds):
    """One long start with the window shown: the total memory every second,
    and its lowest, mean and highest value by kind."""
    proc = subject.start()
    try:
        subject.connect()
        wait_until(subject.shown, f"{subject.label}: the view did not show")
        series = []
        for _ in range(int(seconds)):
            series.append(memory_by_role(proc.pid)["total"])
            time.sleep(1)
    finally:
        subject.quit()
    return {kind: {"min": min(s[kind] for s in series), "mean": statistics.mean(s[kind] for s in series),
                   "max": max(s[kind] for s in series), "series": [round(s[kind], 1) for s in series]}
            for kind in series[0]}


# --- the session ---------------------------------------------------------------

def prepare(work):
    """The local service, a development runtime and the environment of the
    development executable pointed at them."""
    app_driver.stand_in_browser(work)
    return app_driver.bench_environment(work, {
        "sync": {"outcome": "succeeded"},
        "check-connection": {"stdout": json.dumps(CHECK) + "\n", "stdoutTimes": True}})


def enrol_and_sync(app, service):
    """Enrols the application the way a person does and syncs once, so that
    every later start shows the connected workspace with a finished sync."""
    app.start()
    try:
        app.connect()
        app.page.wait_for_bridge(timeout=60)
        app_driver.enrol(app.page, service, app.executable, env=app.env, display_name="Bench Mac")
        app.page.listen("sync-overview")
        for _ in range(2):  # the first installs the runtime, the second runs the client
            before = len(app.page.events("sync-overview"))
            answer = app.page.invoke("sync_now")
            if not answer["ok"]:
                raise RuntimeError(f"sync_now: {answer}")
            app.page.wait_event("sync-overview", lambda o: o["state"] != "running", after=before,
                                timeout=120)
        try:
            app.page.wait_until(WORKSPACE_SHOWN, timeout=60)
        except TimeoutError:
            raise RuntimeError("the connected workspace did not show; the page reads: "
                               + repr(app.eval(PAGE_TEXT))) from None
    finally:
        app.quit()


def pairs_of(app, bare, count, settle, window, printer, frames):
    """`count` pairs; the frames of the first pair are saved as
    <frames>-<app|bare>-<first-content|last>.png."""
    for subject in (app, bare):  # not counted: the first start fills caches
        one_run(subject, 0.5, 0.5)
    pairs = []
    for index in range(count):
        order = (app, bare) if index % 2 == 0 else (bare, app)
        pair = {"order": f"{order[0].label} first"}
        for subject in order:
            pair[subject.label] = one_run(subject, settle, window,
                                          f"{frames}-{subject.label}" if index == 0 else None)
        pairs.append(pair)
        printer(index, pair)
    return pairs


TIMES = ("xFirstContentMs", "xCompleteMs", "pageFcpMs")
MEMORY = [(state, kind) for state in ("shown", "hidden") for kind in ("pss", "private", "dirty")]


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    quartiles = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "min": values[0], "q1": quartiles[0],
            "q3": quartiles[2], "max": values[-1], "n": len(values)}


def summarise(pairs):
    out = {"ratios": {}, "memoryDeltaMiB": {}, "memoryMiB": {}}
    for key in TIMES:
        out["ratios"][key] = spread(
            p["app"][key] / p["bare"][key] for p in pairs
            if p["app"][key] is not None and p["bare"][key])
    for state, kind in MEMORY:
        roles = sorted({r for p in pairs for r in p["app"][state]} | {r for p in pairs for r in p["bare"][state]})
        out["memoryDeltaMiB"][f"{state}.{kind}"] = {
            r: spread(p["app"][state].get(r, {}).get(kind, 0.0) - p["bare"][state].get(r, {}).get(kind, 0.0)
                      for p in pairs) for r in roles}
        out["memoryMiB"][f"{state}.{kind}"] = {
            who: {r: statistics.median(p[who][state].get(r, {}).get(kind, 0.0) for p in pairs) for r in roles}
            for who in ("app", "bare")}
    return out


def fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def print_pair(index, pair):
    a, b = pair["app"], pair["bare"]
    ratio = (a["xFirstContentMs"] / b["xFirstContentMs"]
             if a["xFirstContentMs"] is not None and b["xFirstContentMs"] else None)
    print(f"{index + 1:>4} {pair['order']:<10}"
          f" x first {fmt(a['xFirstContentMs']):>5}/{fmt(b['xFirstContentMs']):>5} ms ({fmt(ratio, '{:.2f}')}x)"
          f"  complete {fmt(a['xCompleteMs']):>5}/{fmt(b['xCompleteMs']):>5}"
          f"  fcp {fmt(a['pageFcpMs']):>5}/{fmt(b['pageFcpMs']):>5}"
          f"  PSS {a['shown']['total']['pss']:6.1f}/{b['shown']['total']['pss']:6.1f}"
          f"  private {a['shown']['total']['private']:6.1f}/{b['shown']['total']['private']:6.1f}"
          f"  dirty {a['shown']['total']['dirty']:6.1f}/{b['shown']['total']['dirty']:6.1f}"
          f" (peak {a['shown']['peak']['dirty']:5.1f}/{b['shown']['peak']['dirty']:5.1f}) MiB shown",
          flush=True)


def print_summary(title, summary):
    print(f"\n{title}: application / bare, median of the paired ratios [min q1 q3 max]")
    for key, label in zip(TIMES, ("x first content", "x complete", "page fcp")):
        s = summary["ratios"][key]
        if s:
            print(f"  {label:<16} {s['median']:.3f}  [{s['min']:.2f} {s['q1']:.2f} {s['q3']:.2f} {s['max']:.2f}]"
                  f"  (n={s['n']})")
    print("memory, application - bare, median of the paired differences in MiB [min max];"
          " medians of each (application / bare)")
    for state, kind in MEMORY:
        deltas = summary["memoryDeltaMiB"][f"{state}.{kind}"]
        absolute = summary["memoryMiB"][f"{state}.{kind}"]
        parts = []
        for r in ("total", "peak", "ui", "web", "network", "other"):
            if r in deltas and deltas[r]:
                d = deltas[r]
                parts.append(f"{r} {d['median']:+.1f} [{d['min']:+.1f} {d['max']:+.1f}]"
                             f" ({absolute['app'][r]:.1f}/{absolute['bare'][r]:.1f})")
        print(f"  {state:<6} {kind:<7} " + "; ".join(parts))
    first = summary["ratios"]["xFirstContentMs"]
    pss = summary["memoryDeltaMiB"]["shown.pss"]["total"]
    private = summary["memoryDeltaMiB"]["shown.private"]["total"]
    dirty = summary["memoryDeltaMiB"]["shown.dirty"]["total"]
    print(f"targets: first paint {first['median'] if first else float('nan'):.2f}x (at most 1.20),"
          f" memory shown {pss['median']:+.1f} MiB PSS / {private['median']:+.1f} MiB private"
          f" / {dirty['median']:+.1f} MiB dirty (at most +30)")


def load_average():
    with open("/proc/loadavg") as handle:
        return " ".join(handle.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--pairs", type=int, default=11)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the view showing (or the window closing) and the memory read")
    parser.add_argument("--window", type=float, default=10.0,
                        help="seconds over which the memory is sampled (every 0.5 s), shown and hidden")
    parser.add_argument("--watch", type=int, default=0,
                        help="afterwards, one start of each shown this many seconds, memory every second")
    parser.add_argument("--first-run", action="store_true",
                        help="also measure the unenrolled application (first-run view)")
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "first_paint_memory.json"))
    args = parser.parse_args()
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")

    if os.environ.get(SESSION_MARK) != "1":
        os.environ[SESSION_MARK] = "1"
        command = [os.path.join(ROOT, "tools", "test-env.sh"), "/usr/bin/python3",
                   os.path.abspath(__file__), *sys.argv[1:]]
        sys.exit(subprocess.run(command).returncode)

    build = os.path.abspath(args.build)
    dev = os.path.join(build, "src", "app", "corvane_desktop_companion_dev")
    bare_exe = os.path.join(build, "bench", "shell_bare_window")
    for path in (dev, bare_exe):
        if not os.access(path, os.X_OK):
            sys.exit(f"first paint: {path} is not built "
                     "(cmake --build <build> --target corvane_desktop_companion_dev shell_bare_window)")

    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    frames = os.path.splitext(out)[0] + "-"
    work = tempfile.mkdtemp(prefix="first-paint-", dir=os.path.dirname(os.environ["HOME"]))
    service, env = prepare(work)
    bare = Bare(bare_exe, env)
    result = {"pairs": args.pairs, "settleSeconds": args.settle, "loadAverageBefore": load_average()}
    print(f"load average {result['loadAverageBefore']}; {args.pairs} pairs; times application/bare")
    try:
        if args.first_run:
            app = App(dev, env, work, "app", FIRST_RUN_SHOWN)
            print("first-run view")
            pairs = pairs_of(app, bare, args.pairs, args.settle, args.window, print_pair,
                             frames + "first-run")
            result["firstRun"] = {"pairs": pairs, "summary": summarise(pairs)}
        app = App(dev, env, work, "app", WORKSPACE_SHOWN)
        enrol_and_sync(app, service)
        print("connected workspace")
        pairs = pairs_of(app, bare, args.pairs, args.settle, args.window, print_pair,
                         frames + "workspace")
        result["workspace"] = {"pairs": pairs, "summary": summarise(pairs)}
        if args.watch:
            result["workspace"]["watch"] = {s.label: watch_memory(s, args.watch) for s in (app, bare)}
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
    result["loadAverageAfter"] = load_average()
    if "firstRun" in result:
        print_summary("first-run view", result["firstRun"]["summary"])
    print_summary("connected workspace", result["workspace"]["summary"])
    for label, kinds in result["workspace"].get("watch", {}).items():
        print(f"  {label} shown for {args.watch} s, total MiB min/mean/max: "
              + "; ".join(f"{kind} {v['min']:.1f}/{v['mean']:.1f}/{v['max']:.1f}" for kind, v in kinds.items()))
    print(f"load average {result['loadAverageBefore']} before, {result['loadAverageAfter']} after")
    with open(out, "w") as handle:
        json.dump(result, handle, indent=2)
    print(f"the whole result: {out}; the frames of the first pair: {frames}*.png")


if __name__ == "__main__":
    main()
