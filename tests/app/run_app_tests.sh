#!/usr/bin/env bash
# Runs the end-to-end tests of the real application in a private desktop
# session of their own (tools/test-env.sh: virtual display, session bus,
# keyring, temporary HOME and XDG folders), so that nothing of the caller's
# session, nor of tests running beside them, is seen or touched.
#   run_app_tests.sh <development executable> <shipped executable> <artifact folder>
# CORVANE_APP_TEST_SCRIPT names the test file in this folder (default app_e2e.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${CORVANE_APP_TEST_ENV:-}" ]; then
  exec env CORVANE_APP_TEST_ENV=1 "$root/tools/test-env.sh" "$0" "$@"
fi
exec /usr/bin/python3 "$here/${CORVANE_APP_TEST_SCRIPT:-app_e2e.py}" "$@"
