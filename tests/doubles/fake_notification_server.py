#!/usr/bin/python3
"""A desktop notification server for tests, on the session bus.

It owns org.freedesktop.Notifications and answers GetServerInformation,
GetCapabilities, Notify and CloseNotification at /org/freedesktop/Notifications
the way a desktop's server does. Every Notify is recorded with its hints and
actions. Once it owns the name it prints "ready <unique name>" on standard
output; it ends when standard input closes or on SIGTERM.

The test-only interface org.corvane.test.FakeNotifications at the same path:
  Calls() -> s              the recorded Notify calls as a JSON list of
                            {"id","app_name","replaces_id","app_icon","summary",
                            "body","actions","hints","expire_timeout"}
  InformationCalls() -> u   how often GetServerInformation was called
  SetMode(s mode, u ms)     "normal"; "slow": every server method answers after
                            `ms` milliseconds; "failing": Notify answers the
                            error org.freedesktop.Notifications.Error.Refused;
                            "silent": no server method answers at all (a hung
                            server that still owns the name)
  SetCapabilities(as)       what GetCapabilities answers (default: body,
                            body-markup, actions, sound)
  Click(u id)               emits ActionInvoked(id, "default"), as a click on
                            the notification itself
  Action(u id, s key)       emits ActionInvoked(id, key)
  Close(u id, u reason)     emits NotificationClosed(id, reason)
  Foreign(u id, s key)      emits ActionInvoked from another connection than
                            the name's owner (a forged click)

Options: --mode and --delay-ms set the starting mode.
"""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.corvane.test.FakeNotifications"


def plain(value):
    """D-Bus values as JSON-friendly Python values."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return value


class Server(dbus.service.Object):
    def __init__(self, bus, mode, delay_ms):
        super().__init__(bus, PATH)
        self.mode = mode
        self.delay_ms = delay_ms
        self.calls = []
        self.information_calls = 0
        self.next_id = 1
        self.capabilities = ["body", "body-markup", "actions", "sound"]

    def answer(self, reply, *values):
        if self.mode == "silent":
            return
        if self.mode == "slow":
            GLib.timeout_add(self.delay_ms, lambda: (reply(*values), False)[1])
        else:
            reply(*values)

    @dbus.service.method(NAME, in_signature="", out_signature="ssss",
                         async_callbacks=("reply", "error"))
    def GetServerInformation(self, reply, error):
        self.information_calls += 1
        self.answer(reply, "fake", "corvane-tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="", out_signature="as",
                         async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.answer(reply, dbus.Array(self.capabilities, signature="s"))

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
               expire_timeout, reply, error):
        if self.mode == "silent":
            return
        if self.mode == "failing":
            error(dbus.exceptions.DBusException(
                "refused by test", name="org.freedesktop.Notifications.Error.Refused"))
            return
        number = self.next_id
        self.next_id += 1
        self.calls.append({"id": number, "app_name": str(app_name),
                           "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                           "summary": str(summary), "body": str(body),
                           "actions": plain(actions), "hints": plain(hints),
                           "expire_timeout": int(expire_timeout)})
        self.answer(reply, dbus.UInt32(number))

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, number):
        self.NotificationClosed(number, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, number, key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, number, reason):
        pass

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls, ensure_ascii=False)

    @dbus.service.method(TEST, in_signature="", out_signature="u")
    def InformationCalls(self):
        return dbus.UInt32(self.information_calls)

    @dbus.service.method(TEST, in_signature="su", out_signature="")
    def SetMode(self, mode, delay_ms):
        self.mode = str(mode)
        self.delay_ms = int(delay_ms)

    @dbus.service.method(TEST, in_signature="as", out_signature="")
    def SetCapabilities(self, names):
        self.capabilities = [str(n) for n in names]

    @dbus.service.method(TEST, in_signature="u", out_signature="")
    def Click(self, number):
        self.ActionInvoked(number, "default")

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def Action(self, number, key):
        self.ActionInvoked(number, key)

    @dbus.service.method(TEST, in_signature="uu", out_signature="")
    def Close(self, number, reason):
        self.NotificationClosed(number, reason)

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def Foreign(self, number, key):
        # A second connection that does not own the name sends the signal.
        other = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
        message = dbus.lowlevel.SignalMessage(PATH, NAME, "ActionInvoked")
        message.append(dbus.UInt32(number), dbus.String(key))
        other.send_message(message)
        other.flush()
        other.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal", choices=["normal", "slow", "failing", "silent"])
    parser.add_argument("--delay-ms", type=int, default=0)
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, options.mode, options.delay_ms)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def stdin_closed(*_):
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, stdin_closed)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, stdin_closed)
    print("ready " + bus.get_unique_name(), flush=True)
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
