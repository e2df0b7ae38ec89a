#!/usr/bin/env bash
# A session starts inside the temporary folder of another (a test that runs
# its own session under `make test` does), even when its runtime folder is too
# long to hold the session bus's socket: 87 bytes here, over the bus's 83 and
# within what the keyring's socket allows.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
base=$(mktemp -d /tmp/nested-session.XXXXXX)
trap 'rm -rf "$base"' EXIT
# The session's runtime folder is TMPDIR plus "/corvane-env.XXXXXX/run".
deep=$base/$(printf '%*s' $((64 - ${#base} - 1)) '' | tr ' ' d)
mkdir "$deep"
TMPDIR=$deep "$root/tools/test-env.sh" bash -c '
  [ ${#XDG_RUNTIME_DIR} -eq 87 ] || { echo "runtime folder of ${#XDG_RUNTIME_DIR} bytes" >&2; exit 1; }
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.DBus.Peer.Ping >/dev/null'
echo "a session with an 87-byte runtime folder has its bus and keyring"
