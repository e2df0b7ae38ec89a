#!/usr/bin/env bash
# The real self-update and restart in a private desktop session of its own.
#   run_self_update_test.sh <development executable> <newer development executable>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${CORVANE_SELF_UPDATE_TEST_ENV:-}" ]; then
  exec env CORVANE_SELF_UPDATE_TEST_ENV=1 "$root/tools/test-env.sh" "$0" "$@"
fi
exec /usr/bin/python3 "$here/self_update_restart.py" "$@"
