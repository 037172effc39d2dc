"""Local servers that the end-to-end suites drive the real binary against, the
one way they run it (Started, run_binary) and the helpers they share.

Everything listens on 127.0.0.1 only, every socket has a timeout, and every server
is stopped by the test that started it.
"""
import fcntl
import hashlib
import json
import os
import pwd
import secrets
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

# The service side lives in standin.py, which stands alone; its pieces are the
# suites' too.
import standin
from standin import (SERVICE_HOST, SOCKET_TIMEOUT, Pki, Service, _Listener, eventually,
                     http_response, nodelay, openssl, read, read_head, write)

# Of the stand-in's, these serve the suites alone.
SERVICE_PORT = standin.SERVICE_PORT
close_listening = standin.close_listening
refusal_json = standin.refusal_json
stop_process = standin.stop_process

BIN = os.environ.get("CERTPULL_BIN", "")
# The test build of certpull-run, for the suites that drive the runner: its served
# checks keep to a quick schedule. SHIPPED_CHECK_RUN_BIN is the same program with
# the shipped schedule, for the tests of that schedule's timing.
RUN_BIN = os.environ.get("CERTPULL_RUN_BIN", "")
SHIPPED_CHECK_RUN_BIN = os.environ.get("CERTPULL_RUN_SHIPPED_CHECK_BIN", "")

# The fixed parts of the outcome lines of a run for -domain d.
URL = f"https://{SERVICE_HOST}/api/ssl?domain=d"
SUCCESS = " 执行成功\n"
REQUEST = " 请求失败 error:"
CLIENT = f'{REQUEST}Get "{URL}": '
REFUSED = " 接口返回错误 error:"
EMPTY_KEY = " 接口返回的私钥为空\n"
EMPTY_PEM = " 接口返回的证书为空\n"
UNREADABLE_KEY = " 接口返回的私钥无法解析\n"
UNREADABLE_PEM = " 接口返回的证书无法解析\n"
MISMATCH = " 接口返回的私钥与证书不匹配\n"
READ = " 读取响应失败 error:"
JSON = " json unmarshal error:"
WRITE = " 证书写入文件失败 error:"
RELOAD = " 重启nginx命令执行失败 error:"

# What follows "Usage of <argv[0]>:" in the help text.
USAGE = ("  -cmd string\n    \tnginx restart command\n"
         "  -domain string\n    \tdomain\n"
         "  -key string\n    \tcert key file path\n"
         "  -pem string\n    \tcert pem file path\n")


def runner_version(version, host):
    """certpull-run --version's line for a build of that version asking that host."""
    return f"certpull-run {version} (certificate service https://{host})\n"


def _matching_pair():
    """A real key and its self-signed certificate, as certpull accepts only a
    pair that belongs together."""
    directory = tempfile.mkdtemp(prefix="certpull-pair-")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=pair.test",
                        "-keyout", "key.pem", "-out", "cert.pem"],
                       cwd=directory, check=True, capture_output=True, timeout=60)
        with open(os.path.join(directory, "key.pem"), encoding="ascii") as key, \
                open(os.path.join(directory, "cert.pem"), encoding="ascii") as cert:
            return key.read(), cert.read()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# Key and certificate texts of a reply that passes the binary's checks.
KEY, PEM = _matching_pair()

# A bound for runs that should end at once: far above a healthy run, far
# below any of the client's time bounds.
QUICK_SECONDS = 8

# What a target held before a run, so that a run that must leave it can be
# told from one that wrote it.
OLD_KEY = "old key\n"
OLD_PEM = "old certificate\n"

# A user other than root that owns nothing of the tests'.
NOBODY = 65534

# Where root's runs keep their locks, one file per target directory.
LOCK_HOME = "/run/certpull"


def old_pair(directory, owner=None):
    """OLD_KEY and OLD_PEM as site.key and site.pem in directory (made if
    missing), given to owner when one is named; their paths."""
    os.makedirs(directory, exist_ok=True)
    key_path, pem_path = os.path.join(directory, "site.key"), os.path.join(directory, "site.pem")
    write(key_path, OLD_KEY, 0o600)
    write(pem_path, OLD_PEM)
    if owner is not None:
        for path in (key_path, pem_path):
            os.chown(path, owner, owner)
    return key_path, pem_path


def lock_file(directory):
    """The file a run of root's locks for the targets in directory."""
    info = os.stat(directory)
    return os.path.join(LOCK_HOME, f"{info.st_dev}-{info.st_ino}")


def wait_until(condition, seconds=20):
    """Waits for condition() to hold; fails the test when seconds pass first."""
    if not eventually(condition, seconds):
        raise AssertionError("timed out waiting")



def subject_hash(cert):
    """The name a certificate is filed under in a hashed directory, without the index."""
    return openssl("x509", "-noout", "-hash", "-in", cert).strip()


class ConnectProxy(_Listener):
    """An honest HTTP proxy that only tunnels (CONNECT); answer=False never answers."""

    def __init__(self, answer=True):
        self.answer = answer
        self.targets = []
        super().__init__()

    def serve(self, conn):
        head = read_head(conn)
        if head is None:
            return
        method, target, _ = head.decode("latin-1").split("\r\n")[0].split(" ", 2)
        self.targets.append(target)
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 X\r\nContent-Length: 0\r\n\r\n")
            return
        if not self.answer:
            conn.recv(1)  # until the client gives up
            return
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=SOCKET_TIMEOUT)
        nodelay(upstream)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self._pipe(conn, upstream)

    @staticmethod
    def _pipe(a, b):
        def copy(src, dst):
            try:
                while True:
                    chunk = src.recv(65536)
                    if not chunk:
                        break
                    dst.sendall(chunk)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        other = threading.Thread(target=copy, args=(b, a), daemon=True)
        other.start()
        copy(a, b)
        other.join(SOCKET_TIMEOUT)
        b.close()


class TlsProxy(ConnectProxy):
    """The CONNECT proxy behind TLS of its own, as an https:// proxy is."""

    def __init__(self, cert, key, answer=True):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        super().__init__(answer)

    def serve(self, conn):
        with self.context.wrap_socket(conn, server_side=True) as tls:
            super().serve(tls)


class Run:
    """What one run of the binary did; peak_kib is set only for a measured run."""

    def __init__(self, code, stdout, stderr, seconds, peak_kib=None):
        self.code = code
        self.raw_stdout = stdout
        self.stdout = stdout.decode("utf-8", "replace")
        self.stderr = stderr.decode("utf-8", "replace")
        self.seconds = seconds
        self.peak_kib = peak_kib


def run_env(extra=None):
    """This process's environment without proxy or trust settings, plus extra."""
    base = {k: v for k, v in os.environ.items()
            if k.lower() not in ("https_proxy", "http_proxy", "no_proxy", "all_proxy")
            and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    base.update(extra or {})
    return base


class Started:
    """The binary running in the background with run_env(env); finish() reaps it.

    measure=True reports its peak resident size in KiB. GNU time measures it, as
    the rusage of a child of this process would also count this process's pages
    at the fork. prefix is a tracer to run it under (see hostile.strace_delays).
    user runs it (and the prefix) as that user; binary is a copy of BIN that
    user can reach.
    """

    def __init__(self, args, env=None, cwd=None, argv0=None, measure=False, prefix=(), umask=None,
                 user=None, binary=BIN):
        env = run_env(env)
        command, executable = [argv0 or binary, *args], binary
        if prefix or measure:
            if argv0:
                raise ValueError("a wrapped run cannot choose the binary's argv[0]")
            command, executable = [*prefix, binary, *args], None
        if prefix:
            env = traced_env(env)
        self._usage = None
        if measure:
            self._usage = tempfile.NamedTemporaryFile(prefix="certpull-rss-", delete=False)
            self._usage.close()
            command = ["/usr/bin/time", "-o", self._usage.name, "-f", "%M", *command]
        # As that user alone: its own group, none of this process's groups.
        as_user = {} if user is None else {
            "user": user, "group": pwd.getpwuid(user).pw_gid, "extra_groups": []}
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            command, executable=executable, env=env, cwd=cwd,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **as_user,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self._out = {}
        self._readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                         for name, stream in (("stdout", self.proc.stdout),
                                              ("stderr", self.proc.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, name, stream):
        with stream:
            self._out[name] = stream.read()

    def finish(self, timeout=300):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        # Until standard output closes: a caller reading it waits that long too.
        for reader in self._readers:
            reader.join(SOCKET_TIMEOUT)
        seconds = time.monotonic() - self.started
        peak_kib = None
        if self._usage:
            with open(self._usage.name) as usage:
                peak_kib = int(usage.read().split()[-1])
            os.unlink(self._usage.name)
        return Run(self.proc.returncode, self._out["stdout"], self._out["stderr"], seconds,
                   peak_kib)


class ThrowawayUser:
    """A user made for one suite, with a home of its own (where its runs keep
    their lock), removed again by remove()."""

    def __init__(self):
        self.name = f"cpl{os.getpid()}{secrets.token_hex(2)}"
        subprocess.run(["useradd", "-m", "-s", "/usr/sbin/nologin", self.name], check=True,
                       capture_output=True, timeout=60)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir

    def remove(self):
        subprocess.run(["userdel", "-r", self.name], capture_output=True, timeout=60)


def run_binary(*args, timeout=300, **kw):
    """Runs the binary to its end; the keywords are those of Started."""
    return Started(args, **kw).finish(timeout)


def reply_json(key=KEY, pem=PEM, code=0, msg="", expire="2027-01-01 00:00:00"):
    """The service's reply, of the suites' own pair unless told otherwise."""
    return standin.reply_json(key, pem, code, msg, expire)


def ok_reply(request):
    return http_response(200, reply_json())


class ServiceTestCase(unittest.TestCase):
    """Gives each test a fresh PKI in a temporary directory, and helpers to serve and run."""

    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="certpull-pki-")
        cls.pki = Pki(cls.pki_dir)
        cls.empty_dir = tempfile.mkdtemp(prefix="certpull-nocerts-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)
        shutil.rmtree(cls.empty_dir, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="certpull-e2e-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def serve(self, handler, cert=None, keep_alive=False, later=None):
        cert, key = cert or self.pki.server
        service = Service(cert, key, handler, keep_alive=keep_alive, later=later)
        self.servers.append(service)
        return service

    def stop_servers(self):
        """Frees the service port for the next case of a table."""
        while self.servers:
            self.servers.pop().stop()

    def proxy(self, answer=True):
        proxy = ConnectProxy(answer)
        self.servers.append(proxy)
        return proxy

    def trust_env(self):
        """Trusts only the test CA, so runs don't pay for the system store."""
        return {"SSL_CERT_FILE": self.pki.path("ca.pem"), "SSL_CERT_DIR": self.empty_dir}

    def certpull(self, *args, env=None, **kw):
        """Runs the binary trusting the test CA; the keywords are those of run_binary."""
        full = self.trust_env()
        full.update(env or {})
        return run_binary(*args, env=full, **kw)

    def paths(self):
        return ["-key", os.path.join(self.work, "site.key"), "-pem", os.path.join(self.work, "site.pem")]

    def renew(self, key_path, pem_path, key=KEY, pem=PEM, extra=(), **kw):
        """One run against a service that replies key and pem; whatever the
        outcome, it is a line on standard output with exit status 0."""
        self.serve(lambda r: http_response(200, reply_json(key=key, pem=pem)))
        run = self.certpull("-domain", "d", "-key", key_path, "-pem", pem_path, *extra, **kw)
        self.stop_servers()
        self.assertEqual((run.code, run.stderr), (0, ""))
        return run

    def script(self, name, body):
        """An executable shell script in the test's directory."""
        path = os.path.join(self.work, name)
        write(path, "#!/bin/sh\n" + body, 0o755)
        return path



# A reload command for the runner's instances: it logs each run beside itself, prints a word
# and fails while a flag file is there.
RUNNER_RELOAD = 'echo ran >> "$0.log"\nprintf "reload output"\n[ ! -e "$0.fail" ]\n'


@unittest.skipUnless(RUN_BIN and BIN, "needs CERTPULL_RUN_BIN and CERTPULL_BIN")
class RunnerTestCase(ServiceTestCase):
    """certpull-run over instances in the test's own configuration and state directories.

    Each run asks the scripted service, which answers self.reply, unless the class names the
    domains the stand-in serves in STANDIN: then the stand-in runs for the whole test as
    self.service, and the runs trust its CA.
    """

    DOMAIN = "d"
    STANDIN = ()

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        self.conf_dir = os.path.join(self.work, "conf")
        self.state_dir = os.path.join(self.work, "state")
        os.mkdir(self.conf_dir, 0o755)
        self.reply = reply_json()
        self.reload_script = self.script("reload", RUNNER_RELOAD)
        self.service = None
        if self.STANDIN:
            from standin import StandIn  # it imports this module
            self.service_state = os.path.join(self.work, "service")
            os.mkdir(self.service_state)
            self.service = StandIn(self.service_state, list(self.STANDIN))
            self.servers.append(self.service)

    def trust_env(self):
        if self.service is None:
            return super().trust_env()
        return {"SSL_CERT_FILE": os.path.join(self.service_state, "ca.pem"),
                "SSL_CERT_DIR": self.service_state}

    def target(self, name):
        return os.path.join(self.work, name)

    def config(self, name="site", **values):
        values = {"domain": self.DOMAIN, "key": self.target(f"{name}.key"),
                  "pem": self.target(f"{name}.pem"), **values}
        text = "".join(f"{k}={v}\n" for k, v in values.items() if v is not None)
        write(os.path.join(self.conf_dir, f"{name}.conf"), text)

    def runner(self, *args, env=None, binary=None, **kw):
        """One run (of RUN_BIN unless binary is given); against the scripted service,
        self.requests counts what it was asked."""
        scripted = None
        if self.service is None:
            scripted = self.serve(lambda r: http_response(200, self.reply))
        run = self.certpull("--config-dir", self.conf_dir, "--state-dir", self.state_dir, *args,
                            env=env, binary=binary or RUN_BIN, **kw)
        if scripted is not None:
            self.requests = len(scripted.requests)
            self.stop_servers()
        return run

    def reloads(self):
        log = self.reload_script + ".log"
        return len(read(log).splitlines()) if os.path.exists(log) else 0

    def identity(self, *names):
        return [(os.stat(self.target(n)).st_ino, os.stat(self.target(n)).st_mtime_ns)
                for n in names]

    def state(self, name="site"):
        return json.loads(read(os.path.join(self.state_dir, f"{name}.json")))

    def certpull_line(self):
        """The line certpull itself prints for self.reply and the site's files and command."""
        service = self.serve(lambda r: http_response(200, self.reply))
        run = self.certpull("-domain", "d", "-key", self.target("site.key"), "-pem",
                            self.target("site.pem"), "-cmd", self.reload_script)
        del service
        self.stop_servers()
        return run.stdout.rstrip("\n")

class Nginx:
    """A real nginx with its own prefix under directory, started in the foreground.

    server_blocks is the text of the http block's servers; paths in it may be
    relative to the prefix.
    """

    def __init__(self, directory, server_blocks):
        self.prefix = directory
        self.conf = os.path.join(directory, "nginx.conf")
        for sub in ("logs", "tmp"):
            os.makedirs(os.path.join(directory, sub), exist_ok=True)
        with open(self.conf, "w") as conf:
            conf.write(self.config(server_blocks))
        self.proc = subprocess.Popen(self.command("-g", "daemon off;"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait_listening()

    def config(self, server_blocks):
        return f"""
user root root;
worker_processes 1;
error_log logs/error.log notice;
pid logs/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log logs/access.log;
    client_body_temp_path tmp/body;
    proxy_temp_path tmp/proxy;
    fastcgi_temp_path tmp/fastcgi;
    uwsgi_temp_path tmp/uwsgi;
    scgi_temp_path tmp/scgi;
    tcp_nodelay on;
    {server_blocks}
}}
"""

    def command(self, *args):
        return ["nginx", "-p", self.prefix + "/", "-c", self.conf, *args]

    def _wait_listening(self):
        pidfile = os.path.join(self.prefix, "logs", "nginx.pid")
        written = lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0
        if not eventually(lambda: self.proc.poll() is not None or written(), 20, 0.05):
            raise RuntimeError("nginx did not start in time")
        if self.proc.poll() is not None:
            raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
        time.sleep(0.2)

    def log(self, name="access.log"):
        with open(os.path.join(self.prefix, "logs", name)) as log:
            return log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stderr.close()


# The outcome lines of replies refused before anything is written.
def refused_replies(first, second):
    """(name, key, pem, outcome line) of replies made from the (key, pem) texts of
    two issuances that no server could load."""
    cut = first[1].index("-----END CERTIFICATE-----") // 2
    return (("key of one issuance, certificate of another", first[0], second[1], MISMATCH),
            ("certificate cut off half way", first[0], first[1][:cut], UNREADABLE_PEM))


def traced_env(env):
    """env for a run under a tracer: a run under ptrace cannot be stopped again by
    LeakSanitizer's exit check, so a sanitizer build skips that check for it."""
    if "ASAN_OPTIONS" not in env:
        return env
    return {**env, "ASAN_OPTIONS": env["ASAN_OPTIONS"] + ":detect_leaks=0"}


def free_port():
    """A port that is free on 127.0.0.1 now, for a server given its port in a
    configuration file, where port 0 would leave the test guessing."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def served_certificate(port, server_name):
    """The certificate, as PEM, that the TLS listener on 127.0.0.1:port presents
    for server_name; only its bytes matter, so it is not verified."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=server_name) as tls:
            return ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))


def first_certificate(text):
    """The first certificate block of a PEM text, in served_certificate's form."""
    begin = text.index("-----BEGIN CERTIFICATE-----")
    end = text.index("-----END CERTIFICATE-----", begin) + len("-----END CERTIFICATE-----")
    return ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(text[begin:end]))


def wait_served(port, server_name, certificate, seconds=30):
    """The certificate presented once it is the one given on three connections
    in a row, or the last one presented when the time is up: a server's reload
    completes after the command that asked for it, and until nginx's old
    workers have let go of the listener a connection may still meet one of
    them."""
    seen = []

    def settled():
        seen.append(served_certificate(port, server_name))
        return seen[-3:] == [certificate] * 3

    eventually(settled, seconds, 0.1)
    return seen[-1]


BUILD_DIR = os.path.dirname(os.path.abspath(BIN)) if BIN else ""


def cmake_cache(name):
    """A value from the build tree's CMakeCache.txt, or None."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep and key.split(":", 1)[0] == name:
                    return value
    except OSError:
        pass
    return None


def build_package(out_dir, build_dir=None):
    """The Debian package of the build tree (the suites' own unless build_dir is
    given), made with CPack into out_dir; its path."""
    cpack = cmake_cache("CMAKE_CPACK_COMMAND") or "cpack"
    built = subprocess.run([cpack, "-G", "DEB", "-B", out_dir], cwd=build_dir or BUILD_DIR,
                           capture_output=True, text=True, timeout=600)
    if built.returncode != 0:
        raise AssertionError(f"cpack failed:\n{built.stdout}{built.stderr}")
    debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb, cpack made {debs}")
    return os.path.join(out_dir, debs[0])


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE_BUILD_SECONDS = 1500
# The release before this one, (version, commit): named by its commit, which
# every clone's history holds, where its tag comes only with git fetch --tags.
PREVIOUS_RELEASE = ("0.3.0", "de6473b7df1523c554f8f5789a04b3535083019c")


def release_package(commit):
    """The .deb of an earlier release, built from its commit (only the programs) for this
    build's service host and compiler; its path. Built once per build tree and kept under
    it: the suites that need it wait for each other on a lock there."""
    host, compiler = cmake_cache("CERTPULL_SERVICE_HOST"), cmake_cache("CMAKE_CXX_COMPILER")
    key = hashlib.sha256(f"{commit} {host} {compiler}".encode()).hexdigest()[:12]
    kept = os.path.join(BUILD_DIR, "releases")
    os.makedirs(kept, exist_ok=True)
    out = os.path.join(kept, f"{commit[:12]}-{key}")
    with open(os.path.join(kept, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")] \
            if os.path.isdir(out) else []
        if len(debs) == 1:
            return os.path.join(out, debs[0])
        with tempfile.TemporaryDirectory(dir=kept, prefix="building-") as work:
            deb = _build_release(commit, host, compiler, work)
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            shutil.move(deb, out)
        return os.path.join(out, os.path.basename(deb))


def _build_release(commit, host, compiler, work):
    def step(*args, **kw):
        done = subprocess.run(args, capture_output=True, timeout=RELEASE_BUILD_SECONDS, **kw)
        if done.returncode != 0:
            raise AssertionError(f"{' '.join(args)} exited {done.returncode}:\n"
                                 f"{done.stdout[-3000:]!r}{done.stderr[-3000:]!r}")
        return done.stdout

    # A shallow clone lacks the commit: the suites fail rather than skip, so that
    # a run that never tried the upgrade cannot pass for one that did.
    if subprocess.run(["git", "-C", SOURCE_DIR, "cat-file", "-e", f"{commit}^{{commit}}"],
                      capture_output=True).returncode != 0:
        raise AssertionError(f"commit {commit} is not in this clone's history "
                             "(a shallow clone? git fetch --unshallow)")
    tree, build = os.path.join(work, "source"), os.path.join(work, "build")
    os.mkdir(tree)
    step("tar", "-x", "-C", tree, input=step("git", "-C", SOURCE_DIR, "archive", commit))
    cmake = cmake_cache("CMAKE_COMMAND") or "cmake"
    step(cmake, "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
         f"-DCERTPULL_SERVICE_HOST={host}", f"-DCMAKE_CXX_COMPILER={compiler}")
    step(cmake, "--build", build, f"-j{min(4, os.cpu_count() or 1)}")
    return build_package(os.path.join(work, "out"), build)


def service_address():
    """(host, port) the build's shipped programs ask for certificates."""
    host = cmake_cache("CERTPULL_SERVICE_HOST") or "certs.example.com"
    name, sep, port = host.rpartition(":")
    return (name, int(port)) if sep and port.isdigit() else (host, 443)
