#!/usr/bin/python3
"""The executables' install mode, seen from outside: what pkexec would start.

    install_mode.py <shipped executable> <development executable>

The install mode replaces only the bundle of the executable that runs, and
only with a release signed by the built-in key: a release signed with any
other key is refused, even when the development variables name that key.
No display, keyring or session is involved.
"""
import base64
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

EXECUTABLES = []
DESKTOP_ENTRY = "app.orlend.desktop.desktop"
NAME = "corvane-desktop-companion"


class InstallMode(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install-mode-")
        self.addCleanup(shutil.rmtree, self.work)
        # A release of another version, signed with a key the build does not know.
        source = os.path.join(self.work, "source", "Orlend")
        os.makedirs(source)
        with open(os.path.join(source, NAME), "w") as f:
            f.write("#!/bin/sh\necho 9.9.9\n")
        os.chmod(os.path.join(source, NAME), 0o755)
        self.download = os.path.join(self.work, "download")
        os.makedirs(self.download, mode=0o700)
        self.archive = os.path.join(self.download, "release.tar.gz")
        with tarfile.open(self.archive, "w:gz") as tar:
            tar.add(source, arcname="Orlend")
        key = os.path.join(self.work, "key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"], check=True,
                       capture_output=True)
        self.signature = self.archive + ".minisig"
        subprocess.run(["minisign", "-S", "-q", "-s", key + ".sec", "-m", self.archive, "-x", self.signature],
                       check=True)
        with open(key + ".pub", "rb") as f:
            self.other_key = base64.b64encode(f.read()).decode()

    def installed(self, executable):
        bundle = os.path.join(self.work, "apps", "Orlend")
        shutil.rmtree(os.path.dirname(bundle), ignore_errors=True)
        os.makedirs(bundle)
        shutil.copy(executable, os.path.join(bundle, NAME))
        open(os.path.join(bundle, DESKTOP_ENTRY), "w").close()
        return bundle

    def run_mode(self, program, args, variables=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.work, "LANG": "C.UTF-8"}
        env.update(variables or {})
        return subprocess.run([program, "--install-update"] + args, env=env, capture_output=True,
                              timeout=60)

    def assert_untouched(self, bundle):
        self.assertEqual(sorted(os.listdir(bundle)), sorted([NAME, DESKTOP_ENTRY]))
        self.assertEqual(os.listdir(os.path.dirname(bundle)), ["Orlend"])

    def test_a_release_signed_with_another_key_is_refused(self):
        development = {"CORVANE_DEV_UPDATER_ENDPOINT": "https://127.0.0.1:1/latest.json",
                       "CORVANE_DEV_UPDATER_PUBLIC_KEY": self.other_key}
        for executable in EXECUTABLES:
            with self.subTest(executable=os.path.basename(executable)):
                bundle = self.installed(executable)
                ended = self.run_mode(os.path.join(bundle, NAME), [self.archive, self.signature],
                                      development)
                self.assertEqual(ended.returncode, 1, ended.stderr)
                self.assertIn(b"another key", ended.stderr)
                self.assertEqual(ended.stdout, b"")
                self.assert_untouched(bundle)

    def test_arguments_are_read_strictly(self):
        bundle = self.installed(EXECUTABLES[0])
        program = os.path.join(bundle, NAME)
        cases = [
            [],
            [self.archive],
            ["release.tar.gz", self.signature],
            [self.archive, self.signature, os.path.join(self.work, "elsewhere")],
            ["--bundle=" + self.work, self.archive, self.signature],
            [self.download + "/../download/release.tar.gz", self.signature],
        ]
        for args in cases:
            with self.subTest(args=args):
                ended = self.run_mode(program, args)
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assert_untouched(bundle)

    def test_outside_an_installed_bundle_nothing_is_replaced(self):
        ended = self.run_mode(EXECUTABLES[0], [self.archive, self.signature])
        self.assertEqual(ended.returncode, 1, ended.stderr)
        self.assertIn(b"installed bundle", ended.stderr)


if __name__ == "__main__":
    EXECUTABLES = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
