"""The certificate request of the real binary against a local HTTPS service."""
import os
import unittest

from harness import (CLIENT, JSON, QUICK_SECONDS, READ, REFUSED, REQUEST, SERVICE_HOST,
                     SERVICE_PORT, SUCCESS, URL, ServiceTestCase, TlsProxy, http_response, ok_reply, reply_json)
from hostile import MiB, can_mount, private_names


class Reply(ServiceTestCase):
    def fetch(self, handler, domain="example.com", env=None):
        self.service = self.serve(handler)
        return self.certpull("-domain", domain, *self.paths(), env=env)

    def assertOutcome(self, run, outcome):
        self.assertEqual((run.code, run.stderr, run.stdout), (0, "", outcome))

    def test_success_writes_nothing_but_the_line(self):
        run = self.fetch(ok_reply)
        self.assertOutcome(run, SUCCESS)

    def test_request_line_and_headers(self):
        self.fetch(ok_reply, domain="a b/ü~x.-_")
        [request] = self.service.requests
        self.assertEqual(request.method, "GET")
        self.assertEqual(request.target, "/api/ssl?domain=a+b%2F%C3%BC~x.-_")
        names = sorted(name for name, _ in request.headers)
        self.assertEqual(names, ["accept-encoding", "host", "user-agent"])
        self.assertEqual(request.header("accept-encoding"), "gzip")
        self.assertEqual(request.header("host"), SERVICE_HOST)
        self.assertRegex(request.header("user-agent"), r"^libcurl/\d+\.\d+\.\d+")

    def test_status_is_not_judged_and_body_is(self):
        cases = [
            (lambda r: http_response(500, reply_json()), SUCCESS),
            (lambda r: http_response(404, reply_json()), SUCCESS),
            (lambda r: http_response(200, reply_json(code=1, msg="域名未授权")), REFUSED + "域名未授权\n"),
            (lambda r: http_response(200, reply_json(code=-7, msg="")), REFUSED + "\n"),
            (lambda r: http_response(200, reply_json(), compress=True), SUCCESS),
        ]
        for handler, outcome in cases:
            with self.subTest(outcome=outcome):
                run = self.fetch(handler)
                self.stop_servers()
                self.assertOutcome(run, outcome)

    def test_gzip_bodies_at_the_output_steps_and_the_bound(self):
        # Inflated to exactly a step of the output's growth (its first, its
        # largest), to exactly 16 MiB, and one byte over.
        def padded(size):
            body = reply_json().encode()
            room = size - len(body) - len(b'"pad":"",')
            return body[:1] + b'"pad":"' + b"x" * room + b'",' + body[1:]
        cases = [(4096, SUCCESS), (128 * 1024, SUCCESS), (16 * MiB, SUCCESS),
                 (16 * MiB + 1, READ + "response body larger than 16 MiB\n")]
        for size, outcome in cases:
            with self.subTest(size=size):
                reply = http_response(200, padded(size), compress=True)
                run = self.fetch(lambda r: reply)
                self.stop_servers()
                self.assertOutcome(run, outcome)

    def test_undecodable_bodies_fail_with_the_json_prefix(self):
        for body in [b"<html>oops</html>", b"", b"\xef\xbb\xbf{}", b'{"code":0} {}', b'{"code":"0"}']:
            with self.subTest(body=body):
                run = self.fetch(lambda r: http_response(200, body))
                self.stop_servers()
                self.assertTrue(run.stdout.startswith(JSON), run.stdout)
                self.assertTrue(run.stdout.endswith("\n") and run.stdout.count("\n") == 1)


class Redirects(ServiceTestCase):
    def chain(self, hops, final=None, location=lambda n: f"/hop/{n}"):
        """Redirects hops times, then answers final."""
        def handler(request):
            step = 0 if request.target.startswith("/api/") else int(request.target.rsplit("/", 1)[1])
            if step < hops:
                return http_response(302, "moved", [f"Location: {location(step + 1)}"])
            return final or http_response(200, reply_json())
        return self.serve(handler)

    def test_nine_redirects_are_followed_with_referer(self):
        service = self.chain(9)
        run = self.certpull("-domain", "d", *self.paths())
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual(len(service.requests), 10)
        self.assertIsNone(service.requests[0].header("referer"))
        self.assertEqual(service.requests[1].header("referer"), URL)
        self.assertEqual(service.requests[9].header("referer"), f"https://{SERVICE_HOST}/hop/8")

    def test_tenth_redirect_fails_naming_the_location_as_written(self):
        service = self.chain(10, location=lambda n: f"hop/{n}" if n == 10 else f"/hop/{n}")
        run = self.certpull("-domain", "d", *self.paths())
        self.assertEqual(run.stdout, f'{REQUEST}Get "hop/10": stopped after 10 redirects\n')
        self.assertEqual(len(service.requests), 10)

    def test_absolute_and_relative_locations(self):
        absolute = f"https://{SERVICE_HOST}/hop/2"
        service = self.chain(2, location=lambda n: absolute if n == 2 else "../hop/1")
        run = self.certpull("-domain", "d", *self.paths())
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual([r.target for r in service.requests][1:], ["/hop/1", "/hop/2"])

    def test_redirect_without_location_or_other_status_is_the_reply(self):
        for reply in (http_response(301, reply_json()),
                      http_response(300, reply_json(), ["Location: /hop/1"])):
            with self.subTest(reply=reply[:12]):
                self.serve(lambda r: reply)
                run = self.certpull("-domain", "d", *self.paths())
                self.stop_servers()
                self.assertEqual(run.stdout, SUCCESS)

    def test_redirect_to_plain_http_is_refused(self):
        # Refused before any proxy for plain http could be asked.
        target = f"http://127.0.0.1:{SERVICE_PORT}/api/ssl?domain=d"
        refused = f'{REQUEST}Get "{target}": redirect to a non-https address refused\n'
        cases = [
            ("an http proxy set, a redirect with a body", "moved",
             {"HTTP_PROXY": "http://127.0.0.1:1"}),
            ("no proxy, a redirect without a body", "", {}),
        ]
        for name, body, env in cases:
            with self.subTest(name):
                service = self.serve(lambda r: http_response(302, body, [f"Location: {target}"]))
                run = self.certpull("-domain", "d", *self.paths(), env=env)
                self.stop_servers()
                self.assertEqual((run.code, run.stderr, run.stdout), (0, "", refused))
                self.assertLess(run.seconds, QUICK_SECONDS)
                self.assertEqual(len(service.requests), 1)
                self.assertEqual(os.listdir(self.work), [])


class Proxy(ServiceTestCase):
    def test_https_proxy_tunnels_and_no_proxy_bypasses(self):
        self.serve(ok_reply)
        proxy = self.proxy()
        address = f"127.0.0.1:{proxy.port}"
        cases = [
            ({"HTTPS_PROXY": f"http://{address}"}, 1),
            ({"https_proxy": address}, 1),
            ({"HTTPS_PROXY": "", "https_proxy": f"http://{address}"}, 1),
            ({"HTTPS_PROXY": f"http://{address}", "NO_PROXY": "127.0.0.0/8"}, 0),
            ({"HTTPS_PROXY": f"http://{address}", "no_proxy": f"127.0.0.1:{SERVICE_PORT}"}, 0),
            ({"HTTPS_PROXY": f"http://{address}", "NO_PROXY": "127.0.0.1:1"}, 1),
            ({"HTTPS_PROXY": f"http://{address}", "NO_PROXY": "*"}, 0),
            ({"HTTP_PROXY": f"http://{address}"}, 0),
            ({"HTTPS_PROXY": "proxy\x01host"}, 0),
        ]
        for env, tunnels in cases:
            with self.subTest(env=env):
                before = len(proxy.targets)
                run = self.certpull("-domain", "d", *self.paths(), env=env)
                self.assertEqual(run.stdout, SUCCESS)
                self.assertEqual(proxy.targets[before:], [SERVICE_HOST] * tunnels)

    def test_https_proxy_is_verified_against_the_same_store(self):
        self.serve(ok_reply)
        proxy = TlsProxy(*self.pki.server)
        self.servers.append(proxy)
        env = {"HTTPS_PROXY": f"https://127.0.0.1:{proxy.port}"}
        run = self.certpull("-domain", "d", *self.paths(), env=env)
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual(proxy.targets, [SERVICE_HOST])
        env["SSL_CERT_FILE"] = self.pki.other_ca("proxyless")
        env["SSL_CERT_DIR"] = self.empty_dir
        run = self.certpull("-domain", "d", *self.paths(), env=env)
        self.assertRegex(run.stdout, '^' + REQUEST + r'Get "https://[^"]+": .*certificate')
        self.assertEqual(len(proxy.targets), 1)

    def test_unreachable_proxy_fails_as_client_error(self):
        run = self.certpull("-domain", "d", *self.paths(), env={"HTTPS_PROXY": "http://127.0.0.1:1"})
        self.assertTrue(run.stdout.startswith(CLIENT), run.stdout)


class Names(ServiceTestCase):
    """Names the run looks up itself, in a mount namespace of its own whose
    hosts file names the proxy and the service, and whose name server is not
    there (a lookup it sends fails at once)."""

    def test_proxy_and_redirect_target_by_name(self):
        if not can_mount():
            self.skipTest("a mount namespace of its own needs root")
        proxy = self.proxy()
        named = f"https://service.certpull.test:{SERVICE_PORT}/api/ssl?domain=d"

        def handler(request):
            if request.header("host").startswith("service.certpull.test"):
                return http_response(200, reply_json())
            return http_response(302, headers=[f"Location: {named}"])
        service = self.serve(handler, self.pki.issue("named",
                                                     "IP:127.0.0.1,DNS:service.certpull.test"))
        hosts = "127.0.0.1 localhost proxy.certpull.test service.certpull.test\n"
        cases = [
            # The redirect target's name is known only here, not to the proxy.
            ("a proxy by name, the redirect past it",
             {"HTTPS_PROXY": f"http://PROXY.certpull.test:{proxy.port}",
              "NO_PROXY": ".certpull.test"}, SUCCESS, [SERVICE_HOST]),
            ("a proxy whose name nobody knows",
             {"HTTPS_PROXY": f"http://nowhere.certpull.test:{proxy.port}"},
             CLIENT + "Could not resolve proxy: nowhere.certpull.test\n", []),
            ("a redirect to a name, no proxy", {}, SUCCESS, []),
        ]
        for name, env, outcome, tunnels in cases:
            with self.subTest(name):
                before, asked = len(proxy.targets), len(service.requests)
                run = self.certpull("-domain", "d", *self.paths(), env=env,
                                    prefix=private_names(self.work, hosts))
                self.assertEqual((run.code, run.stderr, run.stdout), (0, "", outcome))
                self.assertLess(run.seconds, QUICK_SECONDS)
                self.assertEqual(proxy.targets[before:], tunnels)
                self.assertEqual(len(service.requests) - asked, 2 if outcome == SUCCESS else 0)


if __name__ == "__main__":
    unittest.main()
