#!/usr/bin/python3
"""The shipped executable's fatal start-up failures, seen from outside.

    startup_failures.py <shipped executable>

Each run gets an empty HOME and per-user runtime folder of its own and no
display, so no running instance, keyring or desktop session is involved.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EXECUTABLE = None

CONFIG_REPORT = ('valid desktop companion configuration: CommandFailure { code: "configuration_invalid", '
                 'message: "Настройки Orlend некорректны. Переустановите приложение; если не поможет, '
                 'напишите на ')


def files_under(folder):
    found = []
    for parent, folders, files in os.walk(folder):
        found.extend(os.path.relpath(os.path.join(parent, name), folder) for name in folders + files)
    return sorted(found)


class StartupFailures(unittest.TestCase):
    def launch(self, variables):
        work = tempfile.mkdtemp(prefix="startup-")
        self.addCleanup(shutil.rmtree, work)
        home, runtime = os.path.join(work, "home"), os.path.join(work, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": "x11",
               "LANG": "C.UTF-8"}
        env.update(variables)
        ended = subprocess.run([EXECUTABLE], env=env, capture_output=True, timeout=60)
        return ended, home, runtime

    def test_invalid_origins_end_before_anything_is_written(self):
        cases = [
            ("empty API origin", {"CORVANE_API_ORIGIN": ""}),
            ("http API origin", {"CORVANE_API_ORIGIN": "http://a.example"}),
            ("console origin with an empty fragment", {"CORVANE_CONSOLE_ORIGIN": "https://c.example/#"}),
            ("both invalid", {"CORVANE_API_ORIGIN": "ftp://a.example", "CORVANE_CONSOLE_ORIGIN": "nonsense"}),
        ]
        for name, variables in cases:
            with self.subTest(name):
                ended, home, runtime = self.launch(variables)
                self.assertEqual(ended.returncode, 101)
                report = ended.stderr.decode("utf-8")
                self.assertTrue(report.startswith(CONFIG_REPORT), report)
                self.assertTrue(report.rstrip("\n").endswith('." }'), report)
                self.assertEqual(report.count("\n"), 1, report)
                self.assertEqual(ended.stdout, b"")
                # Not even the single-instance lock exists yet.
                self.assertEqual(files_under(home), [])
                self.assertEqual(files_under(runtime), [])

    def test_a_shell_that_cannot_start_is_fatal(self):
        ended, _, _ = self.launch({})
        self.assertEqual(ended.returncode, 101)
        report = ended.stderr.decode("utf-8")
        self.assertIn("error while building Orlend", report)
        self.assertNotIn("configuration", report)


if __name__ == "__main__":
    EXECUTABLE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
