#!/usr/bin/env bash
# Runs a command inside a private desktop session: a temporary HOME, XDG
# folders and TMPDIR, a font configuration whose cache is private too, a
# virtual display (Xvfb), its own session bus and an unlocked keyring.
# Nothing of the caller's session is visible to the command, and nothing is
# left running or on disk afterwards. Answers the command's status.
#
#   tools/test-env.sh ctest --test-dir build --output-on-failure
#   tools/test-env.sh --caller-display COMMAND...
#
# With --caller-display the command's windows open on the caller's display
# when there is one (DISPLAY or WAYLAND_DISPLAY); everything else stays
# private. Without a display a virtual one is used as usual.
set -euo pipefail
caller_display=0
if [ "${1:-}" = --caller-display ]; then
  caller_display=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: tools/test-env.sh [--caller-display] COMMAND [ARGS...]" >&2
  exit 2
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/corvane-env.XXXXXX")
bus_folder=
# Processes of the session may still be ending when the command has (a web
# view's helper processes outlive their window by a moment and write their
# caches as they go): the removal is tried again for a few seconds before it
# counts as failed.
remove_session() {
  local tries=0
  until rm -rf "$T" ${bus_folder:+"$bus_folder"} 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 50 ]; then
      rm -rf "$T" ${bus_folder:+"$bus_folder"}
      return
    fi
    sleep 0.1
  done
}
trap remove_session EXIT

# The caller's display, kept only when asked for. A Wayland display name is
# relative to the runtime folder, which is replaced below, and the X
# authority file defaults to one in the home folder, replaced too.
keep=()
if [ "$caller_display" = 1 ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    case $WAYLAND_DISPLAY in
      /*) keep+=("WAYLAND_DISPLAY=$WAYLAND_DISPLAY") ;;
      *) [ -n "${XDG_RUNTIME_DIR:-}" ] && keep+=("WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY") ;;
    esac
  fi
  if [ -n "${DISPLAY:-}" ]; then
    keep+=("DISPLAY=$DISPLAY")
    if [ -n "${XAUTHORITY:-}" ]; then
      keep+=("XAUTHORITY=$XAUTHORITY")
    elif [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
      keep+=("XAUTHORITY=$HOME/.Xauthority")
    fi
  fi
fi

export HOME=$T/home XDG_RUNTIME_DIR=$T/run XDG_DATA_HOME=$T/data XDG_CACHE_HOME=$T/cache \
  XDG_CONFIG_HOME=$T/config XDG_STATE_HOME=$T/state TMPDIR=$T/tmp
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME/fontconfig" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$TMPDIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY
export NO_AT_BRIDGE=1
if [ ${#keep[@]} -gt 0 ]; then export "${keep[@]}"; fi

xml_text() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' <<<"$1"; }

# Fontconfig writes its cache into the first cache folder it can write; the
# system configuration lists /var/cache/fontconfig first, which root can.
export FONTCONFIG_FILE=$T/fonts.conf
cat >"$FONTCONFIG_FILE" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>$(xml_text "$XDG_CACHE_HOME/fontconfig")</cachedir>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
</fontconfig>
EOF

# The session bus listens in a private folder, not in /tmp itself, and
# starts no service by itself: the machine's own session services (a
# desktop's notification server, say) would otherwise be started on demand
# and take names that the tests' own doubles must own. What the tests need
# they start themselves (the keyring below, the doubles in the tests).
# The folder is the private runtime folder, unless its path is too long:
# dbus-daemon refuses a socket path over 99 bytes, "/dbus-" and ten random
# characters included, and sessions inside sessions (a test that starts its
# own) outgrow that. Such a bus listens in a private folder of its own in
# /tmp, removed with the session.
bus_folder=$XDG_RUNTIME_DIR
if [ ${#bus_folder} -gt 83 ]; then
  bus_folder=$(mktemp -d /tmp/corvane-bus.XXXXXX)
fi
bus_config=$T/session-bus.conf
cat >"$bus_config" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$(xml_text "$bus_folder")</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

session=(dbus-run-session --config-file="$bus_config" -- bash -c '
  set -e
  printf %s test-keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  set +e
  "$@"
' test-env "$@")

status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "${session[@]}" || status=$?
else
  export GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1
  # -noreset: tests start and end windows one after another, and a server
  # that resets whenever its last client leaves refuses a connection that
  # arrives meanwhile.
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "${session[@]}" || status=$?
fi
exit $status
