"""The systemd units and certpull-run, the helper they and cron run, with real parts: the built
binary against the stand-in certificate service, Debian's node exporter reading the metrics,
and nginx serving (or not) the certificate just installed.
"""
import os
import re
import shutil
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import (BIN, REFUSED, RELOAD, REQUEST, SERVICE_HOST, SUCCESS, Nginx, eventually,
                     free_port, run_env, stop_process)
from standin import StandIn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONTRIB = os.path.join(ROOT, "contrib")
HELPER = os.path.join(CONTRIB, "certpull-run")
UNITS = ("certpull@.service", "certpull@.timer")
DOMAIN = "e2e.certpull.test"
# The reload commands: one argument with " && ", quotes, $ and * that no shell may touch.
ECHO_CMD = "/bin/echo $HOME 'a' * && /bin/echo second"
ECHO_OUTPUT = "$HOME 'a' *\nsecond\n"
NODE_EXPORTER = shutil.which("prometheus-node-exporter")


def same_run(output):
    """The output without what differs from run to run (curl's milliseconds to fail)."""
    return re.sub(r"after \d+ ms", "after N ms", output)


def write_config(path, **values):
    with open(path, "w") as conf:
        conf.write("# written by the test\n\n")
        for name, value in values.items():
            conf.write(f"{name}={value}\n")
    return path


@unittest.skipUnless(BIN, "needs CERTPULL_BIN")
class HelperTestCase(unittest.TestCase):
    """A temporary directory, the stand-in service, and certpull-run finding the test build of
    certpull on PATH, the way an installed one is found."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="certpull-units-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.state = os.path.join(self.work, "service")
        os.mkdir(self.state)
        self.service = self.start_service()
        bindir = os.path.join(self.work, "bin")
        os.mkdir(bindir)
        os.symlink(BIN, os.path.join(bindir, "certpull"))
        self.env = run_env({"PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                            "SSL_CERT_FILE": os.path.join(self.state, "ca.pem"),
                            "SSL_CERT_DIR": self.state})
        self.key = os.path.join(self.work, "ssl", "site.key")
        self.pem = os.path.join(self.work, "ssl", "site.pem")

    def start_service(self):
        service = StandIn(self.state, [DOMAIN])
        self.addCleanup(service.stop)
        return service

    def config(self, name="site", **values):
        settings = {"domain": DOMAIN, "key": self.key, "pem": self.pem}
        settings.update(values)
        return write_config(os.path.join(self.work, f"{name}.conf"), **settings)

    def helper(self, config, cron=False):
        args = [HELPER, "--cron", config] if cron else [HELPER, config]
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=600)


class Units(unittest.TestCase):
    def test_systemd_analyze_verify_passes_for_an_instance(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        # A root of its own: the system's units, these units and the helper where the package
        # puts them, since verify checks that ExecStart's program exists.
        root = tempfile.mkdtemp(prefix="certpull-verify-")
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        symlinks=True)
        for unit in UNITS:
            shutil.copy(os.path.join(CONTRIB, unit), os.path.join(root, "usr/lib/systemd/system"))
        os.makedirs(os.path.join(root, "usr/lib/certpull"))
        shutil.copy(HELPER, os.path.join(root, "usr/lib/certpull"))
        # Documentation=man:certpull(1) is checked with man, so it must find the page.
        man = os.path.join(root, "man")
        os.makedirs(os.path.join(man, "man1"))
        shutil.copy(os.path.join(ROOT, "docs", "certpull.1"), os.path.join(man, "man1"))
        instances = [unit.replace("@", "@www.example.org") for unit in UNITS]
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}", *instances],
                                env=dict(os.environ, MANPATH=man), capture_output=True,
                                text=True, timeout=120)
        self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, "", ""))


class Outcome(HelperTestCase):
    """Exit status and output, for systemd (everything) and for cron (failures only)."""

    def test_success_refusal_and_unreachable_service(self):
        cases = [
            # name, domain, service running, exit status, the whole output or a part of it
            ("renewed", DOMAIN, True, 0, ECHO_OUTPUT + SUCCESS),
            ("refused", "refused.certpull.test", True, 1, REFUSED),
            # Last, as it stops the service.
            ("unreachable", DOMAIN, False, 1, f'{REQUEST}Get "https://{SERVICE_HOST}/'),
        ]
        for name, domain, running, status, line in cases:
            with self.subTest(name):
                if not running:
                    self.service.stop()
                # Quotes around the value are the config file's own and dropped.
                config = self.config(name, domain=domain, cmd=f'"{ECHO_CMD}"')
                run = self.helper(config)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "")
                if status == 0:
                    self.assertEqual(run.stdout, line)
                else:
                    # certpull's one line, whole, and nothing else.
                    self.assertTrue(run.stdout.startswith(line), run.stdout)
                    self.assertEqual(run.stdout.count("\n"), 1, run.stdout)
                cron = self.helper(config, cron=True)
                self.assertEqual(cron.returncode, status)
                self.assertEqual(same_run(cron.stdout), "" if status == 0 else same_run(run.stdout))

    def test_the_units_and_the_cron_line_run_it_so(self):
        """The command lines of certpull@.service and certpull.cron themselves, with the helper
        and /etc/certpull/ where this test has them."""
        def command(text):
            return [word.replace("/usr/lib/certpull/certpull-run", HELPER)
                    .replace("/etc/certpull/", self.work + "/") for word in text.split()]

        with open(os.path.join(CONTRIB, "certpull@.service")) as unit:
            exec_start = [line.split("=", 1)[1] for line in unit if line.startswith("ExecStart=")]
        self.assertEqual(len(exec_start), 1)
        with open(os.path.join(CONTRIB, "certpull.cron")) as cron:
            entry = [line for line in cron if line[0].isdigit()]
        self.assertEqual(len(entry), 1)
        instance = "www.example.org"
        unit_command = command(exec_start[0].replace("%i", instance))
        cron_command = command(" ".join(entry[0].split()[6:]))  # after the time and the user

        for domain, status in ((DOMAIN, 0), ("refused.certpull.test", 1)):
            with self.subTest(domain=domain):
                self.config(instance, domain=domain)
                unit_run = subprocess.run(unit_command, env=self.env, capture_output=True,
                                          text=True, timeout=600)
                self.assertEqual(unit_run.returncode, status, unit_run.stdout)
                self.assertTrue(unit_run.stdout.endswith(SUCCESS) == (status == 0), unit_run.stdout)
                cron_run = subprocess.run(cron_command, env=self.env, capture_output=True,
                                          text=True, timeout=600)
                self.assertEqual(same_run(cron_run.stdout),
                                 "" if status == 0 else same_run(unit_run.stdout))

    def test_a_reload_command_that_fails_fails_the_run(self):
        run = self.helper(self.config(cmd="/bin/echo reloading && /bin/false"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, f"reloading\n{RELOAD}exit status 1\n")

    def test_unusable_configuration(self):
        cases = [
            ("missing file", None, "cannot read"),
            ("unknown key", "# comment\ndomain=x\nkeyfile=/tmp/x\n", ':3: unknown key "keyfile"'),
            ("not key=value", "domain x\n", ":1: not a key=value line"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                path = os.path.join(self.work, "broken.conf")
                if os.path.exists(path):
                    os.remove(path)
                if text is not None:
                    with open(path, "w") as conf:
                        conf.write(text)
                for cron in (False, True):
                    run = self.helper(path, cron=cron)
                    self.assertEqual(run.returncode, 2)
                    self.assertIn(message, run.stdout)
                self.assertFalse(os.path.exists(self.key))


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
class Metrics(HelperTestCase):
    LABEL = f'{{domain="{DOMAIN}"}}'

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
            if eventually(lambda: proc.poll() is not None or self.answers(url), 20, 0.1) \
                    and proc.poll() is None:
                self.addCleanup(stop_process, proc)
                return url
            stop_process(proc)
        raise AssertionError("the node exporter did not start")

    @staticmethod
    def answers(url):
        try:
            urllib.request.urlopen(url, timeout=5).close()
            return True
        except OSError:
            return False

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
        config = self.config("www", metrics_dir=directory)
        url = self.node_exporter(directory)

        started = int(time.time())
        self.assertEqual(self.helper(config).returncode, 0)
        first = self.scrape(url)
        self.assertEqual(first[("node_textfile_scrape_error", "")], 0)
        self.assertEqual(first[("other_metric", "")], 1)
        last_run = first[("certpull_last_run_timestamp_seconds", self.LABEL)]
        self.assertTrue(started <= last_run <= time.time(), (started, last_run))
        self.assertEqual(first[("certpull_last_success_timestamp_seconds", self.LABEL)], last_run)
        self.assertEqual(first[("certpull_last_run_success", self.LABEL)], 1)
        expiry = first[("certpull_certificate_expiry_timestamp_seconds", self.LABEL)]
        self.assertEqual(expiry, not_after(self.pem))
        self.assertGreater(expiry, time.time() + 80 * 86400)  # the service's 90 days
        self.assertEqual(sorted(os.listdir(directory)), ["certpull-www.prom", "other.prom"])
        mode = os.stat(os.path.join(directory, "certpull-www.prom")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o644)

        # A failed run moves the last run on and keeps the last success and the expiry.
        time.sleep(1.1)
        self.service.stop()
        self.assertEqual(self.helper(config).returncode, 1)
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
        self.assertEqual(self.helper(self.config(domain="refused.certpull.test",
                                                 metrics_dir=directory)).returncode, 1)
        samples = self.scrape(url)
        self.assertEqual(samples[("node_textfile_scrape_error", "")], 0)
        label = '{domain="refused.certpull.test"}'
        self.assertEqual(samples[("certpull_last_success_timestamp_seconds", label)], 0)
        self.assertEqual(samples[("certpull_last_run_success", label)], 0)
        # No certificate was installed, so there is no expiry to report.
        self.assertNotIn(("certpull_certificate_expiry_timestamp_seconds", label), samples)

    def test_metrics_that_cannot_be_written_do_not_fail_the_renewal(self):
        run = self.helper(self.config(metrics_dir=os.path.join(self.work, "missing")))
        self.assertEqual((run.returncode, run.stdout), (0, SUCCESS))
        self.assertIn("cannot write the metrics file", run.stderr)


@unittest.skipUnless(shutil.which("nginx") and shutil.which("openssl"), "needs nginx and openssl")
class ServedCheck(HelperTestCase):
    """After the reload, nginx must present the installed certificate for the domain."""

    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.work, "nginx")
        ssl_dir = os.path.join(self.prefix, "ssl")
        os.makedirs(ssl_dir)
        self.key = os.path.join(ssl_dir, "site.key")
        self.pem = os.path.join(ssl_dir, "site.pem")
        # The certificate nginx starts with; other.* is a second pair a configuration can name.
        for name in ("site", "other"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                            "-subj", f"/CN={DOMAIN} {name}", "-keyout",
                            os.path.join(ssl_dir, f"{name}.key"),
                            "-out", os.path.join(ssl_dir, f"{name}.pem")],
                           check=True, capture_output=True)

    def start_nginx(self, files):
        self.port = free_port()
        # The default server has the other pair, so a look without SNI sees the wrong one.
        nginx = Nginx(self.prefix, f"""
    server {{
        listen 127.0.0.1:{self.port} ssl;
        server_name {DOMAIN};
        ssl_certificate ssl/{files}.pem;
        ssl_certificate_key ssl/{files}.key;
    }}
    server {{
        listen 127.0.0.1:{self.port} ssl default_server;
        server_name _;
        ssl_certificate ssl/other.pem;
        ssl_certificate_key ssl/other.key;
    }}""")
        base = f"{shutil.which('nginx')} -p {self.prefix}/ -c {nginx.conf}"
        return nginx, f"{base} -t && {base} -s reload"

    def test_reload_must_make_nginx_serve_the_new_certificate(self):
        cases = [
            # name, files nginx is configured with, reload, exit status
            ("reload works", "site", True, 0),
            ("configuration points at other files", "other", True, 3),
            ("no reload", "site", False, 3),
        ]
        for name, files, reload, status in cases:
            with self.subTest(name):
                nginx, cmd = self.start_nginx(files)
                self.addCleanup(nginx.stop)
                address = f"127.0.0.1:{self.port}"
                config = self.config(name.replace(" ", "-"), cmd=cmd if reload else "",
                                     check_address=address)
                started = time.monotonic()
                run = self.helper(config)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                lines = run.stdout.splitlines()
                # The renewal itself worked every time; only the check tells them apart.
                self.assertEqual(lines[-1 if status == 0 else -2], SUCCESS.strip("\n"))
                if status == 0:
                    self.assertIn("syntax is ok", run.stdout)
                    self.assertEqual(self.helper(config, cron=True).stdout, "")
                else:
                    self.assertRegex(lines[-1], rf"(?i)^certpull-run: {re.escape(address)} serves "
                                     rf"sha256 Fingerprint=[0-9A-F:]+ for {re.escape(DOMAIN)}, not "
                                     rf"the installed sha256 Fingerprint=[0-9A-F:]+ of ")
                    # It waited for the workers, but not without end.
                    self.assertLess(time.monotonic() - started, 120)
                    cron = self.helper(config, cron=True)
                    self.assertEqual(cron.returncode, 3)
                    self.assertIn(f"certpull-run: {address} serves", cron.stdout)
                nginx.stop()

    def test_no_server_at_the_address_fails_the_check_in_bounded_time(self):
        address = f"127.0.0.1:{free_port()}"
        started = time.monotonic()
        run = self.helper(self.config(check_address=address))
        self.assertEqual(run.returncode, 3, run.stdout)
        self.assertIn(f"certpull-run: {address} serves no certificate for {DOMAIN}", run.stdout)
        # Ten attempts a second apart, each refused at once.
        self.assertLess(time.monotonic() - started, 30)


if __name__ == "__main__":
    unittest.main()
