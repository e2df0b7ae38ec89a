#!/usr/bin/env bash
# Idle behaviour of the enrolled application against the local service:
# over IDLE_SECONDS (default 600) of real time, the CPU time it used, how
# often its threads woke (context switches), whether its thread and
# descriptor counts stay flat, and how many TLS connections its server-command
# long poll needed. Prints one JSON object at the end.
#
#   BUILD          build folder holding corvane_desktop_companion_dev (default build)
#   IDLE_SECONDS   length of the measurement (default 600)
#   HOLD_MS        how long the service holds each command poll (default 15000)
#   SAMPLE_SECONDS interval of the thread and descriptor samples (default 30)
#
# The run is enrolled by storing a managed-client record in a private
# keyring before the start; no runtime is installed and no sync is due within
# the window (the first scheduled run comes 120 s after start and fails fast
# on the unreachable runtime feed, which is part of what an idle hour costs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
IDLE_SECONDS=${IDLE_SECONDS:-600}
HOLD_MS=${HOLD_MS:-15000}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-30}

executable=$(find "$BUILD" -type f -name corvane_desktop_companion_dev -perm -u+x 2>/dev/null | head -n 1)
[ -n "$executable" ] || { echo "idle: corvane_desktop_companion_dev is not built under $BUILD" >&2; exit 1; }

work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 tools/devservice/server.py --port 0 --state "$work/service" >"$work/start.json" &
service_pid=$!
for _ in $(seq 1 100); do [ -s "$work/start.json" ] && break; sleep 0.1; done
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/start.json" "$1"; }
origin=$(field origin)
export CORVANE_API_ORIGIN=$(field api_origin)
export CORVANE_CONSOLE_ORIGIN=$(field console_origin)
export CORVANE_DEV_CA_FILE=$(field ca_file)
control() { curl -s --cacert "$CORVANE_DEV_CA_FILE" -X "$1" "$origin/__control$2" ${3:+-d "$3"}; }
control POST /state/command_waiting "{\"holdMs\": $HOLD_MS}" >/dev/null

token=$(printf 'b%.0s' $(seq 1 43))
record="{\"client\":{\"id\":\"idle-client\",\"clientToken\":\"$token\",\"displayName\":\"Idle Mac\",\"providers\":[\"codex\"],\"updatePolicy\":\"manual\"},\"releaseTrust\":null}"

export IDLE_EXECUTABLE=$executable IDLE_SECONDS SAMPLE_SECONDS IDLE_RECORD=$record IDLE_OUT=$work/samples
tools/test-env.sh bash -c '
  printf %s "$IDLE_RECORD" | secret-tool store --label=bench service app.orlend.desktop account managed-client
  setsid "$IDLE_EXECUTABLE" &
  app=$!
  sleep 5
  ticks=$(getconf CLK_TCK)
  sample() {
    read -r -a stat < /proc/$app/stat
    local cpu=$(( ${stat[13]} + ${stat[14]} ))
    local threads=$(ls /proc/$app/task | wc -l)
    local fds=$(ls /proc/$app/fd | wc -l)
    local switches=0
    for t in /proc/$app/task/*; do
      s=$(awk "/ctxt_switches/ {n += \$2} END {print n}" $t/status)
      switches=$(( switches + s ))
    done
    echo "$(date +%s) $cpu $threads $fds $switches" >> "$IDLE_OUT"
  }
  sample
  elapsed=0
  while [ $elapsed -lt $IDLE_SECONDS ]; do
    sleep $SAMPLE_SECONDS
    elapsed=$(( elapsed + SAMPLE_SECONDS ))
    kill -0 $app 2>/dev/null || { echo "idle: the application ended early" >&2; break; }
    sample
  done
  echo $ticks > "$IDLE_OUT.ticks"
  kill -TERM -- "-$app" 2>/dev/null || true
  wait $app 2>/dev/null || true
'
control GET "/requests?path_prefix=/agent-api/v1/client-session/command-waiting" > "$work/polls.json"
/usr/bin/python3 - "$work/samples" "$work/samples.ticks" "$work/polls.json" <<'REPORT'
import json, sys
rows = [list(map(int, line.split())) for line in open(sys.argv[1]) if line.strip()]
ticks = int(open(sys.argv[2]).read())
polls = json.load(open(sys.argv[3]))["requests"]
first, last = rows[0], rows[-1]
seconds = last[0] - first[0]
print(json.dumps({
    "seconds": seconds,
    "cpuSeconds": (last[1] - first[1]) / ticks,
    "wakeUpsPerMinute": round((last[4] - first[4]) * 60 / max(seconds, 1), 1),
    "threads": sorted({r[2] for r in rows}),
    "descriptors": sorted({r[3] for r in rows}),
    "commandPolls": len(polls),
    "commandPollConnections": len({p["connection"] for p in polls}),
}, indent=2))
REPORT
