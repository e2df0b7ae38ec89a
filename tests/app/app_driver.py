#!/usr/bin/python3
"""Drives the development executable from outside, the way a person would.

Used by the end-to-end tests (app_e2e.py), the benchmarks that run the
development executable (bench/) and by hand against `make run`.

  LocalService        the local HTTPS service (tools/devservice) on a free port
  make_dev_runtime    a development signing key and a test runtime signed with it
  bench_environment   the local service with such a runtime, the sync-client
                      double and the development executable's environment
  PageControl         the page of the running development executable, through
                      its control socket (CORVANE_DEV_PAGE_CONTROL): evaluate
                      script, invoke commands over the page's bridge, collect
                      events the application sends to the page

Command line (the socket is the one `make run` prints):

  app_driver.py --socket PATH invoke COMMAND [ARGS_JSON]
  app_driver.py --socket PATH enrol --service ORIGIN --ca CA_FILE --executable EXE
  app_driver.py --socket PATH menu ITEM
"""

import argparse
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "tools", "devservice", "server.py")
GENERATOR = os.path.join(ROOT, "tools", "test_runtime", "runtime_gen.py")
BUILD_CONSTANTS = os.path.join(ROOT, "src", "build_constants.h")
PYTHON = "/usr/bin/python3"


class LocalService:
    """One local service process; stops when this object is stopped."""

    def __init__(self, state_dir, routes=None):
        args = [PYTHON, SERVER, "--port", "0", "--state", state_dir, "--exit-on-stdin-eof"]
        if routes:
            args += ["--routes", ",".join(routes)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the local service did not start")
        self.start = json.loads(line)
        self.origin = self.start["origin"]
        self.api_origin = self.start["api_origin"]
        self.console_origin = self.start["console_origin"]
        self.ca_file = self.start["ca_file"]
        self.context = ssl.create_default_context(cafile=self.ca_file)

    def control(self, method, path, body=None):
        return https_json(self.origin + "/__control" + path, self.context, method, body)

    def stop(self):
        stop_piped(self.proc)


def stop_piped(proc):
    """Ends a helper process that runs until its standard input closes
    (the local service, the fake notification server): closes it, waits,
    kills after 10 s."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


def stop_app(proc):
    """Ends the application: asks it to end, kills it after 10 s."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def https_json(url, context, method="GET", body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, method=method, data=data,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=timeout) as answer:
        text = answer.read().decode()
    return json.loads(text) if text else None


def build_constant(name):
    with open(BUILD_CONSTANTS, encoding="utf-8") as handle:
        for line in handle:
            if f" {name} = " in line:
                return line.split('"')[1]
    raise KeyError(name)


def release_trust():
    """The release trust the service hands out at enrolment: the build's own
    release key."""
    return {"keys": {build_constant("kReleaseKeyId"): {
        "publicKey": build_constant("kReleasePublicKey")}}}


def service_with_runtime(work):
    """The local service with a development runtime to download and the
    build's release trust to hand out at enrolment. Answers the service and
    the development executable's runtime variables (without the origin)."""
    service = LocalService(os.path.join(work, "service"))
    runtime_env, downloads, _ = make_dev_runtime(work)
    service.control("POST", "/state/downloads", {"folder": downloads})
    service.control("POST", "/state/browser_authorizations", {"releaseTrust": release_trust()})
    return service, runtime_env


def bench_environment(work, behaviour):
    """The local service of service_with_runtime, the sync-client double in
    work/client-double answering with `behaviour` (its behaviour.json), and
    the whole environment of the development executable pointed at both, its
    page control at work/page.sock. Answers the service and the environment;
    the double's folder is the environment's CORVANE_FAKE_CLIENT_DIR."""
    service, runtime_env = service_with_runtime(work)
    double = os.path.join(work, "client-double")
    os.makedirs(double)
    with open(os.path.join(double, "behaviour.json"), "w") as handle:
        json.dump(behaviour, handle)
    env = dict(os.environ, **runtime_env)
    env.update({"CORVANE_API_ORIGIN": service.api_origin,
                "CORVANE_CONSOLE_ORIGIN": service.console_origin,
                "CORVANE_DEV_CA_FILE": service.ca_file,
                # The runtime is downloaded from the service that enrols.
                "CORVANE_DEV_RUNTIME_ORIGIN": service.console_origin,
                "CORVANE_DEV_PAGE_CONTROL": os.path.join(work, "page.sock"),
                "CORVANE_FAKE_CLIENT_DIR": double})
    return service, env


def make_dev_runtime(folder, key_id=None):
    """Writes folder/downloads (feed and archive) signed with a fresh key.

    Answers the development executable's runtime variables (without the
    origin) and the manifest."""
    seed = secrets.token_hex(32)
    key_id = key_id or "dev-" + seed[:8]
    # "linux-" from the header, then this machine's architecture, as the build's.
    platform = build_constant("kRuntimePlatform") + os.uname().machine
    prefix = build_constant("kRuntimeSigningPrefix")
    downloads = os.path.join(folder, "downloads")
    os.makedirs(downloads, exist_ok=True)
    public = generator(["public-key", "--seed-hex", seed])["publicKey"]
    manifest = generator(["runtime", "--out", downloads, "--platform", platform])["manifest"]
    feed = generator(["sign", "--seed-hex", seed, "--key-id", key_id, "--prefix", prefix,
                      "--platform", platform], {"cases": [{"manifest": manifest}]})[0]
    with open(os.path.join(downloads, "latest.json"), "w", encoding="utf-8") as handle:
        json.dump(feed, handle)
    return {"CORVANE_DEV_RUNTIME_KEY_ID": key_id,
            "CORVANE_DEV_RUNTIME_PUBLIC_KEY": public}, downloads, manifest


def generator(args, request=None):
    out = subprocess.run([PYTHON, "-E", GENERATOR, *args], check=True, capture_output=True,
                         input=json.dumps(request or {}).encode())
    return json.loads(out.stdout)


def connect_unix(sock, path):
    """Connects `sock` to the Unix socket at `path`, whatever the length of the
    path: one longer than a socket address holds (107 bytes) is reached
    through its folder's descriptor in /proc, as the application binds it."""
    if len(os.fsencode(path)) < 108:
        sock.connect(path)
        return
    folder = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY)
    try:
        sock.connect(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
    finally:
        os.close(folder)


class PageControl:
    """The page of window "main" of a running development executable."""

    def __init__(self, path, timeout=30, alive=None):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connect_unix(self.sock, path)
                break
            except OSError:
                self.sock.close()
                if alive is not None and not alive():
                    raise RuntimeError("the application ended before its page control opened")
                if time.monotonic() > deadline:
                    raise TimeoutError("no page control at " + path)
                time.sleep(0.1)
        self.reader = self.sock.makefile("r", encoding="utf-8")
        self.next_id = 0

    def close(self):
        self.reader.close()
        self.sock.close()

    def call(self, verb, arg="", timeout=60):
        self.next_id += 1
        ident = str(self.next_id)
        self.sock.settimeout(timeout)
        self.sock.sendall(f"{ident} {verb} {arg}".rstrip().replace("\n", " ").encode() + b"\n")
        while True:
            line = self.reader.readline()
            if not line:
                raise EOFError("the page control closed")
            answer = json.loads(line)
            if answer["id"] == ident:
                break
        if not answer["ok"]:
            raise RuntimeError(f"{verb} failed: {answer['value']}")
        return answer["value"]

    def eval(self, body, timeout=60):
        """Runs `body` as an async function in the page; its value."""
        return self.call("eval", body, timeout)

    def wait_until(self, body, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval(body)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(body)
            time.sleep(0.1)

    def wait_for_bridge(self, timeout=30):
        self.wait_until("return !!window.__CORVANE_BRIDGE__ && document.readyState === 'complete';",
                        timeout)

    def invoke(self, command, args=None, timeout=120):
        """The bridge's answer: {"ok": true, "value": ..} or {"ok": false, "error": ..}."""
        return self.eval(
            "try { return {ok: true, value: await window.__CORVANE_BRIDGE__.invoke("
            f"{json.dumps(command)}, {json.dumps(args if args is not None else {})})}}; }}"
            " catch (error) { return {ok: false, error: error}; }", timeout)

    def listen(self, *events):
        """Collects every later delivery of these events in the page."""
        names = json.dumps(list(events))
        self.eval("window.__driverEvents = window.__driverEvents || [];"
                  f" for (const name of {names}) {{"
                  "   await window.__CORVANE_BRIDGE__.listen(name,"
                  "     payload => window.__driverEvents.push({name, payload})); }"
                  " return true;")

    def events(self, name):
        return [e["payload"] for e in self.eval("return window.__driverEvents || [];")
                if e["name"] == name]

    def wait_event(self, name, accept=lambda payload: True, after=0, timeout=60):
        """The first payload of `name` from index `after` on that `accept` takes."""
        deadline = time.monotonic() + timeout
        while True:
            for payload in self.events(name)[after:]:
                if accept(payload):
                    return payload
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {name} event; got {self.events(name)}")
            time.sleep(0.1)


def enrol(page, service, executable, env=None, display_name="Dev Mac", providers=("codex",)):
    """Enrols the running application: starts the authorization from the page,
    approves it at the service and delivers the callback as a second launch,
    then waits for the "ready" status. Answers the start's answer and the
    callback URL."""
    page.listen("authorization-status")
    started = page.invoke("start_authorization",
                          {"input": {"displayName": display_name, "providers": list(providers)}})
    if not started["ok"]:
        raise RuntimeError(f"start_authorization failed: {started['error']}")
    request_id = started["value"]["status"]["requestId"]
    approved = service.control("POST", f"/browser-authorizations/{request_id}/approve", {})
    subprocess.run([executable, approved["callbackUri"]], env=env, check=True, timeout=30,
                   stdout=subprocess.DEVNULL)
    page.wait_event("authorization-status", lambda s: s["phase"] == "ready", timeout=60)
    return started["value"], approved["callbackUri"]


def enrolled_page(app, service, executable, env, display_name):
    """The page control of the started application `app`, once its bridge
    answers and it is enrolled against `service` as `display_name`."""
    page = PageControl(env["CORVANE_DEV_PAGE_CONTROL"], alive=lambda: app.poll() is None)
    page.wait_for_bridge()
    enrol(page, service, executable, env=env, display_name=display_name)
    return page


def stand_in_browser(folder):
    """Registers a browser stand-in that opens nothing as the https handler of
    the private session (the machine's real browser would otherwise start on
    the virtual display when an authorization begins)."""
    script = os.path.join(folder, "stand-in-browser")
    with open(script, "w") as handle:
        handle.write("#!/bin/sh\nexit 0\n")
    os.chmod(script, 0o755)
    applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "bench-browser.desktop"), "w") as handle:
        handle.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                     f"Exec={script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as handle:
        handle.write("[Default Applications]\nx-scheme-handler/https=bench-browser.desktop\n")


class _ControlOnly:
    """The service's control API when someone else started the service."""

    def __init__(self, origin, ca_file):
        self.origin = origin
        self.context = ssl.create_default_context(cafile=ca_file)

    def control(self, method, path, body=None):
        return https_json(self.origin + "/__control" + path, self.context, method, body)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    sub = parser.add_subparsers(dest="command", required=True)
    i = sub.add_parser("invoke")
    i.add_argument("name")
    i.add_argument("args", nargs="?", default="{}")
    e = sub.add_parser("enrol")
    e.add_argument("--service", required=True, help="the local service's origin")
    e.add_argument("--ca", required=True)
    e.add_argument("--executable", required=True)
    e.add_argument("--display-name", default="Dev Mac")
    m = sub.add_parser("menu")
    m.add_argument("item")
    args = parser.parse_args(argv)

    page = PageControl(args.socket)
    try:
        page.wait_for_bridge()
        if args.command == "invoke":
            result = page.invoke(args.name, json.loads(args.args))
        elif args.command == "menu":
            result = page.call("menu", args.item)
        else:
            started, _ = enrol(page, _ControlOnly(args.service, args.ca), args.executable,
                               display_name=args.display_name)
            result = {"enrolled": True, "requestId": started["status"]["requestId"]}
    finally:
        page.close()
    json.dump(result, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1:])
