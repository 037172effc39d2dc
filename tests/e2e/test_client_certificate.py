"""A client certificate shown to a service that requires one: nginx with
ssl_verify_client on as the service, directly and through a CONNECT proxy, and
a server that ends the handshake with an alert; certpull reads the identity
from its two variables, certpull-run from the host-wide setting."""
import os
import shutil
import subprocess
import unittest

from harness import (BIN, CLIENT, KEY, PEM, RUN_BIN, SERVICE_PORT, SUCCESS, Nginx,
                     ServiceTestCase, Service, cmake_cache, http_response, read, reply_json,
                     run_binary, run_env, traced_env, write)
from hostile import key_fragments, key_pair

REFUSED = CLIENT + "client certificate refused: "
UNREADABLE = CLIENT + "client certificate unreadable: "
MISMATCHED = CLIENT + "client certificate mismatched: "


def nginx_text(text):
    """text as a single-quoted nginx string, which reads backslash escapes."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class ClientCertificateCase(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client_ca = cls.pki.other_ca("clients")
        cls.good = cls.pki.issue("host", "DNS:host.certpull.test", ca="clients")
        cls.pki.other_ca("strangers")
        cls.stranger = cls.pki.issue("stranger", "DNS:host.certpull.test", ca="strangers")
        for _, key in (cls.good, cls.stranger):
            os.chmod(key, 0o600)

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        self.nginx = None

    def tearDown(self):
        if self.nginx:
            self.nginx.stop()
        super().tearDown()

    def start_nginx(self, reply=None, http2=True, gzip=False):
        """nginx on the service port, answering every client it verified."""
        cert, key = self.pki.server
        compress = "gzip on; gzip_types application/json; gzip_min_length 0;" if gzip else ""
        self.nginx = Nginx(os.path.join(self.work, "nginx"), f"""
    server {{
        listen 127.0.0.1:{SERVICE_PORT} ssl{" http2" if http2 else ""};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_client_certificate {self.client_ca};
        ssl_verify_client on;
        {compress}
        location = /api/ssl {{
            default_type application/json;
            return 200 {nginx_text(reply or reply_json())};
        }}
    }}""")

    def requests(self):
        return self.nginx.log().count("GET /api/ssl?domain=d ")

    def assertNoKeyLeftAtExit(self, command, env, site_key, http2=True, gzip=False):
        """Runs command under gdb against nginx serving a key made for the
        case, cores it as it exits and looks for any piece of that key."""
        key, pem = key_pair(self.pki_dir, "secret", ("-newkey", "rsa:2048"))
        reply = reply_json(key=key, pem=pem)
        self.start_nginx(reply, http2, gzip)
        core = os.path.join(self.work, "core")
        traced = subprocess.run(
            ["gdb", "-nx", "-batch", "-ex", "catch syscall exit_group", "-ex", "run",
             "-ex", f"gcore {core}", "-ex", "kill", "--args", *command],
            env=traced_env(run_env({**self.trust_env(), **env})), capture_output=True,
            text=True, timeout=120)
        sent = int(self.nginx.log().rsplit('" 200 ', 1)[1].split()[0])
        self.nginx.stop()
        self.nginx = None
        self.assertEqual(sent < len(reply), gzip, "the body went as it was asked")
        with open(core, "rb") as dumped:
            memory = dumped.read().decode("latin-1")
        os.unlink(core)
        self.assertEqual(read(site_key), key, traced.stdout)
        os.unlink(site_key)
        # The run's own memory is in the core: its arguments at least.
        self.assertTrue(all(arg in memory for arg in command[1:]), "no memory of the run")
        fragments = key_fragments(key)
        left = sum(f in memory for f in fragments)
        self.assertEqual(left, 0, f"{left} of {len(fragments)} pieces of the key are left in "
                         "memory")

    def copy_key(self, name, mode):
        path = os.path.join(self.work, name)
        shutil.copyfile(self.good[1], path)
        os.chmod(path, mode)
        return path


# A core of a run as it exits, taken by gdb: the programs cannot be dumped.
core_at_exit = unittest.skipIf(
    not shutil.which("gdb") or cmake_cache("CERTPULL_SANITIZE"),
    "needs gdb and a build without a sanitizer, whose heap keeps the blocks it quarantines")


@unittest.skipUnless(shutil.which("nginx"), "needs nginx")
class CertpullTest(ClientCertificateCase):
    def run_with(self, env):
        key, pem = os.path.join(self.work, "site.key"), os.path.join(self.work, "site.pem")
        run = self.certpull("-domain", "d", "-key", key, "-pem", pem, env=env)
        self.assertEqual((run.code, run.stderr), (0, ""))
        # The client key is never told, whatever the outcome.
        self.assertNotIn(read(self.good[1]).splitlines()[1], run.stdout)
        return run, key, pem

    def test_each_outcome_against_nginx(self):
        self.start_nginx()
        cert, key = self.good
        open_key = self.copy_key("open.key", 0o644)
        foreign_key = self.copy_key("foreign.key", 0o600)
        os.chown(foreign_key, 65534, 65534)
        missing = os.path.join(self.work, "missing.key")
        cert_var, key_var = "CERTPULL_CLIENT_CERT", "CERTPULL_CLIENT_KEY"
        cases = (
            ("the CA's certificate", {cert_var: cert, key_var: key}, SUCCESS, 1),
            ("no certificate", {},
             REFUSED + "400 No required SSL certificate was sent\n", 1),
            ("a certificate of another CA",
             {cert_var: self.stranger[0], key_var: self.stranger[1]},
             REFUSED + "400 The SSL certificate error\n", 1),
            ("another certificate's key", {cert_var: cert, key_var: self.stranger[1]},
             MISMATCHED + f"key {self.stranger[1]} does not match certificate {cert}\n", 0),
            ("a key others may read", {cert_var: cert, key_var: open_key},
             UNREADABLE + f"open {open_key}: mode 0644 lets group or others read it\n", 0),
            ("a key another user owns", {cert_var: cert, key_var: foreign_key},
             UNREADABLE + f"open {foreign_key}: owned by uid 65534, not by root or uid 0\n", 0),
            ("a missing key", {cert_var: cert, key_var: missing},
             UNREADABLE + f"open {missing}: no such file or directory\n", 0),
            ("a certificate without its key", {cert_var: cert},
             UNREADABLE + f"{cert_var} is set but {key_var} is not\n", 0),
        )
        for name, env, outcome, asked in cases:
            with self.subTest(name):
                before = self.requests()
                run, site_key, site_pem = self.run_with(env)
                self.assertTrue(run.stdout.endswith(outcome), run.stdout)
                # Refused locally before anything is sent.
                self.assertEqual(self.requests() - before, asked)
                written = outcome == SUCCESS
                self.assertEqual(os.path.exists(site_key), written)
                if written:
                    self.assertEqual((read(site_key), read(site_pem)), (KEY, PEM))
                    os.unlink(site_key)
                    os.unlink(site_pem)

    @core_at_exit
    def test_no_key_text_is_left_in_memory_at_the_exit(self):
        """A core of the run as it exits, with a client certificate shown,
        holds no piece of the key the service sent."""
        cert, client_key = self.good
        env = {"CERTPULL_CLIENT_CERT": cert, "CERTPULL_CLIENT_KEY": client_key}
        site_key = os.path.join(self.work, "site.key")
        for http2, gzip in ((True, False), (False, False), (True, True)):
            with self.subTest(http2=http2, gzip=gzip):
                self.assertNoKeyLeftAtExit(
                    [BIN, "-domain", "d", "-key", site_key, "-pem",
                     os.path.join(self.work, "site.pem")], env, site_key, http2, gzip)

    def test_through_a_connect_proxy(self):
        self.start_nginx()
        proxy = self.proxy()
        cert, key = self.good
        run, _, _ = self.run_with({"CERTPULL_CLIENT_CERT": cert, "CERTPULL_CLIENT_KEY": key,
                                   "https_proxy": f"http://127.0.0.1:{proxy.port}"})
        self.assertTrue(run.stdout.endswith(SUCCESS), run.stdout)
        self.assertEqual(proxy.targets, [f"127.0.0.1:{SERVICE_PORT}"])

    def test_only_the_services_origin_is_shown_the_certificate(self):
        """A redirect to another origin, another port or another name of the
        same server, reaches it without the certificate; one within the
        service's origin keeps it. Each server asks for a certificate and
        records whether one came."""
        cert, key = self.pki.server
        env = {"CERTPULL_CLIENT_CERT": self.good[0], "CERTPULL_CLIENT_KEY": self.good[1]}
        again = "/api/ssl?domain=d&again"

        def server(handler, port=SERVICE_PORT):
            serving = Service(cert, key, handler, port=port, client_ca=self.client_ca,
                              client_optional=True)
            self.servers.append(serving)
            return serving

        other = server(lambda r: http_response(200, reply_json()), port=0)
        cases = (
            ("another port", f"https://127.0.0.1:{other.port}{again}", [True], [False]),
            ("another name of the same server", f"https://localhost:{SERVICE_PORT}{again}",
             [True, False], []),
            ("the same origin", again, [True, True], []),
        )
        for name, location, service_saw, other_saw in cases:
            with self.subTest(name):
                other.client_shown.clear()
                service = server(lambda r: http_response(200, reply_json()) if "again" in r.target
                                 else http_response(302, headers=[f"Location: {location}"]))
                try:
                    run, _, _ = self.run_with(env)
                finally:
                    service.stop()
                    self.servers.remove(service)
                self.assertEqual(run.stdout, SUCCESS)
                self.assertEqual((service.client_shown, other.client_shown),
                                 (service_saw, other_saw))

    def test_a_handshake_ended_by_an_alert(self):
        """A server that verifies in the handshake refuses with an alert, not a page."""
        cert, key = self.pki.server
        service = Service(cert, key, lambda r: http_response(200, reply_json()),
                          client_ca=self.client_ca)
        self.servers.append(service)
        cases = (
            ("no certificate", {}, "certificate required"),
            ("a certificate of another CA", {"CERTPULL_CLIENT_CERT": self.stranger[0],
                                             "CERTPULL_CLIENT_KEY": self.stranger[1]},
             "unknown CA"),
        )
        for name, env, alert in cases:
            with self.subTest(name):
                run, _, _ = self.run_with(env)
                self.assertTrue(run.stdout.endswith(f'{REFUSED}TLS alert "{alert}"\n'),
                                run.stdout)
        self.assertEqual(service.requests, [])


@unittest.skipUnless(shutil.which("nginx") and RUN_BIN, "needs nginx and CERTPULL_RUN_BIN")
class RunnerTest(ClientCertificateCase):
    def setUp(self):
        super().setUp()
        self.conf_dir = os.path.join(self.work, "conf")
        os.mkdir(self.conf_dir, 0o755)
        self.site_key = os.path.join(self.work, "site.key")
        write(os.path.join(self.conf_dir, "site.conf"),
              f"domain=d\nkey={self.site_key}\npem={os.path.join(self.work, 'site.pem')}\n")

    def runner(self, *args, **kw):
        run = self.certpull("--config-dir", self.conf_dir, "--state-dir",
                            os.path.join(self.work, "state"), "--all", *args, binary=RUN_BIN,
                            **kw)
        self.assertEqual(run.stderr, "")
        return run

    def test_the_host_wide_setting_renews_every_instance(self):
        self.start_nginx()
        setting = os.path.join(self.conf_dir, "client.conf")
        cert, key = self.good
        open_key = self.copy_key("open.key", 0o640)
        cases = (
            ("no setting", None, 0o644, "client certificate refused: 400 No required SSL"),
            ("a key others may read", f"client_cert={cert}\nclient_key={open_key}\n", 0o644,
             f"client certificate unreadable: open {open_key}: mode 0640"),
            ("a setting others may write", f"client_cert={cert}\nclient_key={key}\n", 0o664,
             f"client certificate unreadable: configuration {setting}: mode 0664"),
            ("the CA's certificate", f"client_cert={cert}\nclient_key={key}\n", 0o644, None),
        )
        for name, text, mode, fault in cases:
            with self.subTest(name):
                if text is not None:
                    write(setting, text, mode)
                    os.chmod(setting, mode)
                run = self.runner()
                # The setting is not an instance: one line, the site's.
                self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
                self.assertIn("site", run.stdout)
                if fault:
                    self.assertIn(fault, run.stdout)
                    self.assertNotEqual(run.code, 0)
                    self.assertFalse(os.path.exists(self.site_key))
                else:
                    self.assertEqual(run.code, 0, run.stdout)
                    self.assertEqual(read(self.site_key), KEY)
        # Reached as a key's path is: root's link into another user's directory is refused.
        theirs = os.path.join(self.work, "theirs")
        os.mkdir(theirs)
        os.rename(setting, os.path.join(theirs, "client.conf"))
        os.chown(theirs, 65534, 65534)
        os.symlink(os.path.join(theirs, "client.conf"), setting)
        run = self.runner()
        self.assertIn(f"client certificate unreadable: open {setting}: directory {theirs} is "
                      "owned by uid 65534\n", run.stdout)
        self.assertNotEqual(run.code, 0)
        named = run_binary("--config-dir", self.conf_dir, "client", binary=RUN_BIN)
        self.assertEqual((named.code, named.stdout), (2, ""))
        self.assertIn("client: the host-wide client certificate setting, not an instance",
                      named.stderr)

    @core_at_exit
    def test_no_key_text_is_left_in_memory_at_the_exit(self):
        cert, key = self.good
        write(os.path.join(self.conf_dir, "client.conf"),
              f"client_cert={cert}\nclient_key={key}\n")
        self.assertNoKeyLeftAtExit(
            [RUN_BIN, "--config-dir", self.conf_dir, "--state-dir",
             os.path.join(self.work, "state"), "--all"], {}, self.site_key)

    def test_relative_paths_in_the_setting_are_refused(self):
        """A run's working directory is no place the operator chose: relative
        paths are refused as an instance's are, even where they would lead to
        the right files."""
        self.start_nginx()
        setting = os.path.join(self.conf_dir, "client.conf")
        cert, key = self.good
        shutil.copy(cert, os.path.join(self.work, "host.pem"))
        self.copy_key("host.key", 0o600)
        cases = (
            ("a relative certificate", f"client_cert=host.pem\nclient_key={key}\n",
             f'{setting}:1: client_cert is "host.pem", not an absolute path'),
            ("a relative key", f"client_cert={cert}\nclient_key=./host.key\n",
             f'{setting}:2: client_key is "./host.key", not an absolute path'),
        )
        for name, text, fault in cases:
            for mode in ("--check", "--force"):
                with self.subTest(name, mode=mode):
                    write(setting, text)
                    run = self.runner(mode, cwd=self.work)
                    self.assertIn(f"client certificate unreadable: {fault}\n", run.stdout)
                    self.assertNotEqual(run.code, 0)
                    self.assertFalse(os.path.exists(self.site_key))
        self.assertEqual(self.requests(), 0)


if __name__ == "__main__":
    unittest.main()
