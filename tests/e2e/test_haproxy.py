"""The whole job against a real HAProxy, which loads key and certificate from one
file: certpull writes that file, reloads HAProxy, and the listener presents the
new certificate; a reply no server could load leaves the old file in service."""
import os
import shutil
import subprocess
import unittest

from harness import (SUCCESS, ServiceTestCase, eventually, first_certificate, free_port, read,
                     refused_replies, served_certificate, stop_process, wait_served, write)
from hostile import key_pair

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
KILL = shutil.which("kill") or "/bin/kill"
DOMAIN = "haproxy.certpull.test"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib",
                       "haproxy.cfg")
EXAMPLE_CRT = "/etc/haproxy/ssl/www.example.org.pem"

EC = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")
RSA = ("-newkey", "rsa:2048")
ED25519 = ("-newkey", "ed25519")


class Haproxy:
    """A real HAProxy in master-worker mode, in the foreground, serving TLS on
    127.0.0.1:port from the combined file crt; its configuration, pid file and
    the master's log are in directory."""

    def __init__(self, directory, crt, port):
        self.conf = os.path.join(directory, "haproxy.cfg")
        self._log = os.path.join(directory, "master.log")
        pidfile = os.path.join(directory, "haproxy.pid")
        write(self.conf, f"""global
    # A reload waits no longer than this for the old worker's connections.
    hard-stop-after 5s
defaults
    mode http
    timeout connect 5s
    timeout client 10s
    timeout server 10s
frontend tls
    bind 127.0.0.1:{port} ssl crt {crt}
    http-request return status 200 content-type text/plain string "ok\\n"
""")
        with open(self._log, "wb") as log:
            self.proc = subprocess.Popen([HAPROXY, "-W", "-db", "-f", self.conf, "-p", pidfile],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log)
        loaded = lambda: "Loading success." in self.log()
        if not eventually(lambda: loaded() or self.proc.poll() is not None, 20, 0.05) \
                or not loaded():
            self.stop()
            raise RuntimeError("haproxy did not start: " + self.log())
        # The master's pid: it rereads the configuration on SIGUSR2.
        self.pid = int(read(pidfile))
        if self.pid != self.proc.pid:
            self.stop()
            raise RuntimeError(f"haproxy's pid file names {self.pid}, not {self.proc.pid}")

    def log(self):
        return read(self._log)

    def reloads(self):
        return self.log().count("Reloading HAProxy")

    def reload_command(self):
        """A -cmd that checks the configuration, then has the master reload it."""
        return f"{HAPROXY} -c -f {self.conf} && {KILL} -USR2 {self.pid}"

    def check(self, conf=None):
        return subprocess.run([HAPROXY, "-c", "-f", conf or self.conf], capture_output=True,
                              text=True, timeout=60)

    def stop(self):
        # The master stops its workers and waits for them before it exits.
        stop_process(self.proc)


class HaproxyReload(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.crt = os.path.join(self.work, "ssl", "site.pem")
        os.makedirs(os.path.dirname(self.crt))
        key, pem = key_pair(self.work, "old")
        write(self.crt, key + pem, 0o600)
        self.port = free_port()
        self.haproxy = Haproxy(self.work, self.crt, self.port)

    def tearDown(self):
        self.haproxy.stop()
        super().tearDown()

    def renew_served(self, key, pem):
        """One run that names the combined file in both options and reloads HAProxy."""
        return self.renew(self.crt, self.crt, key=key, pem=pem,
                          extra=("-cmd", self.haproxy.reload_command()))

    def assert_serves_renewal(self, key, pem):
        run = self.renew_served(key, pem)
        # What `haproxy -c` prints (a text that differs between releases), so the
        # outcome line shows the check ran.
        self.assertEqual(run.stdout, self.haproxy.check().stdout + SUCCESS)
        new = first_certificate(pem)
        self.assertEqual(wait_served(self.port, DOMAIN, new), new)

    def chain(self):
        cert, key = self.pki.issue("chained", f"DNS:{DOMAIN}")
        return read(key), read(cert) + read(self.pki.path("ca.pem"))

    def test_renewals_are_served_from_the_combined_file(self):
        def bare(key):
            return key.rstrip("\n")

        # name, the reply's key and pem, the key text as the reply sends it
        cases = (
            ("EC P-256", lambda: key_pair(self.work, "ec", EC), str),
            ("RSA 2048", lambda: key_pair(self.work, "rsa", RSA), str),
            ("Ed25519", lambda: key_pair(self.work, "ed25519", ED25519), str),
            ("leaf and CA chain", self.chain, str),
            ("key without its final newline", lambda: key_pair(self.work, "bare", EC), bare),
        )
        for name, make, sent in cases:
            with self.subTest(name):
                key, pem = make()
                reloads = self.haproxy.reloads()
                self.assert_serves_renewal(sent(key), pem)
                # The key as made ends in a newline: the file is the key, the
                # newline a bare key is given, and the pem.
                self.assertEqual(read(self.crt), key + pem)
                self.assertEqual(self.haproxy.reloads(), reloads + 1)

    def test_refused_reply_keeps_the_old_file_in_service(self):
        self.assert_serves_renewal(*key_pair(self.work, "current"))
        old = read(self.crt, "rb")
        served = served_certificate(self.port, DOMAIN)
        reloads = self.haproxy.reloads()
        for name, key, pem, outcome in refused_replies(key_pair(self.work, "first"),
                                                       key_pair(self.work, "second")):
            with self.subTest(name):
                # Nothing before the message: not even the configuration check ran.
                self.assertEqual(self.renew_served(key, pem).stdout, outcome)
                self.assertEqual(read(self.crt, "rb"), old)
                # A restart would load the file as it is.
                check = self.haproxy.check()
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertEqual(served_certificate(self.port, DOMAIN), served)
        self.assertEqual(self.haproxy.reloads(), reloads)

    def test_example_configuration_loads_a_combined_file(self):
        crt = os.path.join(self.work, "ssl", "example.pem")
        key, pem = key_pair(self.work, "example")
        run = self.renew(crt, crt, key=key, pem=pem)
        self.assertEqual(run.stdout, SUCCESS)
        example = read(EXAMPLE)
        self.assertIn(EXAMPLE_CRT, example)
        conf = os.path.join(self.work, "example.cfg")
        write(conf, example.replace(EXAMPLE_CRT, crt))
        check = self.haproxy.check(conf)
        self.assertEqual((check.returncode, check.stdout), (0, self.haproxy.check().stdout),
                         check.stderr)


if __name__ == "__main__":
    unittest.main()
