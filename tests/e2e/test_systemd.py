"""The package's units under a real systemd: a minimal Debian booted in a
container (container.py) with the built .deb, nginx and HAProxy installed, and
the stand-in certificate service on its loopback answering as the service host
the build names. Everything stays inside the container's private network.
"""
import re
import tempfile
import unittest

import container
from harness import REFUSED, build_package, eventually, service_address

DOMAINS = ("web.certpull.test", "one.certpull.test", "two.certpull.test", "ca.certpull.test",
           "env.certpull.test", "fail.certpull.test", "metrics.certpull.test")
RUN_SECONDS = 60
NGINX_PORT = 8443
HAPROXY_PORT = 9443


def setUpModule():
    reason = container.skip_reason()
    if reason:
        raise unittest.SkipTest(reason)
    global PACKAGE_DIR, DEB
    PACKAGE_DIR = tempfile.TemporaryDirectory(prefix="certpull-deb-")
    DEB = build_package(PACKAGE_DIR.name)


def tearDownModule():
    PACKAGE_DIR.cleanup()


# A reload command that says which directories its sandbox lets it write.
PROBE = "/usr/local/bin/probe-writable"
GENERATOR = "/usr/lib/systemd/system-generators/certpull-generator"
PROBE_RESULT = "/run/probe-writable"


def write_probe(box):
    box.write(PROBE, f"""#!/bin/sh
for d; do
    if touch "$d/.probe" 2>/dev/null; then rm "$d/.probe"; echo "$d writable"
    else echo "$d read-only"; fi
done >{PROBE_RESULT}
""", 0o755)


def conf(domain, key, pem, **extra):
    lines = [f"domain={domain}", f"key={key}", f"pem={pem}"]
    lines += [f"{name}={value}" for name, value in extra.items()]
    return "\n".join(lines) + "\n"


class Booted(unittest.TestCase):
    """One container per class: the package installed, the stand-in running and,
    unless the class says otherwise, its CA in the system trust store, and it answers each
    domain with one pair."""
    trust_standin = True
    keep_pairs = True

    @classmethod
    def setUpClass(cls):
        cls.box = container.Container(f"certpull-{cls.__name__.lower()}")
        cls.addClassCleanup(cls.box.stop)
        cls.box.boot()
        cls.box.install_package(DEB)
        cls.box.start_standin(*service_address(), DOMAINS, keep=cls.keep_pairs)
        if cls.trust_standin:
            cls.box.trust_ca(container.STANDIN_CA)

    def instance(self, name, text):
        self.box.write(f"/etc/certpull/{name}.conf", text)

    def show(self, unit, *properties):
        shown = self.box.must("systemctl", "show", unit, *(f"-p{p}" for p in properties))
        return dict(line.split("=", 1) for line in shown.splitlines())

    def start(self, unit):
        """systemctl start, which for a oneshot service returns once it ran."""
        return self.box.run("systemctl", "start", unit, timeout=RUN_SECONDS + 30)

    def subject_of(self, path):
        return self.box.must("openssl", "x509", "-noout", "-subject", "-in", path).strip()

    def served_subject(self, port, domain):
        served = self.box.sh(
            f"openssl s_client -connect 127.0.0.1:{port} -servername {domain} </dev/null "
            f"2>/dev/null | openssl x509 -noout -subject")
        return served.stdout.strip()

    def failed_units(self):
        return self.box.must("systemctl", "--failed", "--plain", "--no-legend").split()


class Failures(Booted):
    def test_a_refused_or_unreachable_service_is_tried_three_times_then_fails_the_unit(self):
        """Both cases at once: each run fails, is tried again a minute later, and after the
        third run the unit stays failed and alerts; put right, it renews once reset."""
        box = self.box
        box.write("/etc/systemd/system/certpull-alert@.service",
                  "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo %i >>/run/alerts'\n")
        cases = (
            # name, what is wrong, the line in the journal, how it is put right
            ("refused", conf("not-served.certpull.test", "/var/lib/certpull/refused/site.key",
                             "/var/lib/certpull/refused/site.pem"), None, REFUSED.strip()),
            ("unreachable", conf("fail.certpull.test", "/var/lib/certpull/unreachable/site.key",
                                 "/var/lib/certpull/unreachable/site.pem"),
             "[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:9\n", "请求失败 error:"),
        )
        for name, text, environment, _ in cases:
            unit = f"certpull@{name}.service"
            self.instance(name, text)
            box.write(f"/etc/systemd/system/{unit}.d/alert.conf",
                      "[Unit]\nOnFailure=certpull-alert@%n.service\n")
            if environment:
                box.write(f"/etc/systemd/system/{unit}.d/proxy.conf", environment)
        box.must("systemctl", "daemon-reload")
        units = [f"certpull@{name}.service" for name, *_ in cases]
        box.must("systemctl", "start", "--no-block", *units)
        # Failed, and to be tried again a minute later.
        self.assertTrue(eventually(lambda: all(
            self.show(unit, "SubState") == {"SubState": "auto-restart"} for unit in units),
            RUN_SECONDS, 0.2), [self.show(unit, "SubState") for unit in units])
        self.assertTrue(eventually(lambda: all(
            self.show(unit, "ActiveState") == {"ActiveState": "failed"} for unit in units),
            240, 1), [self.show(unit, "ActiveState") for unit in units])

        # The service was asked three times for the refused domain, and no more.
        self.assertEqual(box.journal("standin.service").count(
            "GET /api/ssl?domain=not-served.certpull.test "), 3, box.journal("standin.service"))
        for name, text, environment, reason in cases:
            with self.subTest(name=name):
                unit = f"certpull@{name}.service"
                self.assertIn(unit, self.failed_units())
                self.assertRegex(box.journal(unit, priority="err"),
                                 rf"(?m)^{name}: failed at the request: .*{re.escape(reason)}")
                self.assertTrue(eventually(
                    lambda: unit in box.run("cat", "/run/alerts").stdout, 20, 0.2))

                if environment:
                    box.must("rm", f"/etc/systemd/system/{unit}.d/proxy.conf")
                else:
                    self.instance(name, text.replace("not-served", "fail"))
                # Its three runs of the hour spent, a start by hand follows reset-failed.
                box.must("systemctl", "reset-failed", unit)
                box.must("systemctl", "daemon-reload")
                started = self.start(unit)
                self.assertEqual(started.returncode, 0, box.journal(unit))
                self.assertNotIn(unit, self.failed_units())
                self.assertRegex(box.journal(unit), rf"(?m)^{name}: renewed")
                self.assertEqual(self.subject_of(f"/var/lib/certpull/{name}/site.pem"),
                                 "subject=CN = fail.certpull.test")

    def test_what_a_reload_prints_stays_at_err_in_journald(self):
        # journald splits a record at NUL and after its 48 KiB LineMax=; a
        # record's own "<0>" would set its priority.
        box = self.box
        box.write("/usr/local/bin/noisy", "#!/bin/sh\nprintf 'ok\\000<0>forged\\n'\n"
                  "head -c 70000 /dev/zero | tr '\\000' Z\nprintf '\\nlast\\n'\nexit 1\n", 0o755)
        self.instance("noisy", conf("web.certpull.test", "/var/lib/certpull/noisy/site.key",
                                    "/var/lib/certpull/noisy/site.pem",
                                    cmd="/usr/local/bin/noisy"))
        self.addCleanup(box.run, "rm", "/etc/certpull/noisy.conf")
        unit = "certpull@noisy.service"
        self.assertNotEqual(self.start(unit).returncode, 0)
        self.assertEqual(box.journal(unit, priority="crit"), "")
        errors = box.journal(unit, priority="err")
        self.assertEqual(errors.count("Z"), 70000)
        self.assertIn('noisy: failed at the reload commands: "/usr/local/bin/noisy" exited 1: '
                      "last: ok\\x00<0>forged", errors)


class FirstRun(Booted):
    def test_a_key_under_etc_nginx_ssl_with_no_drop_in_and_no_directory_starts_nginx(self):
        box = self.box
        box.must("systemctl", "stop", "nginx")
        box.write("/etc/nginx/sites-enabled/web", f"""server {{
    listen 127.0.0.1:{NGINX_PORT} ssl;
    server_name web.certpull.test;
    ssl_certificate /etc/nginx/ssl/web.pem;
    ssl_certificate_key /etc/nginx/ssl/web.key;
    location / {{ return 200 "web\\n"; }}
}}
""")
        self.assertEqual(box.run("test", "-e", "/etc/nginx/ssl").returncode, 1)
        # Configured for files that do not exist yet, nginx cannot start.
        self.assertNotEqual(box.run("systemctl", "start", "nginx").returncode, 0)
        write_probe(box)
        self.instance("web", conf("web.certpull.test", "/etc/nginx/ssl/web.key",
                                  "/etc/nginx/ssl/web.pem",
                                  cmd=f"{PROBE} /etc/nginx /etc/nginx/ssl && "
                                      "nginx -t && systemctl reload-or-restart nginx",
                                  check_address=f"127.0.0.1:{NGINX_PORT}"))
        box.must("systemctl", "daemon-reload")
        # The missing directory itself, made before the sandbox is set up; never
        # all of /etc/nginx.
        shown = box.must("systemctl", "cat", "certpull@web.service")
        self.assertIn('\nReadWritePaths="-/etc/nginx/ssl"\n', shown)
        self.assertNotIn('"-/etc/nginx"', shown)
        self.assertIn('\nExecStartPre=+/usr/lib/systemd/system-generators/certpull-generator '
                      '--make-directories "/etc/nginx/ssl/web.key" "/etc/nginx/ssl/web.pem"\n',
                      shown)
        self.assertEqual(box.run("test", "-e", "/etc/systemd/system/certpull@web.service.d")
                         .returncode, 1)

        box.must("systemctl", "enable", "--now", "certpull@web.timer")
        self.assertTrue(eventually(
            lambda: self.show("certpull@web.service", "Result", "ActiveState") ==
            {"Result": "success", "ActiveState": "inactive"} and
            "web: renewed" in box.journal("certpull@web.service"), RUN_SECONDS, 0.5),
            box.journal("certpull@web.service"))
        self.assertEqual(box.must("stat", "-c", "%a %U", "/etc/nginx/ssl", "/etc/nginx/ssl/web.key",
                                  "/etc/nginx/ssl/web.pem").split("\n")[:3],
                         ["755 root", "600 root", "644 root"])
        self.assertEqual(box.read(PROBE_RESULT), "/etc/nginx read-only\n/etc/nginx/ssl writable\n")
        self.assertEqual(box.must("systemctl", "is-active", "nginx").strip(), "active")
        self.assertEqual(self.served_subject(NGINX_PORT, "web.certpull.test"),
                         "subject=CN = web.certpull.test")
        # The daily run is still to come.
        self.assertNotIn(self.show("certpull@web.timer", "NextElapseUSecRealtime")
                         ["NextElapseUSecRealtime"], ("", "0"))
        self.assertEqual(self.failed_units(), [])
        # systemctl says when the configuration changed without a daemon-reload.
        self.assertEqual(self.show("certpull@web.service", "NeedDaemonReload"),
                         {"NeedDaemonReload": "no"})
        box.must("touch", "-d", "tomorrow", "/etc/certpull/web.conf")
        self.assertEqual(self.show("certpull@web.service", "NeedDaemonReload"),
                         {"NeedDaemonReload": "yes"})

    def test_exposure_below_four(self):
        for unit in ("certpull@web.service", "certpull.service"):
            with self.subTest(unit=unit):
                shown = self.box.run("systemd-analyze", "security", "--no-pager", unit)
                level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", shown.stdout)
                self.assertIsNotNone(level, shown.stdout + shown.stderr)
                self.assertLess(float(level.group(1)), 4.0)


class SharedSite(Booted):
    def test_two_instances_of_one_site_enabled_at_once_are_both_served(self):
        """Each instance's nginx -t needs the other's files, so the one that reloads first
        fails its first run; its retry finds its own files installed and runs what it owes."""
        box = self.box
        names = ("one", "two")
        box.write("/etc/nginx/sites-enabled/shared", "".join(f"""server {{
    listen 127.0.0.1:{NGINX_PORT} ssl;
    server_name {name}.certpull.test;
    ssl_certificate /etc/nginx/ssl/{name}.pem;
    ssl_certificate_key /etc/nginx/ssl/{name}.key;
}}
""" for name in names))
        for name in names:
            self.instance(name, conf(f"{name}.certpull.test", f"/etc/nginx/ssl/{name}.key",
                                     f"/etc/nginx/ssl/{name}.pem",
                                     cmd="nginx -t && systemctl reload-or-restart nginx",
                                     check_address=f"127.0.0.1:{NGINX_PORT}"))
        # Two's run a little late, so that one's nginx -t surely meets two's files missing.
        box.write("/etc/systemd/system/certpull@two.service.d/late.conf",
                  "[Service]\nExecStartPre=/bin/sleep 5\n")
        box.must("systemctl", "daemon-reload")
        box.must("systemctl", "enable", "--now", "certpull@one.timer", "certpull@two.timer")

        def journals():
            return "".join(box.journal(f"certpull@{name}.service") for name in names)

        def settled(name):
            return self.show(f"certpull@{name}.service", "Result", "ActiveState") == \
                {"Result": "success", "ActiveState": "inactive"}
        self.assertTrue(eventually(lambda: all(settled(name) for name in names), 240, 1),
                        journals())
        self.assertRegex(box.journal("certpull@one.service"),
                         r"(?m)^one: failed at the reload commands(.|\n)*^one: renewed$")
        for name in names:
            with self.subTest(name=name):
                self.assertRegex(box.journal(f"certpull@{name}.service"),
                                 rf"(?m)^{name}: renewed$")
                self.assertEqual(self.served_subject(NGINX_PORT, f"{name}.certpull.test"),
                                 f"subject=CN = {name}.certpull.test")
        self.assertEqual(self.failed_units(), [])


class Mounts(Booted):
    def test_a_key_under_a_separately_mounted_home_waits_for_it_and_leaves_home_read_only(self):
        box = self.box
        write_probe(box)
        box.write("/etc/systemd/system/home.mount",
                  "[Mount]\nWhat=tmpfs\nWhere=/home\nType=tmpfs\nOptions=mode=0755\n")
        self.instance("home", conf("web.certpull.test", "/home/certs/ssl/web.key",
                                   "/home/certs/ssl/web.pem", cmd=f"{PROBE} /home /home/certs/ssl"))
        # The generator runs while /home is not mounted, as it may at boot.
        box.must("systemctl", "daemon-reload")
        self.assertEqual(box.run("systemctl", "is-active", "home.mount").stdout.strip(), "inactive")
        shown = box.must("systemctl", "cat", "certpull@home.service")
        self.assertIn('\nReadWritePaths="-/home/certs/ssl"\n', shown)
        self.assertNotIn('"-/home"', shown)
        self.assertIn("home.mount", self.show("certpull@home.service", "Requires")["Requires"])

        started = self.start("certpull@home.service")
        self.assertEqual(started.returncode, 0, box.journal("certpull@home.service"))
        self.assertEqual(box.must("findmnt", "-n", "-o", "FSTYPE", "/home").strip(), "tmpfs")
        self.assertEqual(self.subject_of("/home/certs/ssl/web.pem"),
                         "subject=CN = web.certpull.test")
        self.assertEqual(box.read(PROBE_RESULT), "/home read-only\n/home/certs/ssl writable\n")

    def test_unsayable_paths_and_names_are_left_out_and_escaped(self):
        box = self.box
        box.write("/etc/certpull/line\nbreak.conf",
                  conf("web.certpull.test", "/var/lib/certpull/lb/k", "/var/lib/certpull/lb/p"))
        box.write("/etc/certpull/latin.conf",
                  conf("web.certpull.test", "/srv/caf\xe9/k", "/srv/ok/p").encode("latin-1"))
        box.write("/etc/certpull/inetc.conf", conf("web.certpull.test", "/etc/k", "/etc/p"))
        box.must("systemctl", "daemon-reload")
        latin = box.must("systemctl", "cat", "certpull@latin.service")
        self.assertIn('\nReadWritePaths="-/srv/ok"\n', latin)
        self.assertIn("# left out, not expressible in a unit file", latin)
        self.assertNotIn("/srv/caf", latin)
        # A file directly in /etc gets no /etc.
        inetc = box.must("systemctl", "cat", "certpull@inetc.service")
        self.assertIn("# left out: /etc is a system tree", inetc)
        self.assertNotIn("ReadWritePaths", inetc)
        # The name with a line break is one line in the boot log, escaped: what the
        # generator writes to standard error, run as systemd runs it.
        box.must("mkdir", "-p", "/run/by-hand")
        by_hand = box.run(GENERATOR, "/run/by-hand", "/run/by-hand", "/run/by-hand")
        self.assertEqual(by_hand.returncode, 0, by_hand.stderr)
        self.assertIn("certpull-generator: /etc/certpull/line\\nbreak.conf: not an instance name",
                      by_hand.stderr)
        # Its paths open nothing: certpull-run refuses it.
        self.assertNotIn("/var/lib/certpull/lb", box.must("systemctl", "cat", "certpull.service"))
        self.assertTrue(all(line.startswith("certpull-generator: ")
                            for line in by_hand.stderr.splitlines()), by_hand.stderr)
        box.must("rm", "/etc/certpull/line\nbreak.conf", "/etc/certpull/latin.conf",
                 "/etc/certpull/inetc.conf")
        box.must("systemctl", "daemon-reload")


class AllInstances(Booted):
    def test_one_run_renews_two_instances_with_one_reload_and_haproxy_serves_them(self):
        box = self.box
        box.must("systemctl", "stop", "haproxy")
        box.write("/usr/local/bin/count-reload", "#!/bin/sh\necho reload >>/var/lib/reloads\n",
                  0o755)
        box.write("/etc/haproxy/haproxy.cfg", f"""global
    log /dev/log local0
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend tls
    bind 127.0.0.1:{HAPROXY_PORT} ssl crt /etc/haproxy/ssl/one.pem crt /etc/haproxy/ssl/two.pem
    http-request return status 200 content-type text/plain string ok
""")
        # Its files missing, HAProxy fails to start until systemd gives up on it.
        box.run("systemctl", "start", "haproxy")
        self.assertTrue(eventually(
            lambda: "Start request repeated too quickly" in box.journal("haproxy"), 30, 0.2),
            box.run("systemctl", "status", "haproxy").stdout)
        shared = ("/usr/local/bin/count-reload && haproxy -c -f /etc/haproxy/haproxy.cfg && "
                  "systemctl reset-failed haproxy && "
                  "systemctl reload-or-restart haproxy")
        for name in ("one", "two"):
            combined = f"/etc/haproxy/ssl/{name}.pem"
            self.instance(name, conf(f"{name}.certpull.test", combined, combined, cmd=shared,
                                     check_address=f"127.0.0.1:{HAPROXY_PORT}"))
        box.must("systemctl", "daemon-reload")

        box.must("systemctl", "enable", "--now", "certpull.timer")
        self.assertTrue(eventually(lambda: self.show("certpull.service", "Result", "ActiveState")
                                   == {"Result": "success", "ActiveState": "inactive"} and
                                   "two: renewed" in box.journal("certpull.service"),
                                   RUN_SECONDS, 0.5), box.journal("certpull.service"))
        self.assertRegex(box.journal("certpull.service"), r"(?m)^one: renewed")
        self.assertEqual(box.read("/var/lib/reloads"), "reload\n")
        for name in ("one", "two"):
            self.assertEqual(self.served_subject(HAPROXY_PORT, f"{name}.certpull.test"),
                             f"subject=CN = {name}.certpull.test")

        # The timer itself starts the unit: made to elapse now, it runs again,
        # and nothing changed, so nothing is reloaded.
        box.write("/etc/systemd/system/certpull.timer.d/now.conf",
                  "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\nRandomizedDelaySec=0\n")
        box.must("systemctl", "daemon-reload")
        box.must("systemctl", "restart", "certpull.timer")
        self.assertTrue(eventually(
            lambda: box.journal("certpull.service").count("two: unchanged") >= 2, RUN_SECONDS,
            0.5), box.journal("certpull.service"))
        self.assertEqual(box.read("/var/lib/reloads"), "reload\n")
        self.assertEqual(self.failed_units(), [])


class HostTakesTurns(Booted):
    keep_pairs = False  # a new pair at every request
    ROUNDS = 20

    def test_two_instance_units_of_one_nginx_site_started_at_once_never_fail(self):
        # Each round both units start together and both renew, the stand-in issuing a new
        # pair at every request; each one's nginx -t loads both pairs, so it must never run
        # while the other unit has one half replaced.
        box = self.box
        site, names = "", {"a": "one.certpull.test", "b": "two.certpull.test"}
        for name, domain in names.items():
            key, pem = f"/etc/nginx/shared/{name}.key", f"/etc/nginx/shared/{name}.pem"
            box.must("mkdir", "-p", "/etc/nginx/shared")
            box.must("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                     f"/CN={domain} old", "-keyout", key, "-out", pem)
            site += (f"server {{\n    listen 127.0.0.1:{NGINX_PORT} ssl;\n"
                     f"    server_name {domain};\n    ssl_certificate {pem};\n"
                     f"    ssl_certificate_key {key};\n}}\n")
            self.instance(name, conf(domain, key, pem,
                                     cmd="nginx -t && systemctl reload-or-restart nginx"))
        box.write("/etc/nginx/sites-enabled/shared", site)
        box.must("systemctl", "restart", "nginx")
        box.must("systemctl", "daemon-reload")
        units = [f"certpull@{name}.service" for name in names]
        for round_number in range(self.ROUNDS):
            # Starts by hand count against the units' three runs an hour; a
            # failed start still shows in its status below. A unit not yet
            # loaded has no count to reset, and says so.
            box.run("systemctl", "reset-failed", *units)
            started = box.run("systemctl", "start", *units, timeout=2 * RUN_SECONDS)
            self.assertEqual(started.returncode, 0, f"round {round_number}: " +
                             "".join(box.journal(unit) for unit in units))
        for name in names:
            journal = box.journal(f"certpull@{name}.service")
            self.assertEqual(len(re.findall(rf"(?m)^{name}: renewed", journal)), self.ROUNDS,
                             journal)
        self.assertEqual(self.failed_units(), [])


class NodeExporter(Booted):
    def test_debians_exporter_serves_the_series_from_its_own_directory(self):
        box = self.box
        textfile = "/var/lib/prometheus/node-exporter"  # the package's default
        # The package makes the exporter's home its user's: a directory no root
        # file of a secret would be written under.
        self.assertEqual(box.must("stat", "-c", "%U %a", "/var/lib/prometheus").split()[0],
                         "prometheus")
        box.must("systemctl", "restart", "prometheus-node-exporter")
        self.instance("metrics", conf("metrics.certpull.test", "/etc/ssl/metrics/key",
                                      "/etc/ssl/metrics/pem", metrics_dir=textfile))
        # One whose directory another user could redirect: renewed, with a warning.
        box.must("install", "-d", "-m", "0777", "/var/lib/open")
        self.instance("open", conf("metrics.certpull.test", "/etc/ssl/open/key",
                                   "/etc/ssl/open/pem", metrics_dir="/var/lib/open"))
        box.must("systemctl", "daemon-reload")
        for name in ("metrics", "open"):
            self.assertEqual(self.start(f"certpull@{name}.service").returncode, 0,
                             box.journal(f"certpull@{name}.service"))
        self.assertEqual(box.journal("certpull@metrics.service", priority="warning"), "")
        self.assertRegex(box.journal("certpull@open.service", priority="warning"),
                         r"(?m)^open: renewed \(metrics: open /var/lib/open/certpull-open.prom: "
                         r"directory /var/lib/open is writable by others")
        self.assertEqual(box.journal("certpull@open.service", priority="err"), "")
        self.assertEqual(box.must("stat", "-c", "%U %a", f"{textfile}/certpull-metrics.prom"),
                         "root 644\n")

        def scrape():
            return box.must("python3", "-c", "import urllib.request; print(urllib.request"
                            ".urlopen('http://127.0.0.1:9100/metrics', timeout=10).read()"
                            ".decode())")
        labels = '{certpull_instance="metrics",domain="metrics.certpull.test"}'
        self.assertTrue(eventually(lambda: f"certpull_last_run_success{labels} 1" in scrape(),
                                   30, 0.5), scrape())
        samples = scrape()
        self.assertIn("node_textfile_scrape_error 0\n", samples)
        for series in ("certpull_last_run_timestamp_seconds",
                       "certpull_last_success_timestamp_seconds",
                       "certpull_certificate_expiry_timestamp_seconds"):
            self.assertRegex(samples, rf"(?m)^{series}{re.escape(labels)} \d")
        self.assertRegex(samples, r'(?m)^node_textfile_mtime_seconds\{file="[^"]*certpull-'
                                  r'metrics\.prom"\} ')
        self.assertEqual(self.failed_units(), [])


class PrivateCa(Booted):
    trust_standin = False

    def test_trusted_through_update_ca_certificates_or_an_environment_drop_in(self):
        box = self.box
        for name in ("ca", "env"):
            self.instance(name, conf(f"{name}.certpull.test", f"/var/lib/certpull/{name}/k",
                                     f"/var/lib/certpull/{name}/p"))
        box.write("/etc/systemd/system/certpull@env.service.d/ca.conf",
                  f"[Service]\nEnvironment=SSL_CERT_FILE={container.STANDIN_CA}\n")
        box.must("systemctl", "daemon-reload")
        self.assertNotEqual(self.start("certpull@ca.service").returncode, 0)
        self.assertRegex(box.journal("certpull@ca.service", priority="err"),
                         r"(?m)^ca: failed at the request: .*SSL certificate problem")
        self.assertEqual(self.start("certpull@env.service").returncode, 0,
                         box.journal("certpull@env.service"))

        box.trust_ca(container.STANDIN_CA)
        self.assertEqual(self.start("certpull@ca.service").returncode, 0,
                         box.journal("certpull@ca.service"))
        self.assertEqual(self.subject_of("/var/lib/certpull/ca/p"),
                         "subject=CN = ca.certpull.test")


if __name__ == "__main__":
    unittest.main()
