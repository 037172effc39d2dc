"""The client's slow time bounds, once each, on the real binary: a peer that
never finishes TLS (10 s), an http or https proxy that never answers CONNECT
(1 minute), an https proxy that never finishes its own TLS (10 s), a server
that stalls after the headers (60 s) and peers that keep every phase alive
with a little data now and then (the whole request's 5 minutes), and a name
server that never answers (30 s for lookup and connection). Each run ends
with its message, no sooner than its bound and not long after, with nothing
written to disk. Also a FIFO target whose reader stalls (60 s without
progress). Runs of one test go at once; together they take about ten minutes
(605 s in one measured run).
"""
import itertools
import os
import unittest

from harness import (CLIENT, OLD_KEY, READ, REQUEST, SERVICE_HOST, SERVICE_PORT, WRITE, ServiceTestCase,
                     Started, TlsProxy, http_response, read, reply_json, run_binary, write)
from hostile import (FIFO_PEM, PIPE_BYTES, MuteNameServer, SilentPeer, can_mount, pipe_bytes,
                     private_names, stalled_reader)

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

    def test_proxies_that_never_open_the_tunnel(self):
        # All at once, each with its own proxy. Through an https proxy the
        # tunnel's minute starts only after the proxy's own handshake, and a
        # proxy that never finishes that handshake gets 10 s, not the minute.
        mute = self.proxy(answer=False)
        silent = SilentPeer()
        mute_tls = TlsProxy(*self.pki.server, answer=False)
        self.servers += [silent, mute_tls]
        tunnel = CLIENT + "proxy did not answer the tunnel request within 1m0s"
        cases = [
            ("an http proxy that never answers CONNECT", f"http://127.0.0.1:{mute.port}",
             tunnel, 60),
            ("an https proxy that never finishes its handshake",
             f"https://127.0.0.1:{silent.port}", CLIENT + "proxy TLS handshake timeout after 10s",
             10),
            ("an https proxy that never answers CONNECT", f"https://127.0.0.1:{mute_tls.port}",
             tunnel, 60),
        ]
        runs = [Started(["-domain", "d", "-key", f"{self.work}/{n}/site.key",
                         "-pem", f"{self.work}/{n}/site.pem"],
                        env={**self.trust_env(), "HTTPS_PROXY": proxy})
                for n, (_, proxy, _, _) in enumerate(cases)]
        for (name, _, message, seconds), run in sorted(zip(cases, runs), key=lambda c: c[0][3]):
            with self.subTest(name):
                self.assertEndsAtBound(run.finish(), message, seconds)
        self.assertEqual((mute.targets, mute_tls.targets), ([SERVICE_HOST], [SERVICE_HOST]))

    def test_the_whole_request_ends_after_five_minutes(self):
        # A little every 4 s keeps each phase's own bound from running out; the
        # three runs share the service and the 5 minutes. libcurl hands over
        # headers by the line, so there each piece is a whole line.
        def dribble(pieces):
            return itertools.chain.from_iterable((piece, 4) for piece in pieces)

        def redirect(hop):
            return http_response(302, headers=[f"Location: /api/ssl?domain=hops&hop={hop + 1}"])

        def handler(request):
            if request.target.startswith("/api/ssl?domain=headers"):
                return dribble([b"HTTP/1.1 200 OK\r\n"] + [b"X-Slow: x\r\n"] * 100)
            if request.target.startswith("/api/ssl?domain=body"):
                return itertools.chain([b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"],
                                       dribble([b"x"] * 100))
            # Each hop answers within 40 s with a redirect to the next.
            hop = int(request.target.rsplit("=", 1)[1]) if "hop=" in request.target else 0
            return [40, redirect(hop)]

        self.serve(handler)
        url = f"https://{SERVICE_HOST}/api/ssl?domain="
        whole = "request took longer than 5m0s"
        cases = [
            ("in the headers", "headers", f'{REQUEST}Get "{url}headers": {whole}'),
            ("in the body", "body", READ + whole),
            ("over seven redirects", "hops", f'{REQUEST}Get "{url}hops&hop=7": {whole}'),
        ]
        runs = [Started(["-domain", domain, "-key", f"{self.work}/{domain}/site.key",
                         "-pem", f"{self.work}/{domain}/site.pem"], env=self.trust_env())
                for _, domain, _ in cases]
        for (name, _, message), run in zip(cases, runs):
            with self.subTest(name):
                self.assertEndsAtBound(run.finish(timeout=400), message, 300)

    def test_a_name_server_that_never_answers(self):
        if not can_mount():
            self.skipTest("a mount namespace of its own needs root")
        # The system's resolver would wait 30 s five times over for each query;
        # the run gives the name its connect bound, and ends then, though the
        # lookup is still waiting. The service redirects to a name, the
        # proxy has one: both lookups meet the mute server.
        mute = MuteNameServer()
        self.servers.append(mute)
        named = f"https://service.certpull.test:{SERVICE_PORT}/api/ssl?domain=d"
        self.serve(lambda r: http_response(302, headers=[f"Location: {named}"]))
        cases = [
            ("the proxy's name", {"HTTPS_PROXY": "http://proxy.certpull.test:3128"},
             CLIENT + "resolving proxy proxy.certpull.test timed out after 30s"),
            ("a redirect target's name", {},
             f'{REQUEST}Get "{named}": resolving service.certpull.test timed out after 30s'),
        ]
        runs = []
        for n, (_, env, _) in enumerate(cases):
            os.mkdir(os.path.join(self.work, str(n)))
            runs.append(Started(["-domain", "d", "-key", f"{self.work}/{n}/ssl/site.key",
                                 "-pem", f"{self.work}/{n}/ssl/site.pem"],
                                env={**self.trust_env(), **env},
                                prefix=private_names(os.path.join(self.work, str(n)),
                                                     resolver_options="options timeout:30 attempts:5\n")))
        for (name, _, message), run in zip(cases, runs):
            with self.subTest(name):
                run = run.finish()
                self.assertEqual((run.code, run.stderr, run.stdout), (0, "", message + "\n"))
                self.assertGreaterEqual(run.seconds, 30)
                self.assertLess(run.seconds, 30 + LATE)
        for n in range(len(cases)):
            self.assertEqual(sorted(os.listdir(os.path.join(self.work, str(n)))),
                             ["hosts", "nsswitch.conf", "resolv.conf"])
        self.assertGreaterEqual(mute.queries, len(cases))

    def test_a_server_that_stalls_after_the_headers(self):
        stall = b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"code":0'
        self.serve(lambda r: [stall, 90])
        run = self.run_until_bound()
        self.assertEndsAtBound(run, READ + "no data received for 60s", 60)


    def test_a_fifo_target_whose_reader_stalls(self):
        # The reader stops once the pipe is full: the write ends after the
        # 60 s without progress, the key as it was, no file left beside it.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        key_path, pem_path = f"{ssl}/site.key", f"{ssl}/site.pem"
        write(key_path, OLD_KEY, 0o600)
        os.mkfifo(pem_path)
        reader = stalled_reader(pem_path)
        self.addCleanup(os.close, reader)
        self.serve(lambda r: http_response(200, reply_json(pem=FIFO_PEM)))
        run = self.certpull("-domain", "d", "-key", key_path, "-pem", pem_path)
        self.assertEqual((run.code, run.stderr, run.stdout),
                         (0, "", f"{WRITE}write {pem_path}: no progress for 60s\n"))
        self.assertGreaterEqual(run.seconds, 60)
        self.assertLess(run.seconds, 60 + LATE)
        self.assertEqual(pipe_bytes(reader), PIPE_BYTES)
        self.assertEqual(read(key_path), OLD_KEY)
        self.assertEqual(sorted(os.listdir(ssl)), ["site.key", "site.pem"])

# A test program that asks for each domain of its command line in one session.
PROBE = os.environ.get("CERTPULL_SESSION_PROBE", "")


class SessionBounds(ServiceTestCase):
    def test_a_stalled_request_of_a_session_ends_by_its_own_bound(self):
        # Kept for the second request, which then stalls with no byte of a reply.
        def handler(request):
            if request.target.endswith("domain=b"):
                return [90, None]
            return http_response(200, reply_json(), close=False)

        service = self.serve(handler, keep_alive=True)
        run = run_binary("a", "b", "c", binary=PROBE, env=self.trust_env())
        self.assertEqual((run.code, run.stderr), (0, ""))
        stalled = (f'请求失败 error:Get "https://{SERVICE_HOST}/api/ssl?domain=b": '
                   "no data received for 60s")
        self.assertEqual(run.stdout.splitlines(), ["ok a", stalled, "ok c"])
        self.assertEqual(service.connections, 2)


if __name__ == "__main__":
    unittest.main()
