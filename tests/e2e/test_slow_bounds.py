"""The client's slow time bounds, once each, on the real binary: a peer that
never finishes TLS (10 s), a proxy that never answers CONNECT (1 minute) and a
server that stalls after the headers (60 s). Each run ends with its message,
no sooner than its bound and not long after, with nothing written to disk.
Together they take over two minutes.
"""
import os
import unittest

from harness import CLIENT, READ, SERVICE_HOST, SERVICE_PORT, ServiceTestCase
from hostile import SilentPeer

# libcurl checks the bounds about once a second; the rest is start-up.
LATE = 10


class SlowBounds(ServiceTestCase):
    def run_until_bound(self, env=None):
        return self.certpull("-domain", "d", "-key", f"{self.work}/ssl/site.key",
                             "-pem", f"{self.work}/ssl/site.pem", env=env)

    def assertEndsAtBound(self, run, message, seconds):
        self.assertEqual((run.code, run.stderr, run.stdout), (0, "", message + "\n"))
        self.assertGreaterEqual(run.seconds, seconds)
        self.assertLess(run.seconds, seconds + LATE)
        self.assertEqual(os.listdir(self.work), [])

    def test_a_peer_that_never_completes_tls(self):
        self.servers.append(SilentPeer(SERVICE_PORT))
        run = self.run_until_bound()
        self.assertEndsAtBound(run, CLIENT + "TLS handshake timeout after 10s", 10)

    def test_a_proxy_that_never_answers_connect(self):
        proxy = self.proxy(answer=False)
        run = self.run_until_bound(env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
        self.assertEndsAtBound(
            run, CLIENT + "proxy did not answer the tunnel request within 1m0s", 60)
        self.assertEqual(proxy.targets, [SERVICE_HOST])

    def test_a_server_that_stalls_after_the_headers(self):
        stall = b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"code":0'
        self.serve(lambda r: [stall, 90])
        run = self.run_until_bound()
        self.assertEndsAtBound(run, READ + "no data received for 60s", 60)


if __name__ == "__main__":
    unittest.main()
