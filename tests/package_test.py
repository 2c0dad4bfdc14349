#!/usr/bin/env python3
"""The Debian package, built by scripts/package.sh from the programs of this
build: its files, its control fields, its systemd unit, its maintainer
scripts (run against stand-ins for the system's tools), the copying of the
web files into the service's folder, lintian's verdict, and the packaged
program started the way the unit starts it.

Usage: package_test.py SOURCE_DIR PROGRAM_DIR
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE, PROGRAMS = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarnwicke-package-")
        out = run(os.path.join(SOURCE, "scripts/package.sh"), "--prebuilt", PROGRAMS,
                  "--out", os.path.join(cls.tmp, "out"))
        cls.deb = out.strip().splitlines()[-1]
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-R", cls.deb, cls.root)
        cls.listing = run("dpkg-deb", "-c", cls.deb)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def entries(self):
        """Path -> (mode, owner) of every entry of the package."""
        result = {}
        for line in self.listing.splitlines():
            fields = line.split()
            result[fields[5].lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1])
        return result

    def test_name_and_control_fields(self):
        name = os.path.basename(self.deb)
        version = run("dpkg-deb", "-f", self.deb, "Version").strip()
        self.assertEqual(name, "tarnwicke_%s_amd64.deb" % version)
        depends = run("dpkg-deb", "-f", self.deb, "Depends")
        # Found in the built programs, not written by hand.
        for library in ("libc6", "libstdc++6", "zlib1g", "adduser"):
            self.assertIn(library, depends)
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Package").strip(), "tarnwicke")

    def test_files_owners_and_modes(self):
        entries = self.entries()
        expected = {
            "/usr/bin/tarnwicke": "-rwxr-xr-x",
            "/usr/bin/tarnwicke-db": "-rwxr-xr-x",
            "/usr/libexec/tarnwicke/copy-web-files": "-rwxr-xr-x",
            "/lib/systemd/system/tarnwicke.service": "-rw-r--r--",
            "/usr/share/doc/tarnwicke/copyright": "-rw-r--r--",
            "/usr/share/doc/tarnwicke/changelog.gz": "-rw-r--r--",
        }
        web = os.path.join(SOURCE, "web")
        for folder, _, files in os.walk(web):
            for f in files:
                rel = os.path.relpath(os.path.join(folder, f), web)
                expected["/usr/share/tarnwicke/web/" + rel] = "-rw-r--r--"
        for path, mode in expected.items():
            self.assertIn(path, entries)
            self.assertEqual(entries[path][0], mode, path)
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
        # Nothing of the user's data: the service's folder is made by systemd.
        self.assertFalse([p for p in entries if p.startswith("/var/") or p.startswith("/etc/")])
        for program in ("tarnwicke", "tarnwicke-db"):
            sections = run("readelf", "-S", os.path.join(self.root, "usr/bin", program))
            self.assertNotIn(".debug_info", sections, program + " is not stripped")

    def test_unit_runs_the_program_unprivileged_in_its_folder(self):
        with open(os.path.join(self.root, "lib/systemd/system/tarnwicke.service")) as f:
            lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        settings = {}
        for line in lines:
            if "=" in line:
                key, value = line.split("=", 1)
                settings[key] = value
        self.assertEqual(settings["User"], "tarnwicke")
        self.assertEqual(settings["Group"], "tarnwicke")
        self.assertEqual(settings["StateDirectory"], "tarnwicke")
        self.assertEqual(settings["WorkingDirectory"], "/var/lib/tarnwicke")
        self.assertEqual(settings["ExecStartPre"],
                         "/usr/libexec/tarnwicke/copy-web-files /usr/share/tarnwicke/web /var/lib/tarnwicke")
        self.assertEqual(settings["ExecStart"], "/usr/bin/tarnwicke --folder /var/lib/tarnwicke --console --no-browser")
        self.assertEqual(settings["KillSignal"], "SIGTERM")
        # A restore ends the program with status 0; it must come back.
        self.assertEqual(settings["Restart"], "always")
        self.assertEqual(settings["NoNewPrivileges"], "yes")
        self.assertEqual(settings["WantedBy"], "multi-user.target")
        # What the unit points to is in the package (its folder systemd makes).
        entries = self.entries()
        for word in " ".join(settings[k] for k in ("ExecStartPre", "ExecStart", "Documentation")).split():
            path = word[len("file:"):] if word.startswith("file:") else word
            if path.startswith("/") and path != "/var/lib/tarnwicke":
                self.assertIn(path, entries, word)
            elif word.startswith("man:"):
                name, section = word[4:].rstrip(")").split("(")
                self.assertIn("/usr/share/man/man%s/%s.%s.gz" % (section, name, section), entries, word)

    def run_script(self, script, *args):
        """Runs a maintainer script with stand-ins for the tools it calls;
        returns the calls, one "tool args" line each."""
        bin_dir = tempfile.mkdtemp(dir=self.tmp)
        log = os.path.join(bin_dir, "calls")
        for tool in ("adduser", "deluser", "delgroup", "deb-systemd-helper", "deb-systemd-invoke",
                     "systemctl", "rm", "chown"):
            with open(os.path.join(bin_dir, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (tool, log))
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        # getent: the user exists after installation, not before.
        with open(os.path.join(bin_dir, "getent"), "w") as f:
            f.write('#!/bin/sh\n[ "%s" != configure ]\n' % args[0])
        os.chmod(os.path.join(bin_dir, "getent"), 0o755)
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        subprocess.run(["sh", "-e", os.path.join(self.root, "DEBIAN", script), *args], check=True, env=env)
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return f.read().splitlines()

    def test_maintainer_scripts(self):
        cases = [
            # script, arguments, calls that must be made, tools that must not be called
            ("postinst", ["configure", ""],
             ["adduser --system --group --quiet --home /var/lib/tarnwicke --no-create-home "
              "--gecos Tarnwicke customer management system tarnwicke",
              "deb-systemd-helper enable tarnwicke.service"], ["rm", "deluser"]),
            ("postinst", ["configure", "2013.0"], ["deb-systemd-helper unmask tarnwicke.service"], ["rm", "deluser"]),
            ("prerm", ["remove"], [], ["rm", "deluser", "adduser"]),
            ("postrm", ["remove"], ["deb-systemd-helper mask tarnwicke.service"], ["rm", "deluser", "delgroup"]),
            ("postrm", ["purge"],
             ["deb-systemd-helper purge tarnwicke.service", "rm -rf /var/lib/tarnwicke",
              "deluser --system --quiet tarnwicke"], ["adduser"]),
        ]
        for script, args, wanted, forbidden in cases:
            with self.subTest(script=script, args=args):
                calls = self.run_script(script, *args)
                for call in wanted:
                    self.assertIn(call, calls)
                for tool in forbidden:
                    self.assertFalse([c for c in calls if c.split()[0] == tool], calls)

    def test_web_files_are_copied_without_overwriting(self):
        folder = os.path.join(self.tmp, "service-folder")
        copy = os.path.join(self.root, "usr/libexec/tarnwicke/copy-web-files")
        web = os.path.join(self.root, "usr/share/tarnwicke/web")
        run(copy, web, folder)
        self.assertTrue(os.path.isfile(os.path.join(folder, "login.htm")))
        self.assertTrue(os.path.isfile(os.path.join(folder, "help/index.htm")))
        with open(os.path.join(folder, "style.css"), "w") as f:
            f.write("/* the user's own */")
        os.remove(os.path.join(folder, "help/index.htm"))
        run(copy, web, folder)
        with open(os.path.join(folder, "style.css")) as f:
            self.assertEqual(f.read(), "/* the user's own */")
        self.assertTrue(os.path.isfile(os.path.join(folder, "help/index.htm")))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_errors(self):
        result = subprocess.run(["lintian", "--no-cfg", self.deb], capture_output=True, text=True)
        errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], result.stdout)

    def test_packaged_program_serves_as_the_unit_starts_it(self):
        folder = os.path.join(self.tmp, "var-lib-tarnwicke")
        run(os.path.join(self.root, "usr/libexec/tarnwicke/copy-web-files"),
            os.path.join(self.root, "usr/share/tarnwicke/web"), folder)
        port = free_port()
        program = subprocess.Popen(
            [os.path.join(self.root, "usr/bin/tarnwicke"), "--folder", folder, "--console", "--no-browser",
             "--port", str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            page = None
            deadline = time.monotonic() + 30
            while page is None and time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/?page=login" % port, timeout=5) as reply:
                        page = reply.read().decode("utf-8")
                except OSError:
                    time.sleep(0.2)
            self.assertIsNotNone(page, "the packaged program did not answer")
            self.assertIn("page value=checkLogin", page)
            program.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(timeout=60), 0)
            self.assertTrue(os.path.isfile(os.path.join(folder, "Tarnwicke.zrt")))
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            program.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
