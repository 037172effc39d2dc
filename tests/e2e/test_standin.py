"""The stand-in certificate service (standin.py) through its command line, as the
demo and the suites that run the whole job use it: HTTPS trusting only the CA
in its state directory, the material checked with the openssl command."""
import gzip
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime, timezone

from harness import eventually, free_port, openssl, read, stop_process
import standin
from standin import StandIn

TIMEOUT = 30


class StandInTest(unittest.TestCase):
    ALLOWED = ["a.test", "b c.test"]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="certpull-standin-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.addCleanup(self.log.close)

    def start(self, mode="normal", host="127.0.0.1", keep=False):
        self.port = free_port()
        service = StandIn(self.state, self.ALLOWED, self.port, mode, host, stderr=self.log,
                          keep=keep)
        self.addCleanup(service.stop)
        with open(os.path.join(self.state, "ready")) as ready:
            self.assertEqual(int(ready.read()), service.proc.pid)
        return service

    def stop(self, service):
        self.assertEqual(service.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.state, "ready")))

    def get(self, target, headers=None, host="127.0.0.1"):
        context = ssl.create_default_context(cafile=os.path.join(self.state, "ca.pem"))
        # As newer Pythons verify by default: a CA or leaf without the usual
        # extensions is refused.
        context.verify_flags |= ssl.VERIFY_X509_STRICT
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as raw:
            connection = http.client.HTTPSConnection(host, self.port, context=context,
                                                     timeout=TIMEOUT)
            connection.sock = context.wrap_socket(raw, server_hostname=host)
            connection.request("GET", target, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()

    def reply(self, target="/api/ssl?domain=a.test", status=200):
        got, _, body = self.get(target)
        self.assertEqual(got, status, body)
        return json.loads(body)

    def test_issues_a_new_pair_for_the_domain_signed_by_its_ca(self):
        service = self.start()
        first, second = self.reply()["data"], self.reply()["data"]
        self.stop(service)
        self.log.seek(0)
        self.assertIn("GET /api/ssl?domain=a.test 200", self.log.read())

        ca = read(service.ca)
        self.assertTrue(first["pem"].endswith(ca))
        leaf = first["pem"][: -len(ca)]
        self.assertEqual(leaf.count("BEGIN CERTIFICATE"), 1)
        self.assertIn(": OK", openssl("verify", "-x509_strict", "-CAfile", service.ca,
                                      "-purpose", "sslserver", data=leaf))
        self.assertEqual(openssl("x509", "-noout", "-pubkey", data=leaf),
                         openssl("pkey", "-pubout", data=first["key"]))
        text = openssl("x509", "-noout", "-subject", "-ext", "subjectAltName", data=leaf)
        self.assertIn("CN = a.test", text)
        self.assertIn("DNS:a.test", text)
        not_after = openssl("x509", "-noout", "-enddate", data=leaf).strip().split("=", 1)[1]
        expire = datetime.strptime(first["expire_time"], "%Y-%m-%d %H:%M:%S")
        self.assertEqual(datetime.strptime(not_after, "%b %d %H:%M:%S %Y GMT"), expire)
        self.assertIn((expire - datetime.now(timezone.utc).replace(tzinfo=None)).days, (89, 90))

        self.assertNotEqual(first["key"], second["key"])
        self.assertNotEqual(openssl("x509", "-noout", "-serial", data=leaf),
                            openssl("x509", "-noout", "-serial", data=second["pem"]))

    def test_copied_alone_it_runs_with_python3_and_openssl_only(self):
        alone = os.path.join(self.dir, "alone")
        os.mkdir(alone)
        shutil.copy(standin.__file__, alone)
        self.port = free_port()
        # -I: no PYTHONPATH, no user site, not even the script's neighbours' imports
        # from the working directory.
        started = subprocess.Popen(
            [sys.executable, "-I", os.path.join(alone, "standin.py"), "--state", self.state,
             "--port", str(self.port), "--allow", "a.test", "--ready-file",
             os.path.join(self.dir, "ready")], cwd=alone, env={"PATH": os.environ["PATH"]},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        self.addCleanup(stop_process, started)
        self.assertTrue(eventually(lambda: os.path.exists(os.path.join(self.dir, "ready"))
                                   or started.poll() is not None, TIMEOUT, 0.05))
        self.log.seek(0)
        self.assertIsNone(started.poll(), self.log.read())
        self.assertEqual(self.reply()["code"], 0)

    def test_keep_answers_each_domain_with_its_first_pair(self):
        self.start(keep=True)
        first, again = self.reply()["data"], self.reply()["data"]
        other = self.reply("/api/ssl?domain=b%20c.test")["data"]
        self.assertEqual(first, again)
        self.assertNotEqual(first["key"], other["key"])

    def test_answers_by_domain_and_path(self):
        cases = [
            # target, status, code, msg
            ("/api/ssl?domain=a.test", 200, 0, ""),
            ("/api/ssl?x=1&domain=a%2Etest", 200, 0, ""),
            ("/api/ssl?domain=b+c.test", 200, 0, ""),
            ("/api/ssl?domain=b%20c.test", 200, 0, ""),
            ("/api/ssl?domain=other.test", 200, 403, "domain not served: other.test"),
            ("/api/ssl?domain=A.test", 200, 403, "domain not served: A.test"),
            ("/api/ssl", 200, 403, "domain not served: "),
            ("/api/ssl?domain=%zz", 400, 400, "malformed escape in query"),
            ("/api/other?domain=a.test", 404, 404, "not found: /api/other"),
            ("/r/1?domain=a.test", 404, 404, "not found: /r/1"),
        ]
        self.start()
        for target, status, code, msg in cases:
            with self.subTest(target=target):
                body = self.reply(target, status)
                self.assertEqual((body["code"], body["msg"]), (code, msg))
                self.assertEqual(body["data"] is None, code != 0)

    def test_modes(self):
        def status_and_code(target="/api/ssl?domain=a.test", accept=None):
            status, headers, body = self.get(target, {"Accept-Encoding": accept} if accept else {})
            if headers.get("Content-Encoding") == "gzip":
                return status, "gzip", json.loads(gzip.decompress(body))["code"]
            return status, headers.get("Location"), body and json.loads(body)["code"]

        cases = [
            # mode, target, Accept-Encoding, (status, "gzip" or Location, code)
            ("error-status", "/api/ssl?domain=a.test", None, (500, None, 0)),
            ("error-status", "/api/ssl?domain=x", None, (500, None, 403)),
            ("gzip", "/api/ssl?domain=a.test", "gzip", (200, "gzip", 0)),
            ("gzip", "/api/ssl?domain=a.test", "deflate, gzip;q=1", (200, "gzip", 0)),
            ("gzip", "/api/ssl?domain=a.test", "identity", (200, None, 0)),
            ("gzip", "/api/ssl?domain=a.test", None, (200, None, 0)),
            ("redirect:3", "/api/ssl?domain=a.test", None, (302, "/r/1?domain=a.test", b"")),
            ("redirect:3", "/r/1?domain=a.test", None, (302, "/r/2?domain=a.test", b"")),
            ("redirect:3", "/r/2?domain=a.test", None, (302, "/r/3?domain=a.test", b"")),
            ("redirect:3", "/r/3?domain=a.test", None, (200, None, 0)),
            ("redirect:3", "/r/4?domain=a.test", None, (404, None, 404)),
        ]
        service, running = None, None
        for mode, target, accept, expected in cases:
            with self.subTest(mode=mode, target=target, accept=accept):
                if mode != running:
                    if service:
                        self.stop(service)
                    service, running = self.start(mode), mode
                self.assertEqual(status_and_code(target, accept), expected)

    def test_slow_waits_and_still_stops_at_once(self):
        service = self.start("slow:1")
        started = time.monotonic()
        self.assertEqual(self.reply()["code"], 0)
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.stop(service)

        # An answer still pending is dropped, and holds up neither SIGTERM nor the exit.
        service = self.start("slow:3600")
        outcome = []

        def ask():
            try:
                outcome.append(self.get("/api/ssl?domain=a.test")[0])
            except (OSError, http.client.HTTPException) as error:
                outcome.append(type(error))

        pending = threading.Thread(target=ask)
        pending.start()
        time.sleep(0.5)
        self.stop(service)
        pending.join(TIMEOUT)
        self.assertEqual(outcome, [http.client.RemoteDisconnected])

    def test_restart_keeps_the_ca_and_serves_the_host_it_is_told(self):
        self.stop(self.start())
        ca = {name: read(os.path.join(self.state, name)) for name in ("ca.pem", "ca.key")}
        self.assertEqual(os.stat(os.path.join(self.state, "ca.key")).st_mode & 0o077, 0)
        self.start(host="certs.example.com")
        for host in ("certs.example.com", "127.0.0.1", "localhost"):
            with self.subTest(host=host):
                status, _, body = self.get("/api/ssl?domain=a.test", host=host)
                self.assertEqual((status, json.loads(body)["code"]), (200, 0))
        with self.assertRaisesRegex(ssl.SSLCertVerificationError, "Hostname mismatch"):
            self.get("/api/ssl?domain=a.test", host="other.example.com")
        for name, text in ca.items():
            self.assertEqual(read(os.path.join(self.state, name)), text, name)


if __name__ == "__main__":
    unittest.main()
