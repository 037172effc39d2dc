"""Several certificate requests in one session against a local HTTPS service:
one connection while the service keeps it open, a new one when it closes, and
each request a GET of its own, under its own bounds."""
import itertools
import os
import unittest

from harness import (SERVICE_HOST, SERVICE_PORT, Nginx, ServiceTestCase, http_response, reply_json,
                     run_binary)
from hostile import PeerFaults

# A test program that asks for each domain of its command line in one session.
PROBE = os.environ.get("CERTPULL_SESSION_PROBE", "")


def reply(close):
    return lambda request: http_response(200, reply_json(), close=close)


class Session(ServiceTestCase):
    def session(self, *domains, env=None):
        """The probe's lines, one per domain."""
        run = run_binary(*domains, binary=PROBE, env={**self.trust_env(), **(env or {})})
        self.assertEqual((run.code, run.stderr), (0, ""))
        return run.stdout.splitlines()

    def test_each_fault_reads_the_same_first_and_later_through_a_proxy(self):
        # Later: after a request the service answered on the connection it
        # keeps, or, for a certificate of its own, on a connection it closed.
        faults = PeerFaults(self.pki)
        for name, handler, cert, message in faults.rows():
            for later in (False, True):
                with self.subTest(name, later=later):
                    def kept_first(request, handler=handler, cert=cert):
                        if request.target.endswith("domain=a"):
                            return http_response(200, reply_json(), close=cert is not None)
                        # The fault's reply ends the connection, as on a first request.
                        actions = handler(request)
                        return itertools.chain(
                            [actions] if isinstance(actions, bytes) else actions, [None])
                    if later:
                        self.serve(kept_first, keep_alive=True, later=cert)
                    else:
                        self.serve(handler, cert)
                    proxy = self.proxy()
                    lines = self.session(*(("a", "d") if later else ("d",)),
                                         env={"https_proxy": f"http://127.0.0.1:{proxy.port}"})
                    self.stop_servers()
                    self.assertEqual(lines, (["ok a"] if later else []) + [message.lstrip(" ")])
                    self.assertEqual(set(proxy.targets), {SERVICE_HOST})

    def test_one_connection_while_the_service_keeps_it(self):
        cases = [
            # (service reads on after a reply, reply says close, connections)
            (True, False, 1),
            (True, True, 3),
            # A reply that promised to keep the connection, which closes anyway.
            (False, False, 3),
        ]
        for keep_alive, close, connections in cases:
            with self.subTest(keep_alive=keep_alive, close=close):
                service = self.serve(reply(close), keep_alive=keep_alive)
                self.assertEqual(self.session("a", "b", "c"), ["ok a", "ok b", "ok c"])
                self.assertEqual([r.target for r in service.requests],
                                 ["/api/ssl?domain=a", "/api/ssl?domain=b", "/api/ssl?domain=c"])
                self.assertEqual(service.connections, connections)
                self.stop_servers()

    def test_nothing_of_a_request_carries_over(self):
        def handler(request):
            if request.target == "/api/ssl?domain=a":
                return http_response(302, headers=["Location: /moved"], close=False)
            if request.target == "/api/ssl?domain=cut":
                # More body promised than sent: the reply is read short.
                return [http_response(200, reply_json(), close=False)[:-10], None]
            return http_response(200, reply_json(), close=False)

        service = self.serve(handler, keep_alive=True)
        lines = self.session("a", "b", "cut", "c")
        self.assertEqual(lines[:2], ["ok a", "ok b"])
        self.assertRegex(lines[2], "^读取响应失败 error:")
        self.assertEqual(lines[3], "ok c")
        first, moved, second, _, third = service.requests
        self.assertEqual((moved.target, moved.header("referer")),
                         ("/moved", f"https://{SERVICE_HOST}/api/ssl?domain=a"))
        # The redirect and the next request went over the kept connection;
        # only the one cut off was closed.
        self.assertEqual(service.connections, 2)
        for later in (second, third):
            self.assertEqual(later.headers, first.headers)

    def test_a_stall_short_of_the_bound_keeps_the_connection(self):
        # Kept for the second request, whose reply comes after a pause;
        # the stall that runs out the bound is in test_slow_bounds.
        def handler(request):
            reply = http_response(200, reply_json(), close=False)
            return [2, reply] if request.target.endswith("domain=b") else reply

        service = self.serve(handler, keep_alive=True)
        self.assertEqual(self.session("a", "b", "c"), ["ok a", "ok b", "ok c"])
        self.assertEqual(service.connections, 1)

    def test_one_http2_connection_against_nginx(self):
        cert, key = self.pki.server
        body = os.path.join(self.work, "reply.json")
        with open(body, "w") as out:
            out.write(reply_json())
        cases = [
            # (requests nginx takes on one connection, connections it logs)
            (100, ["1", "1", "1"]),
            # It ends the connection (GOAWAY) after two.
            (2, ["1", "1", "2"]),
        ]
        for requests, connections in cases:
            with self.subTest(requests=requests):
                nginx = Nginx(os.path.join(self.work, f"nginx{requests}"), f"""
    log_format probe '$server_protocol|$connection|$arg_domain';
    server {{
        listen 127.0.0.1:{SERVICE_PORT} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        keepalive_requests {requests};
        access_log logs/probe.log probe;
        location = /api/ssl {{
            default_type application/json;
            alias {body};
        }}
    }}""")
                self.servers.append(nginx)
                self.assertEqual(self.session("a", "b", "c"), ["ok a", "ok b", "ok c"])
                lines = [line.split("|") for line in nginx.log("probe.log").split()]
                self.assertEqual(lines, [["HTTP/2.0", n, d] for n, d in zip(connections, "abc")])
                self.stop_servers()


if __name__ == "__main__":
    unittest.main()
