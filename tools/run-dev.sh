#!/usr/bin/env bash
# `make run`: starts the local service on a fixed port and the development
# executable pointed at it, always in a private session of its own
# (tools/test-env.sh): its own home, XDG folders, TMPDIR, session bus and
# keyring, so nothing of the user's session is read or written (no
# ~/.corvane, no login keyring, no autostart entry, no single-instance lock
# shared with an installed Orlend). With a display the window opens on it;
# without one the executable runs on a virtual display for a few seconds and
# a screenshot is saved. Ctrl-C ends it, as does the tray menu's last item.
#
#   BUILD        build folder (default build)
#   DEV_PORT     the service's port (default 58443)
#   DEV_EXECUTABLE  the executable to start (default: found in the build folder)
#   RUN_SECONDS  how long the headless run lasts before the screenshot (default 8)
#
# At set-up it also makes, once, under .cache/devservice/: a development
# signing key (runtime-key.json) and a test runtime signed with it
# (downloads/: the feed latest.json and the archive, remade when the test
# runtime's sources change). The local service serves that folder as the
# runtime downloads, and the development executable is given the key and the
# service's console origin as its runtime trust (CORVANE_DEV_RUNTIME_*), so
# an enrolled development run installs that runtime and runs the sync-client
# double. The page can be driven from a terminal through the control socket
# printed below (tests/app/app_driver.py).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${RUN_DEV_PRIVATE:-}" ]; then
  headless=1
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then headless=0; fi
  exec env RUN_DEV_PRIVATE=1 RUN_DEV_HEADLESS=$headless \
    "$root/tools/test-env.sh" --caller-display "$root/tools/run-dev.sh" "$@"
fi

BUILD=${BUILD:-build}
DEV_PORT=${DEV_PORT:-58443}
RUN_SECONDS=${RUN_SECONDS:-8}
state=$root/.cache/devservice
mkdir -p "$state" "$root/out"

service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_line=$state/start.json
rm -f "$start_line"
/usr/bin/python3 tools/devservice/server.py --port "$DEV_PORT" --state "$state" >"$start_line" &
service_pid=$!
for _ in $(seq 1 100); do
  [ -s "$start_line" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: the local service did not start (is port $DEV_PORT taken? try DEV_PORT=...)" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$start_line" ] || { echo "run: the local service did not start in time" >&2; exit 1; }

field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$start_line" "$1"; }
export CORVANE_API_ORIGIN=$(field api_origin)
export CORVANE_CONSOLE_ORIGIN=$(field console_origin)
export CORVANE_DEV_CA_FILE=$(field ca_file)
if ! /usr/bin/python3 - "$CORVANE_CONSOLE_ORIGIN" "$CORVANE_DEV_CA_FILE" <<'PING'
import ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[2])
with urllib.request.urlopen(sys.argv[1] + "/__control/ping", context=context, timeout=10) as answer:
    sys.exit(0 if answer.status == 200 else 1)
PING
then
  echo "run: the local service started but does not answer" >&2
  exit 1
fi
echo "run: local service at $CORVANE_CONSOLE_ORIGIN (API $CORVANE_API_ORIGIN, CA $CORVANE_DEV_CA_FILE)"

# The development runtime: a key made once, a runtime and its signed feed
# remade when missing or older than the key or the generator's sources.
generator=tools/test_runtime/runtime_gen.py
key_file=$state/runtime-key.json
downloads=$state/downloads
if [ ! -s "$key_file" ]; then
  /usr/bin/python3 - "$key_file" "$generator" <<'KEY'
import json, os, secrets, subprocess, sys
seed = secrets.token_hex(32)
public = json.loads(subprocess.check_output(
    ["/usr/bin/python3", sys.argv[2], "public-key", "--seed-hex", seed]))["publicKey"]
partial = sys.argv[1] + ".partial"
with open(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as handle:
    json.dump({"keyId": "dev-" + seed[:8], "seedHex": seed, "publicKey": public}, handle)
os.replace(partial, sys.argv[1])
KEY
fi
key_field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$key_file" "$1"; }
feed=$downloads/latest.json
stale=0
[ -s "$feed" ] || stale=1
for source in "$key_file" "$generator" tools/test_runtime/sync_client.py tools/test_runtime/installer.py; do
  if [ "$source" -nt "$feed" ]; then stale=1; fi
done
if [ "$stale" = 1 ]; then
  prefix=$(sed -n 's/.*kRuntimeSigningPrefix = "\([^"]*\)".*/\1/p' src/build_constants.h)
  # "linux-" from the header, then this machine's architecture, as the build's.
  platform=$(sed -n 's/.*kRuntimePlatform = "\([^"]*\)".*/\1/p' src/build_constants.h)$(uname -m)
  [ -n "$prefix" ] && [ -n "$platform" ] || { echo "run: no signing prefix or platform in src/build_constants.h" >&2; exit 1; }
  rm -rf "$downloads"
  mkdir -p "$downloads"
  /usr/bin/python3 "$generator" runtime --out "$downloads" --platform "$platform" >"$state/manifest.json"
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"cases": [{"manifest": json.load(open(sys.argv[1]))["manifest"]}]}))' \
      "$state/manifest.json" |
    /usr/bin/python3 "$generator" sign --seed-hex "$(key_field seedHex)" --key-id "$(key_field keyId)" \
      --prefix "$prefix" --platform "$platform" |
    /usr/bin/python3 -c 'import json,sys; json.dump(json.load(sys.stdin)[0], open(sys.argv[1], "w"))' "$feed.partial"
  mv "$feed.partial" "$feed"
fi
# The service serves that folder, and its enrolments hand out the release
# trust the real service gives: the built-in release key, which the sync
# client's release-trust file must pin.
release_key_id=$(sed -n 's/.*kReleaseKeyId = "\([^"]*\)".*/\1/p' src/build_constants.h)
release_key=$(sed -n 's/.*kReleasePublicKey = "\([^"]*\)".*/\1/p' src/build_constants.h)
if ! /usr/bin/python3 - "$CORVANE_CONSOLE_ORIGIN" "$CORVANE_DEV_CA_FILE" "$downloads" \
    "$release_key_id" "$release_key" <<'SERVE'
import json, ssl, sys, urllib.request
origin, ca, folder, key_id, key = sys.argv[1:6]
context = ssl.create_default_context(cafile=ca)
# An enrolled run with notifications switched on gets a demonstration
# attention item every three minutes, the first at once.
for module, state in [("downloads", {"folder": folder}),
                      ("browser_authorizations",
                       {"releaseTrust": {"keys": {key_id: {"publicKey": key}}}}),
                      ("notifications", {"demoEverySeconds": 180})]:
    request = urllib.request.Request(origin + "/__control/state/" + module, method="POST",
                                     data=json.dumps(state).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        if answer.status != 200:
            sys.exit(1)
SERVE
then
  echo "run: the local service did not take the runtime downloads folder" >&2
  exit 1
fi
# The sync-client double that the runtime carries: its log and behaviour
# live beside the service's state and last from run to run. Its
# demonstration behaviour (made once, edit it freely): runs succeed, the
# first run leaves one consent to grant, and the connection check finds Codex
# working. Its control folder, with the "only once" markers, lives in this
# run's private home, as the enrolment and the client folder do: every run
# starts as the first, consent included. The behaviour and the logs are
# linked into it.
double=$state/client-double
mkdir -p "$double"
if [ ! -s "$double/behaviour.json" ]; then
  cat >"$double/behaviour.json" <<'BEHAVIOUR'
{"sync": {"outcome": "succeeded",
          "writeFilesOnce": {"pending-consents.json": {"items": [{"key": "mcp:tracker:0123456789abcdef", "kind": "mcp",
                                                                   "title": "Трекер задач", "detail": "create_issue, close_issue"}]}}},
 "grant-consent": {"writeFiles": {"pending-consents.json": {"items": []}}},
 "check-connection": {"stdoutTimes": true,
                      "stdout": "{\"checkedAt\":\"{now}\",\"status\":\"ok\",\"apps\":[{\"provider\":\"codex\",\"status\":\"ok\",\"reason\":null,\"workSessions\":null,\"services\":[{\"service\":\"collaboration\",\"status\":\"ok\",\"reason\":null,\"message\":null,\"tools\":4,\"projects\":[]}],\"projects\":[]}]}\n"}}
BEHAVIOUR
fi
touch "$double/invocations.jsonl" "$double/interpreter.log"
export CORVANE_FAKE_CLIENT_DIR=$HOME/.corvane-fake-client
mkdir -p "$CORVANE_FAKE_CLIENT_DIR"
ln -sf "$double/behaviour.json" "$double/invocations.jsonl" "$double/interpreter.log" \
  "$CORVANE_FAKE_CLIENT_DIR/"
export CORVANE_DEV_RUNTIME_KEY_ID=$(key_field keyId)
export CORVANE_DEV_RUNTIME_PUBLIC_KEY=$(key_field publicKey)
export CORVANE_DEV_RUNTIME_ORIGIN=$CORVANE_CONSOLE_ORIGIN
echo "run: runtime downloads from $downloads, signed with development key $CORVANE_DEV_RUNTIME_KEY_ID"
# A Unix socket path is limited to about 100 bytes.
export CORVANE_DEV_PAGE_CONTROL=$XDG_RUNTIME_DIR/corvane-dev-page.sock
if [ ${#CORVANE_DEV_PAGE_CONTROL} -gt 100 ]; then
  CORVANE_DEV_PAGE_CONTROL=$(mktemp -u "${TMPDIR:-/tmp}/corvane-dev-page.XXXXXX")
fi

executable=${DEV_EXECUTABLE:-}
if [ -z "$executable" ]; then
  for name in corvane_desktop_companion_dev corvane_desktop_companion; do
    found=$(find "$BUILD" -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1)
    if [ -n "$found" ]; then
      executable=$found
      break
    fi
  done
fi
if [ -z "$executable" ] || [ ! -x "$executable" ]; then
  echo "run: the desktop executable is not built yet (looked for corvane_desktop_companion_dev and"
  echo "run: corvane_desktop_companion under $BUILD/, or DEV_EXECUTABLE). Nothing to start; the local"
  echo "run: service itself started and answered, and is now stopped."
  exit 0
fi
# The application's own update. Unless DEV_EXECUTABLE names the executable,
# the development executable runs from a bundle laid out as the release
# archive installs it (.cache/devservice/installed/orlend, unpacked afresh at
# every run, so it is always the older version), and the local service offers
# the newer development release (corvane_desktop_companion_dev_next) in its
# update feed, signed with a development minisign key made once: the page
# shows the update banner, and installing it restarts into the new version.
next=$(find "$BUILD" -type f -name corvane_desktop_companion_dev_next -perm -u+x 2>/dev/null | head -n 1)
if [ -z "${DEV_EXECUTABLE:-}" ] && [ -n "$next" ] && command -v minisign >/dev/null 2>&1 &&
    [ "$(basename "$executable")" = corvane_desktop_companion_dev ]; then
  updates=$state/updates
  updater_key=$state/updater-key
  mkdir -p "$updates"
  if [ ! -s "$updater_key.pub" ] || [ ! -s "$updater_key.sec" ]; then
    minisign -G -W -f -p "$updater_key.pub" -s "$updater_key.sec" >/dev/null
  fi
  next_version=$(sed -n 's/^CORVANE_DEV_NEXT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  arch=$(uname -m)
  current_archive=$state/current/orlend-current.tar.gz
  release=orlend-$next_version-linux-$arch.tar.gz
  if [ ! -s "$current_archive" ] || [ "$executable" -nt "$current_archive" ]; then
    mkdir -p "$state/current"
    packed=$(tools/package/package.sh --executable "$executable" --out "$state/current")
    mv -f "$packed" "$current_archive"
  fi
  if [ ! -s "$updates/$release" ] || [ "$next" -nt "$updates/$release" ] ||
      [ "$updater_key.sec" -nt "$updates/$release" ]; then
    rm -f "$updates"/orlend-*.tar.gz*
    tools/package/package.sh --executable "$next" --version "$next_version" --out "$updates" >/dev/null
    minisign -S -q -s "$updater_key.sec" -m "$updates/$release" -x "$updates/$release.minisig" \
      -t "development release $next_version"
  fi
  /usr/bin/python3 - "$updates" "$release" "$next_version" "$arch" "$CORVANE_CONSOLE_ORIGIN" <<'FEED'
import base64, datetime, json, os, sys
folder, release, version, arch, origin = sys.argv[1:6]
with open(os.path.join(folder, release + ".minisig"), "rb") as handle:
    signature = base64.b64encode(handle.read()).decode()
feed = {"version": version, "notes": "Development release " + version,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"linux-%s-targz" % arch: {
            "url": origin + "/downloads/desktop/releases/" + release, "signature": signature}}}
with open(os.path.join(folder, "latest.json.partial"), "w") as handle:
    json.dump(feed, handle)
os.replace(os.path.join(folder, "latest.json.partial"), os.path.join(folder, "latest.json"))
FEED
  /usr/bin/python3 - "$CORVANE_CONSOLE_ORIGIN" "$CORVANE_DEV_CA_FILE" "$updates" <<'SERVE'
import json, ssl, sys, urllib.request
origin, ca, folder = sys.argv[1:4]
request = urllib.request.Request(origin + "/__control/state/desktop_updates", method="POST",
                                 data=json.dumps({"folder": folder}).encode(),
                                 headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, context=ssl.create_default_context(cafile=ca), timeout=10):
    pass
SERVE
  rm -rf "$state/installed"
  mkdir -p "$state/installed"
  tar -xzf "$current_archive" -C "$state/installed"
  executable=$state/installed/orlend/corvane-desktop-companion
  export CORVANE_DEV_UPDATER_ENDPOINT=$CORVANE_CONSOLE_ORIGIN/downloads/desktop/stable/latest.json
  export CORVANE_DEV_UPDATER_PUBLIC_KEY=$(base64 -w0 "$updater_key.pub")
  echo "run: installed as a bundle in $state/installed/orlend; the update feed offers $next_version"
fi
echo "run: starting $executable"

if [ "$RUN_DEV_HEADLESS" = 0 ]; then
  echo "run: everything is done in the window: connect (the approval page opens in the browser),"
  echo "run: sync, grant the consent, and switch notifications on for a demonstration item every"
  echo "run: three minutes. Its page can also be driven from another terminal, for example:"
  echo "run:   /usr/bin/python3 tests/app/app_driver.py --socket $CORVANE_DEV_PAGE_CONTROL enrol \\"
  echo "run:     --service $CORVANE_CONSOLE_ORIGIN --ca $CORVANE_DEV_CA_FILE --executable $executable"
  echo "run:   /usr/bin/python3 tests/app/app_driver.py --socket $CORVANE_DEV_PAGE_CONTROL invoke sync_now"
  echo "run: (notifications on, as the window's switch does:)"
  echo "run:   /usr/bin/python3 tests/app/app_driver.py --socket $CORVANE_DEV_PAGE_CONTROL invoke \\"
  echo "run:     set_notifications_on_this_computer '{\"enabled\": true}'"
  "$executable"
  exit $?
fi

shot=$root/out/run-screenshot.png
rm -f "$shot"
# Its own process group, so that its helper processes stop with it.
setsid "$executable" &
app=$!
sleep "$RUN_SECONDS"
if ! kill -0 "$app" 2>/dev/null; then
  status=0
  wait "$app" || status=$?
  echo "run: the executable ended early with status $status" >&2
fi
import -window root "$shot" || echo "run: no screenshot (imagemagick missing?)" >&2
kill -TERM -- "-$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
if [ -f "$shot" ]; then
  echo "run: screenshot saved to $shot"
fi
