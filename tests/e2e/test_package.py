"""The Debian package: built with CPack from the build tree, checked by lintian, installed with
dpkg, both programs run from /usr/bin, its units verified where it put them, and purged again.

Installing touches the real system, so this runs only as root, and only when no certpull
package, /usr/bin/certpull or /etc/certpull is there already; the package is purged afterwards.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import USAGE, build_package

BUILD_DIR = os.path.dirname(os.path.abspath(os.environ.get("CERTPULL_BIN", "")))
PACKAGE = "certpull"
INSTALLED_BIN = "/usr/bin/certpull"
INSTALLED_RUNNER = "/usr/bin/certpull-run"
MAN_PAGE = "usr/share/man/man1/certpull.1.gz"
RUNNER_MAN_PAGE = "usr/share/man/man1/certpull-run.1.gz"
DOC_DIR = "usr/share/doc/certpull/"
EXAMPLES = ("README.md", "certpull.cron", "haproxy.cfg")
UNIT_DIR = "usr/lib/systemd/system/"
UNITS = ("certpull@.service", "certpull@.timer", "certpull.service", "certpull.timer")
CONFFILE = "/etc/certpull/instance.conf.example"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*args, cwd=None, env=None):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def cmake_cache(name):
    """A value from the build tree's CMakeCache.txt, or None."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep and key.split(":", 1)[0] == name:
                    return value
    except OSError:
        pass
    return None


def known_to_dpkg(package):
    """True when dpkg holds the package in any state but "not installed"."""
    query = run("dpkg-query", "-W", "-f=${Status}", package)
    return query.returncode == 0 and not query.stdout.endswith(" not-installed")


def skip_reason():
    if not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        return f"no CPack configuration in {BUILD_DIR} (CERTPULL_BIN not set?)"
    for tool in ("dpkg", "dpkg-deb", "dpkg-query"):
        if shutil.which(tool) is None:
            return f"{tool} is not available"
    if os.geteuid() != 0:
        return "installing a package needs root"
    if known_to_dpkg(PACKAGE):
        return "a certpull package is installed already; not touching it"
    for path in (INSTALLED_BIN, INSTALLED_RUNNER, os.path.dirname(CONFFILE)):
        if os.path.lexists(path):
            return f"{path} exists outside any package; not touching it"
    return None


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.out = tempfile.TemporaryDirectory(prefix="certpull-deb-")
        cls.addClassCleanup(cls.out.cleanup)
        cls.deb = build_package(cls.out.name)

    def field(self, name):
        shown = run("dpkg-deb", "-f", self.deb, name)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return shown.stdout.strip()

    def test_holds_the_executables_units_docs_and_example_configuration_only(self):
        listing = run("dpkg-deb", "-c", self.deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, path = line.split()[0], line.split()[-1]
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        for program in (INSTALLED_BIN.lstrip("/"), INSTALLED_RUNNER.lstrip("/")):
            self.assertRegex(files.pop(program, ""), r"^-rwxr-xr-x$", program)
        expected = [MAN_PAGE, RUNNER_MAN_PAGE, CONFFILE.lstrip("/"), f"{DOC_DIR}changelog.gz",
                    f"{DOC_DIR}copyright"]
        expected += [f"{DOC_DIR}examples/{name}" for name in EXAMPLES]
        expected += [UNIT_DIR + unit for unit in UNITS]
        # Nothing else: no test build, no development tool, no test.
        self.assertEqual(sorted(files), sorted(expected))
        self.assertTrue(all(mode == "-rw-r--r--" for mode in files.values()), files)

    def test_lintian_reports_nothing_above_info(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        checked = run("lintian", "--display-level", ">=warning", self.deb)
        self.assertEqual((checked.returncode, checked.stdout), (0, ""), checked.stderr)
        # It did look: the informational tags it has for this build come out when asked.
        infos = run("lintian", "--display-level", ">=info", self.deb)
        self.assertRegex(infos.stdout, r"(?m)^I: certpull: ")

    def test_conffiles(self):
        listed = run("dpkg-deb", "-I", self.deb, "conffiles")
        self.assertEqual(listed.stdout.split(), [CONFFILE])

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), cmake_cache("CMAKE_PROJECT_VERSION"))
        self.assertEqual(self.field("Section"), "admin")
        self.assertTrue(self.field("Maintainer"))
        depends = self.field("Depends")
        for library in ("libcurl4", "libssl3"):
            with self.subTest(library=library):
                self.assertRegex(depends, rf"(^|, ){library}( \(|,|$)")
        # Certificates are read in process; no openssl program is needed.
        self.assertNotRegex(depends, r"(^|, )openssl( \(|,|$)")

    def test_installed_package_runs_and_has_its_man_page(self):
        self.addCleanup(self.remove_package)
        install = run("dpkg", "-i", self.deb)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

        help_run = run(INSTALLED_BIN, "-h")
        self.assertEqual((help_run.returncode, help_run.stdout), (0, ""))
        self.assertEqual(help_run.stderr, f"Usage of {INSTALLED_BIN}:\n{USAGE}")
        # The renewal itself runs too; the first check stops it before any request.
        bare = run(INSTALLED_BIN)
        self.assertEqual((bare.returncode, bare.stdout, bare.stderr), (0, " 域名不能为空\n", ""))
        self.check_installed_units_and_runner()

        if shutil.which("man") is None or not known_to_dpkg("man-db"):
            self.skipTest("man-db is not installed")
        for name, page, text in ((PACKAGE, MAN_PAGE, "执行成功"),
                                 ("certpull-run", RUNNER_MAN_PAGE, "not served")):
            with self.subTest(page=name):
                page = "/" + page
                if not os.path.exists(page):
                    self.skipTest(f"dpkg left out {page} (path-exclude in /etc/dpkg/dpkg.cfg.d?)")
                found = run("man", "-w", name)
                self.assertEqual((found.returncode, found.stdout.strip()), (0, page), found.stderr)
                shown = run("man", "-P", "cat", name, env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                for heading in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES"):
                    self.assertRegex(shown.stdout, rf"(?m)^{heading}$")
                # The texts are UTF-8; man must read them as such, not as Latin-1.
                self.assertIn(text, shown.stdout)

    def check_installed_units_and_runner(self):
        registered = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE)
        self.assertRegex(registered.stdout, rf"(?m)^ {CONFFILE} [0-9a-f]{{32}}$")
        for unit in UNITS:
            with self.subTest(unit=unit):
                with open("/" + UNIT_DIR + unit) as installed, \
                        open(os.path.join(SOURCE, "contrib", unit)) as source:
                    self.assertEqual(installed.read(), source.read())
                # Installed, not enabled: the timer waits for "enable", the service is only
                # ever started by it.
                state = run("systemctl", "is-enabled", unit.replace("@", "@www.example.org"))
                expected = "disabled" if unit.endswith(".timer") else "static"
                self.assertEqual(state.stdout.strip(), expected, state.stderr)
        if shutil.which("systemd-analyze"):
            instances = [unit.replace("@", "@www.example.org") for unit in UNITS]
            verify = run("systemd-analyze", "verify", *instances)
            self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, "", ""))
        # The installed runner reads the installed example; --list asks nothing of the service
        # this build names.
        version = run(INSTALLED_RUNNER, "--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout, r"^certpull-run \d+\.\d+\.\d+\n")
        with tempfile.TemporaryDirectory() as state:
            listed = run(INSTALLED_RUNNER, "--state-dir", state, "--list", CONFFILE)
            self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
            self.assertRegex(listed.stdout, r"^instance\.conf\.example: www\.example\.org, .*"
                                            r"site\.pem: no such file or directory.*\n$")

    def remove_package(self):
        # An operator's edit of the conffile survives removal; only purge takes it away.
        edited = os.path.exists(CONFFILE)
        if edited:
            with open(CONFFILE, "a") as conf:
                conf.write("# edited\n")
        removal = run("dpkg", "-r", PACKAGE)
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertFalse(os.path.lexists(INSTALLED_BIN))
        self.assertFalse(os.path.lexists(INSTALLED_RUNNER))
        if edited:
            with open(CONFFILE) as conf:
                self.assertTrue(conf.read().endswith("# edited\n"))
        purge = run("dpkg", "--purge", PACKAGE)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(known_to_dpkg(PACKAGE))
        self.assertFalse(os.path.lexists(os.path.dirname(CONFFILE)))


if __name__ == "__main__":
    unittest.main()
