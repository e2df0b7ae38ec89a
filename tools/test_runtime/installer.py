"""Installer of a test runtime: puts the sync-client double in place.

Run by the application with the sync arguments in place of the client script.
It copies "sync_client.py" from the runtime into ~/.corvane/client, logs the
invocation like the client does (mode "install") and exits with status 0, or
with the status given as "exit" under "install" in the behaviour file.

Providers this runtime serves: __PROVIDERS__
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_client  # noqa: E402  (the double next to this file)


def main(argv):
    sync_client.log("install", argv)
    plan = sync_client.behaviour("install")
    target = sync_client.client_folder()
    os.makedirs(target, exist_ok=True)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sync_client.py")
    shutil.copyfile(source, os.path.join(target, "sync_client.py.partial"))
    os.replace(os.path.join(target, "sync_client.py.partial"), os.path.join(target, "sync_client.py"))
    return int(plan.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
