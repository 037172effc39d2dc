"""The whole job against a real nginx: certificate from the stand-in service, reload, new certificate served."""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import RELOAD, SERVICE_PORT, SUCCESS, Nginx, run_binary

CERTSERVICE = os.environ.get("CERTSERVICE_BIN", "")
DOMAIN = "e2e.certpull.test"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def served_certificate(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=DOMAIN) as tls:
            return ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))


def first_certificate(path):
    with open(path) as f:
        text = f.read()
    end = "-----END CERTIFICATE-----"
    return ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(text[: text.index(end) + len(end)]))


@unittest.skipUnless(CERTSERVICE and shutil.which("nginx"), "needs certservice and nginx")
class NginxReload(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="certpull-nginx-")
        self.service = subprocess.Popen(
            [CERTSERVICE, "--state", os.path.join(self.work, "service"), "--port", str(SERVICE_PORT),
             "--allow", DOMAIN, "--ready-file", os.path.join(self.work, "ready")],
            stderr=subprocess.DEVNULL)
        self.nginx = None
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.work, "ready")):
            self.assertIsNone(self.service.poll(), "certservice did not start")
            self.assertLess(time.monotonic(), deadline, "certservice did not start in time")
            time.sleep(0.05)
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
        self.env = {"SSL_CERT_FILE": os.path.join(self.work, "service", "ca.pem"),
                    "SSL_CERT_DIR": os.path.join(self.work, "service")}

    def tearDown(self):
        if self.nginx:
            self.nginx.stop()
        self.service.send_signal(signal.SIGTERM)
        self.service.wait(20)
        shutil.rmtree(self.work, ignore_errors=True)

    def certpull(self):
        return run_binary("-domain", DOMAIN, "-key", self.key, "-pem", self.pem, "-cmd", self.cmd,
                          env=self.env)

    def wait_served(self, certificate):
        deadline = time.monotonic() + 10
        while served_certificate(self.port) != certificate and time.monotonic() < deadline:
            time.sleep(0.1)
        return served_certificate(self.port)

    def test_reload_serves_the_new_certificate(self):
        old = served_certificate(self.port)
        run = self.certpull()
        self.assertTrue(run.stdout.endswith(SUCCESS), run.stdout)
        self.assertIn("syntax is ok", run.stdout)
        new = first_certificate(self.pem)
        self.assertNotEqual(new, old)
        self.assertEqual(self.wait_served(new), new)

    def test_failed_check_shows_nginx_output_and_nginx_keeps_serving(self):
        old = served_certificate(self.port)
        with open(self.nginx.conf, "a") as conf:
            conf.write("\nbogus_directive on;\n")
        run = self.certpull()
        self.assertIn('unknown directive "bogus_directive"', run.stdout)
        self.assertTrue(run.stdout.endswith(RELOAD + "exit status 1\n"), run.stdout)
        self.assertEqual(run.stdout.count(RELOAD), 1)
        self.assertEqual(served_certificate(self.port), old)


if __name__ == "__main__":
    unittest.main()
