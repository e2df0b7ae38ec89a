#!/usr/bin/env bash
# Runs the real-window tests: under tools/test-env.sh (virtual display,
# private bus and folders) unless a display is already there.
#   run_window_tests.sh <shell_harness> <artifact folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${DISPLAY:-}" ] || [ -z "${CORVANE_TEST_ENV:-}" ]; then
  exec env CORVANE_TEST_ENV=1 "$root/tools/test-env.sh" "$0" "$@"
fi
exec /usr/bin/python3 "$here/window_tests.py" "$@"
