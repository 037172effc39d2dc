"""The Debian package: built with CPack from the build tree, checked by lintian and for Debian's
hardening, installed with dpkg, both programs run from /usr/bin, its units verified where it put
them, removed and purged again with what each leaves checked; and a package of another name for
a second service, built from a build tree of its own.

Each installing test installs into a throwaway copy of this machine's root (hostile.OverlayRoot,
entered with chroot), so the machine itself is left as it was. That needs root, and a machine
with no certpull package, /usr/bin/certpull, /etc/certpull or /var/lib/certpull of its own,
which the copy would hold too.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BUILD_DIR, USAGE, build_package, cmake_cache, runner_version
from hostile import OverlayRoot

PACKAGE = "certpull"
INSTALLED_BIN = "/usr/bin/certpull"
INSTALLED_RUNNER = "/usr/bin/certpull-run"
GENERATOR = (cmake_cache("CERTPULL_SYSTEMD_GENERATOR_DIR") or "/usr/lib/systemd/system-generators") \
    + "/certpull-generator"
SANITIZED = bool(cmake_cache("CERTPULL_SANITIZE"))
MAN_PAGE = "usr/share/man/man1/certpull.1.gz"
RUNNER_MAN_PAGE = "usr/share/man/man1/certpull-run.1.gz"
DOC_DIR = "usr/share/doc/certpull/"
EXAMPLES = ("README.md", "certpull.cron", "haproxy.cfg")
UNIT_DIR = (cmake_cache("CERTPULL_SYSTEMD_UNIT_DIR") or "/usr/lib/systemd/system").lstrip("/") + "/"
UNITS = ("certpull@.service", "certpull@.timer", "certpull.service", "certpull.timer")
CONFFILE = "/etc/certpull/instance.conf.example"
STATE_DIR = "/var/lib/certpull"
# The build's own minimum of libcurl, which libcurl's symbols do not give.
CURL_DEPENDS = "libcurl4 (>= 7.88)"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(*args, cwd=None, env=None, timeout=300):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def control_field(deb, name):
    """A field of the package's control file, "" when it has none."""
    shown = run("dpkg-deb", "-f", deb, name)
    if shown.returncode != 0:
        raise AssertionError(shown.stderr)
    return shown.stdout.strip()


def lintian_findings(test, deb):
    """lintian's tags at warning and above (none, asserted) and at info and above."""
    checked = run("lintian", "--display-level", ">=warning", deb)
    test.assertEqual((checked.returncode, checked.stdout), (0, ""), checked.stderr)
    return run("lintian", "--display-level", ">=info", deb).stdout


def known_to_dpkg(package, *chroot):
    """True when dpkg (in the root chroot names, if any) holds the package in any state but
    "not installed"."""
    query = run(*chroot, "dpkg-query", "-W", "-f=${Status}", package)
    return query.returncode == 0 and not query.stdout.endswith(" not-installed")


def skip_reason():
    if not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        return f"no CPack configuration in {BUILD_DIR} (CERTPULL_BIN not set?)"
    for tool in ("dpkg", "dpkg-deb", "dpkg-query"):
        if shutil.which(tool) is None:
            return f"{tool} is not available"
    if os.geteuid() != 0:
        return "the throwaway root to install into needs root"
    if known_to_dpkg(PACKAGE):
        return "a certpull package is installed here, so in the throwaway root too"
    for path in (INSTALLED_BIN, INSTALLED_RUNNER, os.path.dirname(CONFFILE), STATE_DIR):
        if os.path.lexists(path):
            return f"{path} exists here outside any package, so in the throwaway root too"
    return None


class PackageTestCase(unittest.TestCase):
    """The package of the suites' build tree, built once per class, and unpacked."""

    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.out = tempfile.TemporaryDirectory(prefix="certpull-deb-")
        cls.addClassCleanup(cls.out.cleanup)
        cls.deb = build_package(cls.out.name)
        # The package's files, unpacked for the checks that need no installing.
        cls.root = os.path.join(cls.out.name, "root")
        unpacked = run("dpkg-deb", "-x", cls.deb, cls.root)
        if unpacked.returncode != 0:
            raise AssertionError(unpacked.stderr)

    def field(self, name):
        return control_field(self.deb, name)

    def throwaway_root(self):
        """A copy of this machine's root for the test, thrown away after it: a command
        prefixed with self.chroot runs there, and at() is a path there as seen from here."""
        work = tempfile.mkdtemp(prefix="certpull-package-root-")
        self.addCleanup(os.rmdir, work)
        self.system = OverlayRoot(work, SOURCE)
        self.addCleanup(self.system.unmount)
        self.chroot = ("chroot", self.system.path)

    def at(self, path):
        return self.system.inside(path)

    def install(self, deb):
        """dpkg -i of deb in the throwaway root."""
        inside = f"/var/tmp/{os.path.basename(deb)}"
        shutil.copy(deb, self.at(inside))
        install = run(*self.chroot, "dpkg", "-i", inside)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)


class DebianPackage(PackageTestCase):
    def test_holds_the_executables_units_docs_and_example_configuration_only(self):
        listing = run("dpkg-deb", "-c", self.deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = {}
        for line in listing.stdout.splitlines():
            mode, path = line.split()[0], line.split()[-1]
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        for program in (INSTALLED_BIN.lstrip("/"), INSTALLED_RUNNER.lstrip("/"),
                        GENERATOR.lstrip("/")):
            self.assertRegex(files.pop(program, ""), r"^-rwxr-xr-x$", program)
        expected = [MAN_PAGE, RUNNER_MAN_PAGE, CONFFILE.lstrip("/"), f"{DOC_DIR}changelog.gz",
                    f"{DOC_DIR}copyright"]
        expected += [f"{DOC_DIR}examples/{name}" for name in EXAMPLES]
        expected += [UNIT_DIR + unit for unit in UNITS]
        # Nothing else: no test build, no development tool, no test.
        self.assertEqual(sorted(files), sorted(expected))
        # Where the host's systemd keeps its own, spelt as dpkg knows them: a directory
        # spelt otherwise would be the package's alone, and dpkg would try to remove it.
        for own in (f"/{UNIT_DIR}systemd-journald.service",
                    os.path.join(os.path.dirname(GENERATOR), "systemd-fstab-generator")):
            with self.subTest(own=own):
                self.assertEqual(run("dpkg-query", "-S", own).stdout.split(":")[0], "systemd")
        self.assertTrue(all(mode == "-rw-r--r--" for mode in files.values()), files)

    def test_the_package_build_stops_without_dpkg_shlibdeps(self):
        """A build configured where dpkg-shlibdeps was missing: CPack alone would leave the
        Depends out and say nothing."""
        with tempfile.TemporaryDirectory(prefix="certpull-nodeps-") as out:
            built = run("cpack", "-G", "DEB", "-B", out, "-D",
                        "CPACK_CERTPULL_DPKG_SHLIBDEPS=DPKG_SHLIBDEPS_EXECUTABLE-NOTFOUND",
                        cwd=BUILD_DIR)
            self.assertNotEqual(built.returncode, 0, built.stdout)
            self.assertIn("dpkg-shlibdeps not found: the package would depend on none of the "
                          "libraries", re.sub(r"\s+", " ", built.stdout + built.stderr))
            self.assertEqual([name for name in os.listdir(out) if name.endswith(".deb")], [])

    def test_lintian_reports_nothing_above_info(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        infos = lintian_findings(self, self.deb)
        # It did look: the informational tags it has for this build come out when asked.
        self.assertRegex(infos, r"(?m)^I: certpull: ")
        # Its hardening tags (hardening-no-bindnow, hardening-no-fortify-functions, ...) are
        # informational, so they are looked for by name. A sanitizer build leaves fortify out
        # on purpose: its checks would bypass the sanitizers'.
        allowed = "(?!no-fortify-functions)" if SANITIZED else ""
        self.assertNotRegex(infos, rf"(?m)^\w: certpull: hardening-{allowed}")

    def test_executables_are_hardened(self):
        if shutil.which("readelf") is None:
            self.skipTest("readelf (binutils) is not installed")
        for program in (INSTALLED_BIN, INSTALLED_RUNNER, GENERATOR):
            with self.subTest(program=program):
                path = self.root + program
                dynamic = run("readelf", "--dynamic", "--wide", path).stdout
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
                segments = run("readelf", "--program-headers", "--wide", path).stdout
                self.assertRegex(segments, r"(?m)^\s+GNU_RELRO ")
                self.assertRegex(run("readelf", "--file-header", path).stdout,
                                 r"Type:\s+DYN \(Position-Independent")
                imported = set(re.findall(r" UND (\w+)",
                                          run("readelf", "--dyn-syms", "--wide", path).stdout))
                self.assertIn("__stack_chk_fail", imported)
                if not SANITIZED:
                    fortified = {name for name in imported if re.fullmatch(r"__\w+_chk", name)}
                    self.assertTrue(fortified - {"__stack_chk_fail"}, sorted(imported))

    def test_conffiles(self):
        listed = run("dpkg-deb", "-I", self.deb, "conffiles")
        self.assertEqual(listed.stdout.split(), [CONFFILE])

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), cmake_cache("CMAKE_PROJECT_VERSION"))
        self.assertEqual(self.field("Section"), "admin")
        self.assertTrue(self.field("Maintainer"))
        self.assertIn(f"this build asks\n {cmake_cache('CERTPULL_SERVICE_HOST')}.",
                      self.field("Description"))
        # Only a package of another name stands in for certpull.
        for name in ("Conflicts", "Replaces", "Provides"):
            self.assertEqual(self.field(name), "", name)
        depends = [entry.strip() for entry in self.field("Depends").split(",")]
        names = [re.match(r"[^\s(|]+", entry).group() for entry in depends]
        self.assertEqual(sorted(names), sorted(set(names)), depends)
        self.assertIn(CURL_DEPENDS, depends)
        self.assertIn("libssl3", names)
        # Certificates are read in process; no openssl program is needed.
        self.assertNotIn("openssl", names)

    def test_licence(self):
        with open(f"{self.root}/{DOC_DIR}copyright", encoding="utf-8") as shipped:
            paragraphs = shipped.read().split("\n\n")
        files = next(p for p in paragraphs if p.startswith("Files: *\n"))
        self.assertIn("\nLicense: Apache-2.0", files)
        licence = next(p for p in paragraphs if p.startswith("License: Apache-2.0\n"))
        self.assertIn('"/usr/share/common-licenses/Apache-2.0"', licence)
        debian_text = "/usr/share/common-licenses/Apache-2.0"
        if os.path.exists(debian_text):
            with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as ours, \
                    open(debian_text, encoding="utf-8") as debians:
                self.assertEqual(ours.read(), debians.read())

    def test_installed_package_runs_and_has_its_man_page(self):
        self.throwaway_root()
        self.install(self.deb)
        self.addCleanup(self.remove_package)

        help_run = run(*self.chroot, INSTALLED_BIN, "-h")
        self.assertEqual((help_run.returncode, help_run.stdout), (0, ""))
        self.assertEqual(help_run.stderr, f"Usage of {INSTALLED_BIN}:\n{USAGE}")
        # The renewal itself runs too; the first check stops it before any request.
        bare = run(*self.chroot, INSTALLED_BIN)
        self.assertEqual((bare.returncode, bare.stdout, bare.stderr), (0, " 域名不能为空\n", ""))
        self.check_installed_units_and_runner()

        if shutil.which("man") is None or not known_to_dpkg("man-db"):
            self.skipTest("man-db is not installed")
        for name, page, text in ((PACKAGE, MAN_PAGE, "执行成功"),
                                 ("certpull-run", RUNNER_MAN_PAGE, "not served")):
            with self.subTest(page=name):
                page = "/" + page
                if not os.path.exists(self.at(page)):
                    self.skipTest(f"dpkg left out {page} (path-exclude in /etc/dpkg/dpkg.cfg.d?)")
                found = run(*self.chroot, "man", "-w", name)
                self.assertEqual((found.returncode, found.stdout.strip()), (0, page), found.stderr)
                shown = run(*self.chroot, "man", "-P", "cat", name,
                            env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                for heading in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES"):
                    self.assertRegex(shown.stdout, rf"(?m)^{heading}$")
                # The texts are UTF-8; man must read them as such, not as Latin-1.
                self.assertIn(text, shown.stdout)

    def check_installed_units_and_runner(self):
        registered = run(*self.chroot, "dpkg-query", "-W", "-f=${Conffiles}", PACKAGE)
        self.assertRegex(registered.stdout, rf"(?m)^ {CONFFILE} [0-9a-f]{{32}}$")
        for unit in UNITS:
            with self.subTest(unit=unit):
                with open(self.at("/" + UNIT_DIR + unit)) as installed, \
                        open(os.path.join(SOURCE, "contrib", unit)) as source:
                    self.assertEqual(installed.read(), source.read())
                # Installed, not enabled: the timer waits for "enable", the service is only
                # ever started by it.
                state = run(*self.chroot, "systemctl", "is-enabled",
                            unit.replace("@", "@www.example.org"))
                expected = "disabled" if unit.endswith(".timer") else "static"
                self.assertEqual(state.stdout.strip(), expected, state.stderr)
        if shutil.which("systemd-analyze"):
            instances = [unit.replace("@", "@www.example.org") for unit in UNITS]
            verify = run(*self.chroot, "systemd-analyze", "verify", *instances)
            self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, "", ""))
        # The installed runner reads the installed example; --list asks nothing of the service
        # this build names.
        version = run(*self.chroot, INSTALLED_RUNNER, "--version")
        self.assertEqual((version.returncode, version.stdout),
                         (0, runner_version(cmake_cache("CMAKE_PROJECT_VERSION"),
                                            cmake_cache("CERTPULL_SERVICE_HOST"))))
        state = "/var/tmp/certpull-list-state"
        os.mkdir(self.at(state))
        listed = run(*self.chroot, INSTALLED_RUNNER, "--state-dir", state, "--list", CONFFILE)
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        self.assertRegex(listed.stdout, r"^instance\.conf\.example: www\.example\.org, .*"
                                        r"site\.pem: no such file or directory.*\n$")

    def test_remove_keeps_everything_and_purge_only_what_certpull_run_alone_made(self):
        self.throwaway_root()
        self.install(self.deb)
        # What an operator and the units leave: an instance whose files an earlier run put in
        # the directory its unit made, another instance's directory with nothing in it, and
        # the operator's own files there that only look like certpull's: a .json that mentions
        # "last_run", names like a temporary file's but not of its length or letters, an empty
        # directory of no instance.
        site = f"{STATE_DIR}/www.example.org"
        os.makedirs(self.at(site), 0o755)
        os.mkdir(self.at(f"{STATE_DIR}/other.example.org"))
        os.mkdir(self.at(f"{STATE_DIR}/operators"))
        kept = {f"{site}/site.key": "key\n", f"{site}/site.pem": "certificate\n",
                f"{STATE_DIR}/chain.json": "chain\n",
                f"{STATE_DIR}/notes.json": '{"last_run": "a note", "result": "mine"}\n',
                f"{STATE_DIR}/list.json": '[\n  "last_run": 1,\n  "result": "x"\n]\n',
                f"{STATE_DIR}/.certpull-short.tmp": "mine\n",
                f"{STATE_DIR}/.certpull-0123456789AB.tmp": "mine\n",
                f"{STATE_DIR}/.certpull-0123456789abc.tmp": "mine\n",
                "/etc/certpull/www.example.org.conf":
                    f"domain=www.example.org\nkey={site}/site.key\npem={site}/site.pem\n",
                "/etc/certpull/other.example.org.conf":
                    "domain=other.example.org\nkey=/nowhere/k\npem=/nowhere/p\n"}
        for path, text in kept.items():
            with open(self.at(path), "w", encoding="utf-8") as made:
                made.write(text)
        # A real run writes the state; the service this build names is not there, so it fails.
        renewal = run(*self.chroot, INSTALLED_RUNNER, "www.example.org", timeout=120)
        self.assertEqual(renewal.returncode, 1, renewal.stdout + renewal.stderr)
        state = f"{STATE_DIR}/www.example.org.json"
        self.assertTrue(os.path.isfile(self.at(state)))
        # Made after the run, which would have cleared them.
        leftovers = [f"{STATE_DIR}/.certpull-0123456789ab.tmp", f"{site}/.certpull-zyxwvu987654.tmp"]
        for leftover in leftovers:
            open(self.at(leftover), "w").close()
        made = [CONFFILE, state, *leftovers, f"{STATE_DIR}/other.example.org"]

        removal = run(*self.chroot, "dpkg", "-r", PACKAGE)
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertEqual([p for p in [*kept, *made] if not os.path.lexists(self.at(p))], [])

        purge = run(*self.chroot, "dpkg", "--purge", PACKAGE)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(known_to_dpkg(PACKAGE, *self.chroot))
        self.assertEqual([p for p in made if os.path.lexists(self.at(p))], [])
        for path, text in kept.items():
            with self.subTest(kept=path), open(self.at(path), encoding="utf-8") as left:
                self.assertEqual(left.read(), text)
        self.assertEqual(sorted(os.listdir(self.at(STATE_DIR))),
                         sorted(os.path.basename(p) for p in kept if os.path.dirname(p) == STATE_DIR)
                         + ["operators", "www.example.org"])

    def remove_package(self):
        # An operator's edit of the conffile survives removal; only purge takes it away.
        edited = os.path.exists(self.at(CONFFILE))
        if edited:
            with open(self.at(CONFFILE), "a") as conf:
                conf.write("# edited\n")
        removal = run(*self.chroot, "dpkg", "-r", PACKAGE)
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertFalse(os.path.lexists(self.at(INSTALLED_BIN)))
        self.assertFalse(os.path.lexists(self.at(INSTALLED_RUNNER)))
        if edited:
            with open(self.at(CONFFILE)) as conf:
                self.assertTrue(conf.read().endswith("# edited\n"))
        purge = run(*self.chroot, "dpkg", "--purge", PACKAGE)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(known_to_dpkg(PACKAGE, *self.chroot))
        self.assertFalse(os.path.lexists(self.at(os.path.dirname(CONFFILE))))


class SecondService(PackageTestCase):
    """A build tree of its own, so the whole build once more; a ctest entry of its own."""

    def test_package_of_another_name_for_a_second_service(self):
        host, name = "staging-certs.example.com", "certpull-staging"
        version = cmake_cache("CMAKE_PROJECT_VERSION")
        with tempfile.TemporaryDirectory(prefix="certpull-staging-") as work:
            deb = self.build_second_service(work, name, host)
            arch = run("dpkg", "--print-architecture").stdout.strip()
            self.assertEqual(os.path.basename(deb), f"{name}_{version}_{arch}.deb")
            fields = {field: control_field(deb, field)
                      for field in ("Package", "Conflicts", "Replaces", "Provides")}
            self.assertEqual(fields, {"Package": name, "Conflicts": PACKAGE, "Replaces": PACKAGE,
                                      "Provides": f"{PACKAGE} (= {version})"})
            self.assertIn(f"this build asks\n {host}.", control_field(deb, "Description"))
            docs = [line.split()[-1] for line in run("dpkg-deb", "-c", deb).stdout.splitlines()
                    if "/usr/share/doc/" in line and not line.startswith("d")]
            self.assertTrue(docs)
            self.assertEqual([d for d in docs if not d.startswith(f"./usr/share/doc/{name}/")], [])
            if shutil.which("lintian"):
                self.assertNotRegex(lintian_findings(self, deb), r"(?m)^\w: \S+: hardening-")

            # Installed over certpull, it takes its place, its files and its conffile in one step.
            self.throwaway_root()
            for package in (self.deb, deb):
                self.install(package)
            status = run(*self.chroot, "dpkg-query", "-W", "-f=${Status}", PACKAGE).stdout
            self.assertFalse(status.endswith(" installed"), status)
            for path in (INSTALLED_BIN, INSTALLED_RUNNER, CONFFILE):
                owner = run(*self.chroot, "dpkg-query", "-S", path)
                self.assertEqual(owner.stdout, f"{name}: {path}\n", owner.stderr)
            self.assertEqual(run(*self.chroot, INSTALLED_RUNNER, "--version").stdout,
                             runner_version(version, host))

    def build_second_service(self, work, name, host):
        """The .deb of a build tree configured with its own package name and service host."""
        return build_tree_package(self, SOURCE, os.path.join(work, "build"),
                                  f"-DCERTPULL_PACKAGE_NAME={name}", f"-DCERTPULL_SERVICE_HOST={host}")


class Reproducible(unittest.TestCase):
    """Two clones of the commit in directories of different names, each built and packaged,
    the second seconds after the first: the two .debs are the same bytes. The committed
    tree is what is built, not the changes in the working tree."""

    def test_two_builds_of_one_commit_give_the_same_package(self):
        git = shutil.which("git")
        if git is None or run(git, "-C", SOURCE, "rev-parse", "HEAD").returncode != 0:
            self.skipTest(f"no git checkout of {SOURCE} to clone")
        with tempfile.TemporaryDirectory(prefix="certpull-reproducible-") as work:
            debs = []
            for place in ("a", "somewhere/else"):
                if debs:
                    time.sleep(2)  # every time the build could take differs
                source = os.path.join(work, place, "certpull")
                cloned = run(git, "clone", "--quiet", SOURCE, source)
                self.assertEqual(cloned.returncode, 0, cloned.stderr)
                debs.append(build_tree_package(self, source, os.path.join(work, place, "build")))
            with open(debs[0], "rb") as first, open(debs[1], "rb") as second:
                same = first.read() == second.read()
            if not same:
                listings = [run("dpkg-deb", "-c", deb).stdout for deb in debs]
                self.assertEqual(listings[0], listings[1])
            self.assertTrue(same, "the two packages differ in a member's content: diffoscope "
                            + " ".join(debs) + " shows where")


def build_tree_package(test, source, build_dir, *options):
    """The .deb of source configured in build_dir with options, without the tests."""
    cmake = cmake_cache("CMAKE_COMMAND") or "cmake"
    configure = run(cmake, "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DBUILD_TESTING=OFF", f"-DCMAKE_CXX_COMPILER={cmake_cache('CMAKE_CXX_COMPILER')}",
                    *options)
    test.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
    # Only the programs; cpack makes the man pages and the changelog itself.
    compiled = run(cmake, "--build", build_dir, "--target", "certpull", "certpull-run", "-j2",
                   timeout=1200)
    test.assertEqual(compiled.returncode, 0, compiled.stdout[-4000:] + compiled.stderr)
    return build_package(os.path.join(os.path.dirname(build_dir), "out"), build_dir)


if __name__ == "__main__":
    unittest.main()
