#!/usr/bin/env bash
# Runs a command inside a private desktop session: a temporary HOME and XDG
# folders, a virtual display (Xvfb), its own session bus and an unlocked
# keyring. Nothing of the caller's session is visible to the command, and
# nothing is left running or on disk afterwards. Answers the command's status.
#
#   tools/test-env.sh ctest --test-dir build --output-on-failure
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: tools/test-env.sh COMMAND [ARGS...]" >&2
  exit 2
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/corvane-env.XXXXXX")
trap 'rm -rf "$T"' EXIT
export HOME=$T/home XDG_RUNTIME_DIR=$T/run XDG_DATA_HOME=$T/data XDG_CACHE_HOME=$T/cache \
  XDG_CONFIG_HOME=$T/config XDG_STATE_HOME=$T/state
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

status=0
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  set -e
  printf %s test-keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  set +e
  "$@"
' test-env "$@" || status=$?
exit $status
