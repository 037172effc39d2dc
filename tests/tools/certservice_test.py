"""End-to-end checks of the stand-in certificate service (tools/certservice).

Starts the real executable on a free loopback port, talks HTTPS to it trusting only its
own CA, and checks the certificate material with the openssl command line tool.
"""
import contextlib
import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from datetime import datetime, timezone

BIN = os.environ.get("CERTSERVICE_BIN", "")
TIMEOUT = 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, text=True,
                          check=True).stdout


class Running:
    def __init__(self, state, port, log):
        self.state, self.port, self.log = state, port, log

    def get(self, target, headers=None):
        context = ssl.create_default_context(cafile=os.path.join(self.state, "ca.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context,
                                                 timeout=TIMEOUT)
        try:
            connection.request("GET", target, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()


@unittest.skipUnless(BIN, "CERTSERVICE_BIN is not set")
class CertserviceTest(unittest.TestCase):
    ALLOWED = "a.test,b c.test"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.state = os.path.join(self.dir.name, "state")

    @contextlib.contextmanager
    def service(self, mode="normal"):
        port, ready = free_port(), os.path.join(self.dir.name, "ready")
        log = open(os.path.join(self.dir.name, "log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen([BIN, "--state", self.state, "--port", str(port), "--allow",
                                    self.ALLOWED, "--mode", mode, "--ready-file", ready],
                                   stderr=log)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not os.path.exists(ready):
                self.assertIsNone(process.poll(), "service ended before it was ready")
                self.assertLess(time.monotonic(), deadline, "service never became ready")
                time.sleep(0.05)
            with open(ready) as f:
                self.assertEqual(int(f.read()), process.pid)
            yield Running(self.state, port, log)
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        self.assertFalse(os.path.exists(ready))

    def reply(self, running, target="/api/ssl?domain=a.test", status=200):
        got_status, _, body = running.get(target)
        self.assertEqual(got_status, status, body)
        return json.loads(body)

    def test_issues_a_fresh_pair_that_verifies(self):
        with self.service() as running:
            first = self.reply(running)["data"]
            second = self.reply(running)["data"]
            log = running.log
            log.seek(0)
            self.assertIn("GET /api/ssl?domain=a.test 200", log.read())
        with open(os.path.join(self.state, "ca.pem")) as f:
            ca = f.read()
        self.assertTrue(first["pem"].endswith(ca))
        leaf = first["pem"][: -len(ca)]
        self.assertEqual(leaf.count("BEGIN CERTIFICATE"), 1)

        ca_file = os.path.join(self.state, "ca.pem")
        self.assertIn(": OK", openssl("verify", "-CAfile", ca_file, "-purpose", "sslserver",
                                      data=leaf))
        self.assertEqual(openssl("x509", "-noout", "-pubkey", data=leaf),
                         openssl("pkey", "-pubout", data=first["key"]))
        text = openssl("x509", "-noout", "-subject", "-ext", "subjectAltName", data=leaf)
        self.assertIn("CN = a.test", text)
        self.assertIn("DNS:a.test", text)
        not_after = openssl("x509", "-noout", "-enddate", data=leaf).strip().split("=", 1)[1]
        self.assertEqual(datetime.strptime(not_after, "%b %d %H:%M:%S %Y GMT"),
                         datetime.strptime(first["expire_time"], "%Y-%m-%d %H:%M:%S"))
        days = (datetime.strptime(first["expire_time"], "%Y-%m-%d %H:%M:%S")
                - datetime.now(timezone.utc).replace(tzinfo=None)).days
        self.assertIn(days, (89, 90))

        self.assertNotEqual(first["key"], second["key"])
        self.assertNotEqual(openssl("x509", "-noout", "-serial", data=leaf),
                            openssl("x509", "-noout", "-serial", data=second["pem"]))

    def test_answers_by_domain_and_path(self):
        cases = [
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
        with self.service() as running:
            for target, status, code, msg in cases:
                with self.subTest(target=target):
                    body = self.reply(running, target, status)
                    self.assertEqual((body["code"], body["msg"]), (code, msg))
                    self.assertEqual(body["data"] is None, code != 0)

    def test_error_status_keeps_the_body(self):
        with self.service("error-status") as running:
            self.assertEqual(self.reply(running, status=500)["code"], 0)
            self.assertEqual(self.reply(running, "/api/ssl?domain=x", status=500)["code"], 403)

    def test_gzip_only_when_accepted(self):
        with self.service("gzip") as running:
            for accept, compressed in [("gzip", True), ("deflate, gzip;q=1", True),
                                       ("identity", False), (None, False)]:
                with self.subTest(accept=accept):
                    headers = {"Accept-Encoding": accept} if accept else {}
                    status, reply_headers, body = running.get("/api/ssl?domain=a.test", headers)
                    self.assertEqual(status, 200)
                    self.assertEqual(reply_headers.get("Content-Encoding") == "gzip", compressed)
                    if compressed:
                        body = gzip.decompress(body)
                    self.assertEqual(json.loads(body)["code"], 0)

    def test_redirect_chain(self):
        with self.service("redirect:3") as running:
            target, hops = "/api/ssl?domain=a.test", []
            for _ in range(5):
                status, headers, body = running.get(target)
                if status != 302:
                    break
                target = headers["Location"]
                hops.append(target)
            self.assertEqual(hops, [f"/r/{n}?domain=a.test" for n in (1, 2, 3)])
            self.assertEqual((status, json.loads(body)["code"]), (200, 0))
            self.assertEqual(self.reply(running, "/r/4?domain=a.test", 404)["code"], 404)

    def test_slow_waits_and_still_stops_cleanly(self):
        with self.service("slow:1") as running:
            started = time.monotonic()
            self.assertEqual(self.reply(running)["code"], 0)
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
        # A pending slow answer must not hold up SIGTERM (service() asserts exit status 0).
        with self.service("slow:3600") as running:
            outcome = []

            def ask():
                try:
                    outcome.append(running.get("/api/ssl?domain=a.test")[0])
                except (OSError, http.client.HTTPException) as error:
                    outcome.append(type(error))

            pending = threading.Thread(target=ask)
            pending.start()
            time.sleep(0.5)
        pending.join(TIMEOUT)
        self.assertEqual(outcome, [http.client.RemoteDisconnected])  # dropped, not answered

    def test_restart_reuses_the_ca(self):
        with self.service() as running:
            self.reply(running)
        files = {}
        for name in ("ca.pem", "ca.key", "server.pem", "server.key"):
            with open(os.path.join(self.state, name)) as f:
                files[name] = f.read()
        self.assertEqual(os.stat(os.path.join(self.state, "ca.key")).st_mode & 0o077, 0)
        with self.service() as running:
            self.assertEqual(self.reply(running)["code"], 0)  # trusts the same ca.pem
        for name, text in files.items():
            with open(os.path.join(self.state, name)) as f:
                self.assertEqual(f.read(), text, name)


if __name__ == "__main__":
    unittest.main()
