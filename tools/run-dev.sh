#!/usr/bin/env bash
# `make run`: starts the local service on a fixed port and the development
# executable pointed at it. With a display the window opens on it; without
# one the executable runs on a virtual display in a private session for a few
# seconds and a screenshot is saved.
#
#   BUILD        build folder (default build)
#   DEV_PORT     the service's port (default 58443)
#   DEV_EXECUTABLE  the executable to start (default: found in the build folder)
#   RUN_SECONDS  how long the headless run lasts before the screenshot (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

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
echo "run: starting $executable"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$executable"
  exit $?
fi

shot=$root/out/run-screenshot.png
rm -f "$shot"
RUN_EXECUTABLE=$executable RUN_SECONDS=$RUN_SECONDS RUN_SHOT=$shot tools/test-env.sh bash -c '
  # Its own process group, so that its helper processes stop with it.
  setsid "$RUN_EXECUTABLE" &
  app=$!
  sleep "$RUN_SECONDS"
  if ! kill -0 "$app" 2>/dev/null; then
    wait "$app"; status=$?
    echo "run: the executable ended early with status $status" >&2
  fi
  import -window root "$RUN_SHOT" || echo "run: no screenshot (imagemagick missing?)" >&2
  kill -TERM -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
'
if [ -f "$shot" ]; then
  echo "run: screenshot saved to $shot"
fi
