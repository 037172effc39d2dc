"""The whole job against a real nginx: certificate from the stand-in service,
reload, new certificate served; a reply no server could load leaves the old pair
in service; two runs for two pairs of one site take turns, so neither's nginx -t
reads the other's pair half replaced."""
import json
import os
import shutil
import ssl
import subprocess
import unittest
import urllib.request

from harness import (RELOAD, SERVICE_HOST, SUCCESS, Nginx, ServiceTestCase, Started,
                     first_certificate, free_port, read, refused_replies, run_binary,
                     served_certificate, wait_served, wait_until)
from hostile import pair_matches, strace_delays
from standin import StandIn

DOMAIN = "e2e.certpull.test"


@unittest.skipUnless(shutil.which("nginx"), "needs nginx")
class NginxReload(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.nginx = None
        self.service = StandIn(os.path.join(self.work, "service"), [DOMAIN])
        self.addCleanup(self.service.stop)
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(prefix, "ssl"))
        self.key = os.path.join(prefix, "ssl", "site.key")
        self.pem = os.path.join(prefix, "ssl", "site.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", f"/CN={DOMAIN} old", "-keyout", self.key,
                        "-out", self.pem], check=True, capture_output=True)
        self.port = free_port()
        self.nginx = Nginx(prefix, f"""
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        server_name {DOMAIN};
        ssl_certificate ssl/site.pem;
        ssl_certificate_key ssl/site.key;
        location / {{ return 200 "ok\\n"; }}
    }}""")
        nginx = shutil.which("nginx")
        base = f"{nginx} -p {prefix}/ -c {self.nginx.conf}"
        self.cmd = f"{base} -t && {base} -s reload"
        self.env = {"SSL_CERT_FILE": self.service.ca,
                    "SSL_CERT_DIR": os.path.join(self.work, "service")}

    def tearDown(self):
        if self.nginx:
            self.nginx.stop()
        super().tearDown()

    def renew_from_standin(self):
        return run_binary("-domain", DOMAIN, "-key", self.key, "-pem", self.pem, "-cmd", self.cmd,
                          env=self.env)

    def issuance(self):
        """A fresh (key, pem) from the stand-in service, as certpull would get it."""
        context = ssl.create_default_context(cafile=self.env["SSL_CERT_FILE"])
        # No proxy from the environment: the service is on loopback.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        with opener.open(f"https://{SERVICE_HOST}/api/ssl?domain={DOMAIN}", timeout=10) as reply:
            data = json.load(reply)["data"]
        return data["key"], data["pem"]

    def served(self):
        return served_certificate(self.port, DOMAIN)

    def reloads(self):
        """How often nginx's master was told to reread its configuration."""
        return self.nginx.log("error.log").count("(SIGHUP) received")

    def test_reload_serves_the_new_certificate(self):
        old = self.served()
        run = self.renew_from_standin()
        self.assertTrue(run.stdout.endswith(SUCCESS), run.stdout)
        self.assertIn("syntax is ok", run.stdout)
        new = first_certificate(read(self.pem))
        self.assertNotEqual(new, old)
        self.assertEqual(wait_served(self.port, DOMAIN, new), new)
        self.assertEqual(self.reloads(), 1)

    def test_failed_check_shows_nginx_output_and_nginx_keeps_serving(self):
        old = self.served()
        with open(self.nginx.conf, "a") as conf:
            conf.write("\nbogus_directive on;\n")
        run = self.renew_from_standin()
        self.assertIn('unknown directive "bogus_directive"', run.stdout)
        self.assertTrue(run.stdout.endswith(RELOAD + "exit status 1\n"), run.stdout)
        self.assertEqual(run.stdout.count(RELOAD), 1)
        self.assertEqual(self.served(), old)

    def test_refused_reply_keeps_the_old_pair_in_service(self):
        first, second = self.issuance(), self.issuance()
        # The replies come from a scripted service on the same port from here on.
        self.service.stop()
        old = {path: read(path, "rb") for path in (self.key, self.pem)}
        served = self.served()
        for name, key, pem, outcome in refused_replies(first, second):
            with self.subTest(name):
                run = self.renew(self.key, self.pem, key=key, pem=pem, extra=("-cmd", self.cmd))
                # Nothing before the message: not even nginx -t ran.
                self.assertEqual(run.stdout, outcome)
                self.assertEqual({path: read(path, "rb") for path in old}, old)
                self.assertEqual(self.served(), served)
        self.assertEqual(self.reloads(), 0)


@unittest.skipUnless(shutil.which("nginx") and shutil.which("strace"), "needs nginx and strace")
class SharedSite(ServiceTestCase):
    """Two instances whose pairs one nginx site names, each in a directory of its own, each
    with the site's nginx -t and reload as its commands."""

    DOMAINS = ("a.certpull.test", "b.certpull.test")
    ROUNDS = 3

    def setUp(self):
        super().setUp()
        self.service = StandIn(os.path.join(self.work, "service"), self.DOMAINS)
        self.addCleanup(self.service.stop)
        prefix = os.path.join(self.work, "nginx")
        self.pairs, servers = [], ""
        port = free_port()
        for domain in self.DOMAINS:
            directory = os.path.join(prefix, domain)
            os.makedirs(directory)
            key, pem = os.path.join(directory, "site.key"), os.path.join(directory, "site.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                            f"/CN={domain} old", "-keyout", key, "-out", pem],
                           check=True, capture_output=True)
            self.pairs.append((key, pem))
            servers += f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name {domain};
        ssl_certificate {pem};
        ssl_certificate_key {key};
    }}"""
        self.nginx = Nginx(prefix, servers)
        self.addCleanup(self.nginx.stop)
        base = f"{shutil.which('nginx')} -p {prefix}/ -c {self.nginx.conf}"
        self.cmd = f"{base} -t && {base} -s reload"
        self.env = {"SSL_CERT_FILE": self.service.ca,
                    "SSL_CERT_DIR": os.path.join(self.work, "service")}

    def start(self, which, prefix=()):
        key, pem = self.pairs[which]
        return Started(["-domain", self.DOMAINS[which], "-key", key, "-pem", pem,
                        "-cmd", self.cmd], self.env, prefix=prefix)

    def test_two_runs_at_once_never_reload_a_half_replaced_pair(self):
        # The first run is held back for a second between its two renames, its new key beside
        # its old certificate; the second starts then, and its nginx -t, which loads both
        # pairs, must not run until the first has put its pair in place and reloaded.
        for round_number in range(self.ROUNDS):
            with self.subTest(round=round_number):
                key, _ = self.pairs[0]
                old_key = read(key)
                first = self.start(0, strace_delays(["renameat", "renameat2"], 1000000, when=1))
                wait_until(lambda: read(key) != old_key)
                second = self.start(1)
                runs = [first.finish(), second.finish()]
                for run in runs:
                    self.assertTrue(run.stdout.endswith(SUCCESS), run.stdout)
                for key_path, pem_path in self.pairs:
                    self.assertTrue(pair_matches(key_path, pem_path))
        self.assertEqual(self.nginx.log("error.log").count("(SIGHUP) received"), 2 * self.ROUNDS)


if __name__ == "__main__":
    unittest.main()
