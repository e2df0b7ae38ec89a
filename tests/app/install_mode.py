#!/usr/bin/python3
"""The install program, seen from outside: what pkexec would start.

    install_mode.py <install program> <test-key install program> <test key's secret file>

The install program replaces only the bundle it runs from, and only with a
release signed by the built-in key: a release signed with any other key is
refused, even when the development variables name that key. It reads a named
file only as the calling user (PKEXEC_UID) could, and only a regular file,
with the one answer of a missing file for anything else. It loads no toolkit,
store or network library. The caller's resource limits do not break it off.
No display, keyring or session is involved.

The test-key install program is the same program built with a test key in
place of the release key, so that releases signed here are installed.
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

PROGRAM = None
TEST_KEY_PROGRAM = None
TEST_KEY = None
DESKTOP_ENTRY = "app.orlend.desktop.desktop"
NAME = "corvane-install-update"
APPLICATION = "corvane-desktop-companion"
NOBODY = "65534"


def make_release(archive, version, key, install_program=None, files=None):
    """Writes to `archive` a release of `version` for this computer, signed with
    the minisign secret key file `key` (the signature beside it, ".minisig"
    appended): the application (a script printing the version), the install
    program (a copy of `install_program`, else a script that fails), the desktop
    entry, release.json and `files` (name to bytes)."""
    source = os.path.join(os.path.dirname(archive), "source-" + version, "Orlend")
    os.makedirs(source)
    for name, text in [(APPLICATION, "#!/bin/sh\necho %s\n" % version), (NAME, "#!/bin/sh\nexit 1\n")]:
        with open(os.path.join(source, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(source, name), 0o755)
    if install_program:
        shutil.copy(install_program, os.path.join(source, NAME))
    open(os.path.join(source, DESKTOP_ENTRY), "w").close()
    with open(os.path.join(source, "release.json"), "w") as f:
        f.write('{"version": "%s", "platform": "linux-%s"}\n' % (version, os.uname().machine))
    for name, data in (files or {}).items():
        with open(os.path.join(source, name), "wb") as f:
            f.write(data)
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(source, arcname="Orlend")
    shutil.rmtree(os.path.dirname(source))
    subprocess.run(["minisign", "-S", "-q", "-s", key, "-m", archive, "-x", archive + ".minisig"], check=True)


class InstallProgram(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install-program-")
        self.addCleanup(shutil.rmtree, self.work)
        # A newer release for this computer, signed with a key the build does not know.
        key = os.path.join(self.work, "key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"], check=True,
                       capture_output=True)
        with open(key + ".pub", "rb") as f:
            self.other_key = base64.b64encode(f.read()).decode()
        self.download = os.path.join(self.work, "download")
        os.makedirs(self.download, mode=0o700)
        self.archive = os.path.join(self.download, "release.tar.gz")
        self.signature = self.archive + ".minisig"
        make_release(self.archive, "9.9.9", key + ".sec")

    def installed(self, program=None):
        bundle = os.path.join(self.work, "apps", "Orlend")
        shutil.rmtree(os.path.dirname(bundle), ignore_errors=True)
        os.makedirs(bundle)
        shutil.copy(program or PROGRAM, os.path.join(bundle, NAME))
        open(os.path.join(bundle, DESKTOP_ENTRY), "w").close()
        return bundle

    def run_program(self, program, args, variables=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.work, "LANG": "C.UTF-8"}
        env.update(variables or {})
        return subprocess.run([program] + args, env=env, capture_output=True, timeout=60)

    def assert_untouched(self, bundle):
        self.assertEqual(sorted(os.listdir(bundle)), sorted([NAME, DESKTOP_ENTRY]))
        # Beside it, at most the installs' lock file that a refused install made.
        beside = os.listdir(os.path.dirname(bundle))
        self.assertEqual([name for name in beside if name != ".Orlend.lock"], ["Orlend"])

    def test_a_release_signed_with_another_key_is_refused(self):
        development = {"CORVANE_DEV_UPDATER_ENDPOINT": "https://127.0.0.1:1/latest.json",
                       "CORVANE_DEV_UPDATER_PUBLIC_KEY": self.other_key}
        bundle = self.installed()
        ended = self.run_program(os.path.join(bundle, NAME), [self.archive, self.signature, "9.9.9"],
                                 development)
        self.assertEqual(ended.returncode, 1, ended.stderr)
        self.assertIn(b"another key", ended.stderr)
        self.assertEqual(ended.stdout, b"")
        self.assert_untouched(bundle)

    def test_arguments_are_read_strictly(self):
        bundle = self.installed()
        program = os.path.join(bundle, NAME)
        cases = [
            [],
            [self.archive],
            [self.archive, self.signature],
            ["--install-update", self.archive, self.signature],
            ["release.tar.gz", self.signature, "9.9.9"],
            [self.archive, self.signature, "9.9.9", os.path.join(self.work, "elsewhere")],
            ["--bundle=" + self.work, self.archive, self.signature],
            [self.download + "/../download/release.tar.gz", self.signature, "9.9.9"],
            [self.archive, self.signature, "v9.9.9"],
        ]
        for args in cases:
            with self.subTest(args=args):
                ended = self.run_program(program, args)
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assert_untouched(bundle)

    def test_outside_an_installed_bundle_nothing_is_replaced(self):
        ended = self.run_program(PROGRAM, [self.archive, self.signature, "9.9.9"])
        self.assertEqual(ended.returncode, 1, ended.stderr)
        self.assertIn(b"installed bundle", ended.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, as pkexec's programs run")
    def test_the_caller_reads_only_what_they_could(self):
        bundle = self.installed()
        program = os.path.join(bundle, NAME)
        # Readable by everyone through folders everyone may pass: in /tmp, as
        # the test's own folder may be private.
        shared = tempfile.mkdtemp(prefix="install-program-shared-", dir="/tmp")
        self.addCleanup(shutil.rmtree, shared)
        os.chmod(shared, 0o755)
        for name in ["release.tar.gz", "release.tar.gz.minisig"]:
            shutil.copy(os.path.join(self.download, name), shared)
            os.chmod(os.path.join(shared, name), 0o644)
        root_only = os.path.join(shared, "root-only")
        shutil.copy(self.signature, root_only)
        os.chmod(root_only, 0o600)
        private = os.path.join(shared, "private")
        os.makedirs(private, mode=0o700)
        shutil.copy(self.signature, os.path.join(private, "signature"))
        os.chmod(os.path.join(private, "signature"), 0o644)
        fifo = os.path.join(shared, "fifo")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        # An open folder inside the root-only one, the working folder of another
        # root process: its process link leads there past the root-only folder.
        inner = os.path.join(private, "inner")
        os.makedirs(inner)
        os.chmod(inner, 0o755)
        shutil.copy(self.signature, os.path.join(inner, "signature"))
        os.chmod(os.path.join(inner, "signature"), 0o644)
        working = subprocess.Popen(["sleep", "600"], cwd=inner)
        self.addCleanup(working.wait)
        self.addCleanup(working.kill)
        linked = "/proc/%d/cwd/signature" % working.pid
        archive = os.path.join(shared, "release.tar.gz")
        as_nobody = {"PKEXEC_UID": NOBODY}

        missing = self.run_program(program, [archive, os.path.join(shared, "missing"), "9.9.9"], as_nobody)
        self.assertEqual(missing.returncode, 1, missing.stderr)
        self.assertIn(b"the signature file is unreadable", missing.stderr)
        for name, path in [("root-only file", root_only), ("in a root-only folder", os.path.join(private, "signature")),
                           ("/etc/shadow", "/etc/shadow"), ("device", "/dev/null"), ("pipe", fifo),
                           ("through another root process's link", linked)]:
            with self.subTest(name=name):
                started = time.monotonic()
                ended = self.run_program(program, [archive, path, "9.9.9"], as_nobody)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual((ended.returncode, ended.stdout, ended.stderr),
                                 (missing.returncode, missing.stdout, missing.stderr))
                self.assert_untouched(bundle)
        # Where the caller may read, the file is read: the signature is checked.
        readable = self.run_program(program, [archive, archive + ".minisig", "9.9.9"], as_nobody)
        self.assertEqual(readable.returncode, 1, readable.stderr)
        self.assertIn(b"another key", readable.stderr)
        # Run by root itself, root's files are the caller's.
        by_root = self.run_program(program, [archive, root_only, "9.9.9"])
        self.assertIn(b"another key", by_root.stderr)
        for value in ["", "nobody", "-1", "65534 ", "4294967295"]:
            with self.subTest(pkexec_uid=value):
                ended = self.run_program(program, [archive, archive + ".minisig", "9.9.9"],
                                         {"PKEXEC_UID": value})
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assert_untouched(bundle)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, as pkexec's programs run")
    def test_the_callers_limits_break_nothing_off(self):
        # pkexec hands the caller's limits on. With the right to raise a hard
        # limit (as pkexec's root has), the caller's hard limits; without it,
        # the soft ones.
        with open("/proc/self/status") as status:
            effective = int(next(l for l in status if l.startswith("CapEff:")).split()[1], 16)
        may_raise = effective & (1 << 24) != 0  # CAP_SYS_RESOURCE
        limits = ["--fsize=%d%s" % (4 << 20, "" if may_raise else ":"),
                  "--nofile=16%s" % ("" if may_raise else ":")]
        bundle = self.installed(TEST_KEY_PROGRAM)
        place = os.path.dirname(bundle)
        for version in ["9.9.7", "9.9.8", "9.9.9"]:
            with self.subTest(version=version):
                # A newer release holding an 8 MiB file, signed with the test key.
                large = os.urandom(8 << 20)
                releases = os.path.join(self.work, "releases")
                os.makedirs(releases, exist_ok=True)
                archive = os.path.join(releases, version + ".tar.gz")
                make_release(archive, version, TEST_KEY, TEST_KEY_PROGRAM, {"large.bin": large})

                ended = self.run_program("/usr/bin/prlimit",
                                         limits + ["--", os.path.join(bundle, NAME), archive, archive + ".minisig",
                                                   version])
                self.assertEqual(ended.returncode, 0, ended.stderr)
                ran = subprocess.run([os.path.join(bundle, APPLICATION)], capture_output=True, check=True)
                self.assertEqual(ran.stdout, (version + "\n").encode())
                with open(os.path.join(bundle, "large.bin"), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(large).digest())
                self.assertEqual(sorted(os.listdir(place)), [".Orlend.lock", "Orlend"])

    def test_no_toolkit_store_or_network_library_is_loaded(self):
        listed = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True, check=True).stdout
        loaded = [line.split()[0] for line in listed.splitlines() if line.strip()]
        for forbidden in ["gtk-3", "gdk-3", "webkit2gtk", "javascriptcoregtk", "soup-3.0",
                          "ayatana-appindicator3", "secret-1", "curl", "gio-2.0", "glib-2.0", "ssl", "crypto"]:
            with self.subTest(library=forbidden):
                self.assertEqual([name for name in loaded if forbidden in name], [], listed)
        self.assertTrue(any("sodium" in name for name in loaded), listed)


if __name__ == "__main__":
    PROGRAM, TEST_KEY_PROGRAM, TEST_KEY = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
