#!/usr/bin/env bash
# The private session bus starts none of the machine's session services: with
# a notification server installed (a service file for
# org.freedesktop.Notifications in a standard session folder, here the
# session's own $XDG_DATA_HOME/dbus-1/services), the tests that serve that
# name with their fake server still pass, because nothing else is started to
# take it.
#   stand_in_server_test.sh TEST_EXECUTABLE...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${CORVANE_STAND_IN_TEST_ENV:-}" ]; then
  exec env CORVANE_STAND_IN_TEST_ENV=1 "$root/tools/test-env.sh" "$0" "$@"
fi

# A notification server as a desktop installs one: started on demand, it
# takes the name and keeps it.
stand_in=$TMPDIR/stand-in-notification-server
cat >"$stand_in" <<'SERVER'
#!/usr/bin/python3
import dbus, dbus.mainloop.glib, dbus.service
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.freedesktop.Notifications", dbus.SessionBus(), do_not_queue=True)
GLib.MainLoop().run()
SERVER
chmod +x "$stand_in"
services=$XDG_DATA_HOME/dbus-1/services
mkdir -p "$services"
printf '[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=%s\n' "$stand_in" \
  >"$services/org.freedesktop.Notifications.service"
# The bus reads its service folders again.
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ReloadConfig >/dev/null

status=0
for executable in "$@"; do
  "$executable" || status=1
done
if [ "$status" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$status"
