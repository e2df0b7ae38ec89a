#!/usr/bin/python3
"""The private session's virtual display outlives its clients.

Tests start and end windows one after another; between two of them the
display may have no client at all. A display server that resets at that
moment refuses a connection that arrives meanwhile and forgets everything set
on it. Here one client sets a property on the root window and leaves, and
clients that come after it, one at a time, must still connect and read it.

Runs itself in a private session of its own (tools/test-env.sh), so that no
other test's window keeps the display busy.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SESSION_MARK = "CORVANE_DISPLAY_TEST_ENV"
VALUE = b"still here"


def main():
    if os.environ.get(SESSION_MARK) != "1":
        env = dict(os.environ, **{SESSION_MARK: "1"})
        command = [os.path.join(ROOT, "tools", "test-env.sh"), "/usr/bin/python3",
                   os.path.abspath(__file__)]
        sys.exit(subprocess.run(command, env=env).returncode)

    from Xlib import Xatom, display, error

    first = display.Display()
    first.screen().root.change_property(first.intern_atom("CORVANE_KEPT"), Xatom.STRING, 8, VALUE)
    first.sync()  # the server has the property before its only client leaves
    first.close()
    for attempt in range(1, 21):
        try:
            later = display.Display()
            kept = later.screen().root.get_full_property(later.intern_atom("CORVANE_KEPT"),
                                                         Xatom.STRING)
            later.close()
        except (error.DisplayError, error.ConnectionClosedError, ConnectionError) as refused:
            sys.exit(f"client {attempt} after the last one left was turned away: {refused}")
        if kept is None or kept.value != VALUE:
            sys.exit(f"client {attempt} after the last one left found the display reset")
    print("the display kept its state across 20 clients")


if __name__ == "__main__":
    main()
