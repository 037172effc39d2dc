"""The systemd units and the cron line as they run certpull-run, with real parts: the built
runner against the stand-in certificate service, systemd-analyze checking the units where the
package puts them, Debian's node exporter reading the metrics, and the built generator over an
/etc/certpull of the test's own in a mount namespace.
"""
import collections
import os
import re
import shlex
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import (REFUSED, RELOAD, REQUEST, RUN_BIN, SERVICE_HOST, RunnerTestCase,
                     ThrowawayUser, free_port, stop_process, write)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONTRIB = os.path.join(ROOT, "contrib")
INSTALLED = "/usr/bin/certpull-run"
# The template's instance, and the units run for it (the template's) and for all.
INSTANCE = "www.example.org"
UNITS = ("certpull@.service", "certpull@.timer", "certpull.service", "certpull.timer")
DOMAIN = "e2e.certpull.test"
# The starts of a refusal for a domain it does not serve and of a service it cannot reach.
NOT_SERVED = REFUSED + "domain not served: "
UNREACHABLE = f'{REQUEST}Get "https://{SERVICE_HOST}/'
# A reload command that fails: one argument with " && ", quotes, $ and * that no shell may
# touch, so its output shows the words as written.
FAILING_CMD = "/bin/echo $HOME 'a' * && /bin/false"
FAILING_OUTPUT = "$HOME 'a' *\n"
NODE_EXPORTER = shutil.which("prometheus-node-exporter")
GENERATOR_BIN = os.environ.get("CERTPULL_GENERATOR_BIN", "")
GENERATOR = "/usr/lib/systemd/system-generators/certpull-generator"


def same_run(output):
    """The output without what differs from run to run (curl's milliseconds to fail)."""
    return re.sub(r"after \d+ ms", "after N ms", output)


def exec_line(path, start):
    """The one line of a unit or cron file starting with start, less that start."""
    with open(os.path.join(CONTRIB, path)) as text:
        lines = [line.rstrip("\n")[len(start):] for line in text if line.startswith(start)]
    assert len(lines) == 1, (path, lines)
    return lines[0]


class Units(unittest.TestCase):
    def test_systemd_analyze_verify_passes_for_the_units(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        if not RUN_BIN:
            self.skipTest("needs CERTPULL_RUN_BIN")
        # A root of its own: the system's units, these units and the runner where the package
        # puts them, since verify checks that ExecStart's program exists.
        root = tempfile.mkdtemp(prefix="certpull-verify-")
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True)
        for unit in UNITS:
            shutil.copy(os.path.join(CONTRIB, unit), os.path.join(root, "usr/lib/systemd/system"))
        os.makedirs(os.path.join(root, os.path.dirname(INSTALLED).lstrip("/")))
        shutil.copy(RUN_BIN, os.path.join(root, INSTALLED.lstrip("/")))
        # Documentation=man:... is checked with man, so it must find the pages.
        man = os.path.join(root, "man")
        os.makedirs(os.path.join(man, "man1"))
        for page in ("certpull.1", "certpull-run.1"):
            shutil.copy(os.path.join(ROOT, "docs", page), os.path.join(man, "man1"))
        units = [unit.replace("@", f"@{INSTANCE}") for unit in UNITS]
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}", *units],
                                env=dict(os.environ, MANPATH=man), capture_output=True,
                                text=True, timeout=120)
        self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, "", ""))


class Outcome(RunnerTestCase):
    DOMAIN = DOMAIN
    STANDIN = (DOMAIN,)

    def test_the_units_and_the_cron_line_run_it_so(self):
        """The command lines of certpull@.service, certpull.service and certpull.cron
        themselves: exit status and lines for systemd (everything) and cron (failures only)."""
        commands = [
            ("template unit", exec_line("certpull@.service", "ExecStart=").replace("%i", INSTANCE),
             False),
            ("unit for all", exec_line("certpull.service", "ExecStart="), False),
            # After the time and the user.
            ("cron line", " ".join(exec_line("certpull.cron", "17 3 * * * ").split()[1:]), True),
        ]
        key, pem = self.target("ssl/site.key"), self.target("ssl/site.pem")
        at_request = f"{INSTANCE}: failed at the request: "
        rows = [
            # name, domain, cmd, exit status, the line's start and end
            ("renewed", DOMAIN, "true", 0, f"{INSTANCE}: renewed", ""),
            ("refused", "refused.certpull.test", "true", 1, at_request + NOT_SERVED,
             "refused.certpull.test"),
            # Quotes around the value are the config file's own and dropped.
            ("reload fails", DOMAIN, f'"{FAILING_CMD}"', 1,
             f'{INSTANCE}: failed at the reload commands: "/bin/false" exited 1: {FAILING_OUTPUT}',
             f"{RELOAD}exit status 1"),
            # Last, as it stops the service.
            ("unreachable", DOMAIN, "true", 1, at_request + UNREACHABLE, ""),
        ]
        for name, domain, cmd, status, start, end in rows:
            if name == "unreachable":
                self.service.stop()
            for command, line, cron in commands:
                with self.subTest(name, command=command):
                    # Each run starts from nothing installed and no state.
                    shutil.rmtree(os.path.dirname(key), ignore_errors=True)
                    shutil.rmtree(self.state_dir, ignore_errors=True)
                    self.config(INSTANCE, domain=domain, cmd=cmd, key=key, pem=pem)
                    # The installed command line, run on the test build with this test's
                    # configuration and state dirs.
                    words = line.split()
                    self.assertEqual(words[0], INSTALLED)
                    run = self.runner(*words[1:], timeout=600)
                    self.assertEqual(run.code, status, run.stdout + run.stderr)
                    self.assertEqual(run.stderr, "")
                    if cron and status == 0:
                        self.assertEqual(run.stdout, "")
                        continue
                    # One line for the one instance, certpull's own line in it whole.
                    self.assertTrue(run.stdout.startswith(start), run.stdout)
                    self.assertTrue(run.stdout.endswith(end + "\n"), run.stdout)
                    self.assertEqual(run.stdout.count("\n"), 1 + start.count("\n"), run.stdout)
                    self.assertEqual(os.path.exists(pem), status == 0 or name == "reload fails")


def parse_metrics(text):
    """{(name, labels text): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            match = re.fullmatch(r"([a-z_:]+)(\{[^}]*\})? (\S+)", line)
            if match:
                samples[(match[1], match[2] or "")] = float(match[3])
    return samples


def not_after(pem_path):
    """The first certificate's notAfter in seconds, read by Python rather than by openssl."""
    decoded = ssl._ssl._test_decode_cert(pem_path)
    return ssl.cert_time_to_seconds(decoded["notAfter"])


@unittest.skipUnless(NODE_EXPORTER, "prometheus-node-exporter is not installed")
class Metrics(RunnerTestCase):
    DOMAIN = DOMAIN
    STANDIN = (DOMAIN,)
    LABEL = f'{{certpull_instance="www",domain="{DOMAIN}"}}'

    def node_exporter(self, directory):
        """Debian's node exporter with only its textfile collector, as the packaged daemon's user
        when there is one, on a free loopback port."""
        command = [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                   f"--collector.textfile.directory={directory}"]
        if shutil.which("setpriv") and subprocess.run(["id", "prometheus"],
                                                      capture_output=True).returncode == 0:
            command = ["setpriv", "--reuid=prometheus", "--regid=prometheus", "--init-groups",
                       *command]
        for _ in range(3):
            port = free_port()
            proc = subprocess.Popen([*command, f"--web.listen-address=127.0.0.1:{port}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            url = f"http://127.0.0.1:{port}/metrics"
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    urllib.request.urlopen(url, timeout=5).close()
                    self.addCleanup(stop_process, proc)
                    return url
                except OSError:
                    time.sleep(0.1)
            stop_process(proc)
        raise AssertionError("the node exporter did not start")

    def scrape(self, url):
        with urllib.request.urlopen(url, timeout=10) as reply:
            return parse_metrics(reply.read().decode())

    def test_node_exporter_reads_last_run_last_success_and_expiry(self):
        directory = os.path.join(self.work, "textfile")
        os.mkdir(directory)
        # Someone else's file in the same directory is left alone.
        with open(os.path.join(directory, "other.prom"), "w") as other:
            other.write("other_metric 1\n")
        os.chmod(os.path.join(directory, "other.prom"), 0o644)
        self.config("www", metrics_dir=directory)
        url = self.node_exporter(directory)

        started = int(time.time())
        self.assertEqual(self.runner("www").code, 0)
        first = self.scrape(url)
        self.assertEqual(first[("node_textfile_scrape_error", "")], 0)
        self.assertEqual(first[("other_metric", "")], 1)
        last_run = first[("certpull_last_run_timestamp_seconds", self.LABEL)]
        self.assertTrue(started <= last_run <= time.time(), (started, last_run))
        self.assertEqual(first[("certpull_last_success_timestamp_seconds", self.LABEL)], last_run)
        self.assertEqual(first[("certpull_last_run_success", self.LABEL)], 1)
        expiry = first[("certpull_certificate_expiry_timestamp_seconds", self.LABEL)]
        self.assertEqual(expiry, not_after(self.target("www.pem")))
        self.assertGreater(expiry, time.time() + 80 * 86400)  # the service's 90 days
        self.assertEqual(sorted(os.listdir(directory)), ["certpull-www.prom", "other.prom"])
        mode = os.stat(os.path.join(directory, "certpull-www.prom")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o644)

        # A failed run moves the last run on and keeps the last success and the expiry.
        time.sleep(1.1)
        self.service.stop()
        self.assertEqual(self.runner("www").code, 1)
        second = self.scrape(url)
        self.assertEqual(second[("node_textfile_scrape_error", "")], 0)
        self.assertGreater(second[("certpull_last_run_timestamp_seconds", self.LABEL)], last_run)
        self.assertEqual(second[("certpull_last_success_timestamp_seconds", self.LABEL)], last_run)
        self.assertEqual(second[("certpull_last_run_success", self.LABEL)], 0)
        self.assertEqual(second[("certpull_certificate_expiry_timestamp_seconds", self.LABEL)],
                         expiry)

    def test_first_run_failing_reports_never_succeeded(self):
        directory = os.path.join(self.work, "textfile")
        os.mkdir(directory)
        url = self.node_exporter(directory)
        self.config("www", domain="refused.certpull.test", metrics_dir=directory)
        self.assertEqual(self.runner("www").code, 1)
        samples = self.scrape(url)
        self.assertEqual(samples[("node_textfile_scrape_error", "")], 0)
        label = '{certpull_instance="www",domain="refused.certpull.test"}'
        self.assertEqual(samples[("certpull_last_success_timestamp_seconds", label)], 0)
        self.assertEqual(samples[("certpull_last_run_success", label)], 0)
        # No certificate was installed, so there is no expiry to report.
        self.assertNotIn(("certpull_certificate_expiry_timestamp_seconds", label), samples)

    def test_metrics_that_cannot_be_written_do_not_fail_the_renewal(self):
        # A file where the directory should be.
        blocked = os.path.join(self.work, "blocked")
        open(blocked, "w").close()
        self.config("www", metrics_dir=blocked)
        run = self.runner("www")
        self.assertEqual(run.code, 0, run.stdout)
        self.assertRegex(run.stdout, r"^www: renewed \(metrics: .*blocked.*\)\n$")
        self.assertTrue(os.path.exists(self.target("www.pem")))


# Swaps two names of the working directory back and forth with renameat2's RENAME_EXCHANGE, as
# fast as it can, for at most its argument's seconds.
FLIPPER = """
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for _ in range(1000):
        libc.renameat2(-100, b"m", -100, b"l", 2)
"""


@unittest.skipUnless(GENERATOR_BIN, "needs CERTPULL_GENERATOR_BIN")
class Generator(unittest.TestCase):
    """The built generator as systemd runs it, over instances in an /etc/certpull of the test's
    own: a mount namespace in which /etc is an overlay on a tmpfs, so the host's stays as it is."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="certpull-generator-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        self.conf_dir = os.path.join(self.work, "conf")
        os.mkdir(self.conf_dir, 0o755)

    def instance(self, name, **values):
        text = "".join(f"{k}={v}\n" for k, v in {"domain": DOMAIN, **values}.items())
        write(os.path.join(self.conf_dir, f"{name}.conf"), text)

    def generate(self, runs=1, files=None):
        """Runs the generator `runs` times, each into out/<n>, with at most `files` open files
        when given; its standard error."""
        out = os.path.join(self.work, "out")
        overlay = os.path.join(self.work, "overlay")
        os.makedirs(overlay, exist_ok=True)
        script = (f"mount -t tmpfs certpull-test {overlay} && mkdir {overlay}/u {overlay}/w && "
                  f"mount -t overlay certpull-test -o lowerdir=/etc,upperdir={overlay}/u,"
                  f"workdir={overlay}/w /etc && mkdir /etc/certpull && "
                  f"mount --bind {self.conf_dir} /etc/certpull || exit 99\n"
                  + (f"ulimit -n {files}\n" if files else "") +
                  f"i=0; while [ $i -lt {runs} ]; do mkdir -p {out}/$i && "
                  f"{GENERATOR_BIN} {out}/$i {out}/$i {out}/$i || exit 98; i=$((i+1)); done")
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, timeout=300)
        if done.returncode == 99:
            self.skipTest(f"no overlay of /etc in a mount namespace: {done.stderr}")
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr

    def drop_in(self, unit, run=0):
        path = os.path.join(self.work, "out", str(run), f"{unit}.d", "certpull-paths.conf")
        if not os.path.exists(path):
            return None
        with open(path) as text:
            return text.read()

    def test_names_of_up_to_236_bytes_get_a_drop_in_as_the_role_allows(self):
        longest, longer = "a" * 236, "b" * 237
        for name in (longest, longer):
            self.instance(name, key=f"{self.work}/ssl/{name[0]}.key",
                          pem=f"{self.work}/ssl/{name[0]}.pem")
        stderr = self.generate()
        self.assertIn(f'ReadWritePaths="-{self.work}/ssl"', self.drop_in(f"certpull@{longest}.service"))
        self.assertIsNone(self.drop_in(f"certpull@{longer}.service"))
        # The line as the boot log shows it, its quotes escaped.
        rule = ('not an instance name (letters, digits, ":", "_", ".", "-", not "." first, at most '
                '236 bytes, not "client")').replace('"', '\\"')
        self.assertEqual(stderr, f"certpull-generator: /etc/certpull/{longer}.conf: {rule} "
                         "(left out)\n")
        # The Ansible role takes the same names.
        with open(os.path.join(CONTRIB, "ansible/roles/certpull/vars/main.yml")) as text:
            pattern = re.search(r"^certpull_name_pattern: '(.*)'$", text.read(), re.M)[1]
        self.assertEqual([bool(re.match(pattern, n)) for n in (longest, longer)], [True, False])

    def test_instances_with_directories_of_their_own_each_get_theirs(self):
        # More directories than the run may hold open at once.
        names = [f"site{n:03d}" for n in range(300)]
        for name in names:
            self.instance(name, key=f"{self.work}/ssl/{name}/k", pem=f"{self.work}/ssl/{name}/p")
        self.assertEqual(self.generate(files=256), "")
        for name in names:
            self.assertIn(f'\nReadWritePaths="-{self.work}/ssl/{name}"\n',
                          self.drop_in(f"certpull@{name}.service"))
        self.assertEqual(self.drop_in("certpull.service").count("ReadWritePaths="), len(names))

    def test_missing_levels_are_made_as_each_writer_walks_them(self):
        # The exporter's directory belongs to its user; the metrics writer writes into it, and so
        # the step before the sandbox makes the missing level there; a key's path passes no
        # directory of another user's, there or in the step.
        exporter = os.path.join(self.work, "exporter")
        os.mkdir(exporter, 0o755)
        os.chown(exporter, 65534, 65534)
        self.instance("www", key=f"{self.work}/ssl/www.key", pem=f"{self.work}/ssl/www.pem",
                      metrics_dir=f"{exporter}/certpull")
        self.instance("theirs", key=f"{exporter}/ssl/k", pem=f"{exporter}/ssl/p")
        self.assertEqual(self.generate(), "")
        text = self.drop_in("certpull@www.service")
        for directory in (f"{self.work}/ssl", f"{exporter}/certpull"):
            self.assertIn(f'\nReadWritePaths="-{directory}"\n', text)
        make = re.search(r"^ExecStartPre=\+(.*)$", text, re.M)[1]
        words = shlex.split(make)
        self.assertEqual(words[:2], [GENERATOR, "--make-directories"])
        self.assertNotIn("ReadWritePaths", self.drop_in("certpull@theirs.service"))
        # The step as systemd runs it, less its quoting of "%" and "$", which these paths lack;
        # and a key's target in another user's directory handed to it is still refused.
        done = subprocess.run([GENERATOR_BIN, words[1], f"{exporter}/ssl/k", *words[2:]],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, f"certpull-generator: open {exporter}/ssl/k: directory "
                         f"{exporter} is owned by uid 65534\n")
        for directory in (f"{self.work}/ssl", f"{exporter}/certpull"):
            info = os.stat(directory)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o755), directory)
        self.assertFalse(os.path.exists(f"{exporter}/ssl"))

    def test_a_name_its_owner_flips_never_opens_the_directory_it_flips_to(self):
        # The metrics directory is its user's, as the exporter's is; that user swaps it with a
        # link to /usr/bin while the generator runs, over and over.
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        home = user.home
        os.mkdir(f"{home}/m", 0o755)
        os.chown(f"{home}/m", user.uid, user.gid)
        os.symlink("/usr/bin", f"{home}/l")
        os.lchown(f"{home}/l", user.uid, user.gid)
        self.instance("www", key=f"{self.work}/ssl/www.key", pem=f"{self.work}/ssl/www.pem",
                      metrics_dir=f"{home}/m")
        # The system's Python, which any user may run.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        flipper = subprocess.Popen([python, "-c", FLIPPER, "120"], cwd=home,
                                   user=user.uid, group=user.gid, extra_groups=[])
        self.addCleanup(stop_process, flipper)
        runs = 300
        self.generate(runs)
        stop_process(flipper)
        named = collections.Counter()
        for run in range(runs):
            for line in self.drop_in("certpull@www.service", run).splitlines():
                if line.startswith("ReadWritePaths="):
                    named[line] += 1
        # The directory the walk judged, under either of its names; never the link's target.
        self.assertLessEqual(set(named) - {f'ReadWritePaths="-{self.work}/ssl"'},
                             {f'ReadWritePaths="-{home}/m"', f'ReadWritePaths="-{home}/l"'}, named)
        self.assertGreater(sum(n for line, n in named.items() if home in line), 0, named)


if __name__ == "__main__":
    unittest.main()
