# The shared start of the shell benchmarks that drive the development
# executable through its page (bench/idle_sync.sh, bench/workspace_idle.sh).
# Sourced; then
#
#   app_bench_start NAME RESULT   NAME begins the messages, RESULT is the
#                                 file name of the JSON result under out/
#   app_bench_python < SCRIPT     runs the Python SCRIPT in a private desktop
#                                 session (tools/test-env.sh)
#
# app_bench_start changes to the repository's root and exports BENCH_ROOT
# (that root), BENCH_EXECUTABLE (the absolute path of
# corvane_desktop_companion_dev under $BUILD, default build; it stops with a
# message when there is none), BENCH_OUT (out/RESULT) and PYTHONPATH with
# tests/app and bench, so the script imports app_driver and procstat as they
# are.

app_bench_start() {
  local name=$1 result=$2 executable
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  BENCH_ROOT=$(pwd)
  BUILD=${BUILD:-build}
  executable=$(find "$BUILD" -type f -name corvane_desktop_companion_dev -perm -u+x 2>/dev/null | head -n 1 || true)
  if [ -z "$executable" ]; then
    echo "$name: corvane_desktop_companion_dev is not built under $BUILD" >&2
    exit 1
  fi
  BENCH_EXECUTABLE=$(cd "$(dirname "$executable")" && pwd)/$(basename "$executable")
  BENCH_OUT=$BENCH_ROOT/out/$result
  PYTHONPATH=$BENCH_ROOT/tests/app:$BENCH_ROOT/bench${PYTHONPATH:+:$PYTHONPATH}
  export BENCH_ROOT BENCH_EXECUTABLE BENCH_OUT PYTHONPATH
  mkdir -p "$BENCH_ROOT/out"
}

app_bench_python() {
  local work status=0
  work=$(mktemp -d)
  cat >"$work/bench.py"
  "$BENCH_ROOT/tools/test-env.sh" /usr/bin/python3 "$work/bench.py" || status=$?
  rm -rf "$work"
  return "$status"
}
