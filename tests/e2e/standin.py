#!/usr/bin/env python3
"""The stand-in certificate service: a scriptable HTTPS server answering as the real one
does, as a program of its own for the demo and the suites that run the whole
job. It needs only python3 and the openssl command.

It listens on 127.0.0.1:N only and answers GET /api/ssl?domain=D with a new key
and a 90-day certificate for D, signed by its CA (the certificate followed by
the CA's), when D is one of --allow (exact match), and with code 403
otherwise. DIR keeps the CA (ca.key, ca.pem): made on the first start, used
again on later ones, so clients keep trusting DIR/ca.pem. Its own TLS
certificate is issued at every start for --host (default 127.0.0.1) besides
127.0.0.1 and localhost, so a build for any service host can be rehearsed
against it with a hosts entry that names 127.0.0.1.

--keep answers each domain with the pair first issued for it, as a service
does between renewals, so a client's second run finds nothing changed.

--mode is what it does wrong: normal (nothing), error-status (status 500 on
certificate answers, same body), gzip (gzip bodies for clients that accept
it), redirect:N (N relative 302 hops /r/1 ... /r/N first, query kept),
slow:SECONDS (waits that long before every answer).

--ready-file is written with its pid once it listens and removed when it
stops; --background starts it that way, prints its pid once it is ready and
leaves it running. It runs until SIGTERM or SIGINT and exits 0, and logs one
line per request (method, target, status) on standard error.
"""
import argparse
import datetime
import gzip
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


# The service's side of the suites (harness.py takes these from here), so that
# this file needs nothing but python3 and openssl.
SERVICE_HOST = os.environ.get("CERTPULL_TEST_SERVICE_HOST", "127.0.0.1:18443")
SERVICE_PORT = int(SERVICE_HOST.rsplit(":", 1)[1])
SOCKET_TIMEOUT = 120


def eventually(condition, seconds=20, interval=0.01):
    """Whether condition() holds within seconds, asked every interval."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def openssl(*args, cwd=None, data=None):
    """Runs openssl in cwd with data on its standard input; its standard output."""
    return subprocess.run(["openssl", *args], cwd=cwd, input=data, check=True,
                          capture_output=True, text=True).stdout


def leaf_extensions(san, usage="serverAuth"):
    """An extension file's text for a leaf with subjectAltName san: what a
    strict verifier asks of one."""
    return ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            f"extendedKeyUsage={usage}\nsubjectAltName={san}\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")


class Pki:
    """A CA and certificates it signed, in directory: a throwaway one in a
    temporary directory, or the stand-in service's, kept in its state directory
    (a CA already there, ca.key and ca.pem, is used again)."""

    def __init__(self, directory, server_san="IP:127.0.0.1,DNS:localhost", days=30):
        self.dir = directory
        if not all(os.path.exists(self.path(f"ca.{kind}")) for kind in ("key", "pem")):
            self._ca("ca", "certpull test CA", days)
        self.server = self.issue("server", server_san, days=days)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _ca(self, name, cn, days=30):
        # The extensions a strict verifier asks of a CA (Python's ssl from 3.13 on).
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", str(days),
                "-subj", f"/CN={cn}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "subjectKeyIdentifier=hash", cwd=self.dir)

    def issue(self, name, san, ca="ca", days=30):
        """Signs a leaf for san; returns (certificate file, key file)."""
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=self.dir)
        write(self.path(f"{name}.ext"), leaf_extensions(san, "serverAuth,clientAuth"))
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-days", str(days), "-extfile", f"{name}.ext",
                "-out", f"{name}.pem", cwd=self.dir)
        return self.path(f"{name}.pem"), self.path(f"{name}.key")

    def issue_texts(self, domain, days):
        """A new key and a certificate for domain, as a certificate service issues
        them: (key, certificate followed by the CA's, notAfter "YYYY-MM-DD HH:MM:SS").
        Each is made in a directory of its own with a random serial, so issuances
        may run at once."""
        with tempfile.TemporaryDirectory(prefix="certpull-issue-") as work:
            # "\" escapes what -subj would read as a separator.
            cn = re.sub(r"([\\/+=,])", r"\\\1", domain)
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", f"/CN={cn}", cwd=work)
            write(os.path.join(work, "leaf.ext"), leaf_extensions(f"DNS:{domain}"))
            signed = subprocess.run(
                ["openssl", "x509", "-req", "-in", "leaf.csr", "-CA", self.path("ca.pem"),
                 "-CAkey", self.path("ca.key"), "-set_serial", "0x" + secrets.token_hex(16),
                 "-days", str(days), "-extfile", "leaf.ext", "-enddate"],
                cwd=work, check=True, capture_output=True, text=True).stdout
            not_after, cert = signed.split("\n", 1)
            expire = datetime.datetime.strptime(not_after.split("=", 1)[1], "%b %d %H:%M:%S %Y GMT")
            return (read(os.path.join(work, "leaf.key")), cert + read(self.path("ca.pem")),
                    expire.strftime("%Y-%m-%d %H:%M:%S"))

    def other_ca(self, name):
        self._ca(name, f"{name} CA")
        return self.path(f"{name}.pem")


class Request:
    def __init__(self, head):
        lines = head.decode("latin-1").split("\r\n")
        self.method, self.target, _ = lines[0].split(" ", 2)
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                self.headers.append((name.strip().lower(), value.strip()))

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[0] if values else None


def http_response(status=200, body=b"", headers=(), compress=False, length=True, close=True):
    if isinstance(body, str):
        body = body.encode()
    head = [f"HTTP/1.1 {status} X"]
    if compress:
        body = gzip.compress(body)
        head.append("Content-Encoding: gzip")
    if length:
        head.append(f"Content-Length: {len(body)}")
    if close:
        head.append("Connection: close")
    head.extend(headers)
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class _Listener:
    """Accepts connections on 127.0.0.1 and hands each to serve(conn) in a thread."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self._threads = []
        self._stopping = False
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def _accept(self):
        while not self._stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.settimeout(SOCKET_TIMEOUT)
            nodelay(conn)
            thread = threading.Thread(target=self._run, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self._stopping = True
        close_listening(self.sock, self._accepter, *self._threads)


def close_listening(sock, *threads):
    """Closes a socket that threads wait on, which wakes them, and joins them."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
    for thread in threads:
        thread.join(5)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0]


class Service(_Listener):
    """A scriptable HTTPS server on the port the test binary was built for.

    handler(request) returns what to send: bytes, or an iterable (a list, or a
    generator that may never end) whose items are bytes (sent), a number
    (seconds to wait) or None (close the connection there). With keep_alive a
    connection takes request after request; connections counts them. With
    later, a (certificate, key) pair, every connection after the first
    presents that one. With client_ca a client must present a certificate
    that CA signed, or the handshake ends in an alert; the connection then
    lingers until the client closes it, as a server's lingering close does,
    so that the alert is read rather than lost to a reset. With
    client_optional as well, a client may also present none. client_shown
    tells, for each handshake, whether the client presented a certificate.
    """

    def __init__(self, cert, key, handler, port=SERVICE_PORT, keep_alive=False, later=None,
                 client_ca=None, client_optional=False):
        self.context = self._context(cert, key)
        self.client_shown = []
        if client_ca:
            self.context.load_verify_locations(client_ca)
            self.context.verify_mode = ssl.CERT_OPTIONAL if client_optional else ssl.CERT_REQUIRED
        if later:
            later_context = self._context(*later)

            def choose(tls, server_name, context):
                if self.connections > 1:
                    tls.context = later_context
            self.context.sni_callback = choose
            # No session to resume: the later connections show their certificate.
            self.context.num_tickets = 0
        self.handler = handler
        self.keep_alive = keep_alive
        self.requests = []
        super().__init__(port)

    def serve(self, conn):
        # The connection outlives the TLS socket, which closes it on a failed handshake.
        with conn.dup() as raw:
            try:
                tls = self.context.wrap_socket(conn, server_side=True)
            except ssl.SSLError:
                for _ in range(1024 if self.context.verify_mode == ssl.CERT_REQUIRED else 0):
                    if not raw.recv(65536):
                        break
                raise
        self.client_shown.append(tls.getpeercert(binary_form=True) is not None)
        with tls:
            for _ in range(64 if self.keep_alive else 1):
                if not self._answer(tls):
                    return
            self._close(tls)

    def _answer(self, tls):
        """Whether the reply was sent whole."""
        head = read_head(tls)
        if head is None:
            return False
        request = Request(head)
        self.requests.append(request)
        actions = self.handler(request)
        for action in [actions] if isinstance(actions, bytes) else actions:
            if action is None:
                return False
            if isinstance(action, (int, float)):
                time.sleep(action)
            else:
                tls.sendall(action)
        return True

    @staticmethod
    def _context(cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["http/1.1"])
        return context

    @staticmethod
    def _close(tls):
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass


def reply_json(key, pem, code=0, msg="", expire="2027-01-01 00:00:00"):
    """A reply with a key and certificate, as the service sends one."""
    return json.dumps({"code": code, "msg": msg,
                       "data": {"key": key, "pem": pem, "expire_time": expire}})


def refusal_json(code, msg):
    """A reply that refuses, as the service sends one: no data."""
    return json.dumps({"code": code, "msg": msg, "data": None})


def stop_process(proc, seconds=20):
    """Ends a server this test started, by its pid: SIGTERM, and SIGKILL when
    it has not exited after seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


CA_DAYS = 3650
LEAF_DAYS = 90
START_SECONDS = 60
MAX_HOPS = 100
MAX_DELAY = 3600
CERTIFICATE_PATH = "/api/ssl"
HOP_PREFIX = "/r/"
JSON = "Content-Type: application/json; charset=utf-8"


def parse_mode(text):
    """(kind, hops or seconds) of "normal", "error-status", "gzip", "redirect:N" or
    "slow:SECONDS"."""
    kind, _, value = text.partition(":")
    if text in ("normal", "error-status", "gzip"):
        return text, 0
    if kind == "redirect" and value.isdigit() and 1 <= int(value) <= MAX_HOPS:
        return kind, int(value)
    if kind == "slow":
        try:
            seconds = float(value)
        except ValueError:
            seconds = -1
        if 0 <= seconds <= MAX_DELAY:
            return kind, seconds
    raise argparse.ArgumentTypeError(
        f'unknown mode "{text}" (normal, error-status, gzip, redirect:1-{MAX_HOPS}, '
        f"slow:0-{MAX_DELAY})")


def port_number(text):
    if not (text.isdigit() and 1 <= int(text) <= 65535):
        raise argparse.ArgumentTypeError(f'needs a number from 1 to 65535, not "{text}"')
    return int(text)


def allowed_list(text):
    domains = text.split(",")
    if "" in domains:
        raise argparse.ArgumentTypeError(f'an empty domain in "{text}"')
    return domains


class Answers:
    """The handler of harness.Service: what the certificate service answers, with
    the faults of the mode."""

    def __init__(self, pki, allowed, mode, log, keep=False):
        self.pki, self.allowed, self.log = pki, set(allowed), log
        self.kind, self.value = mode
        # domain -> (key, pem, expire) first issued, when the pair is kept
        self.issued = {} if keep else None

    def __call__(self, request):
        status, body, headers = self.route(request)
        compress = (self.kind == "gzip" and body != ""
                    and "gzip" in (request.header("accept-encoding") or "").lower())
        self.log(f"{request.method} {request.target} {status}")
        reply = http_response(status, body, headers, compress=compress)
        return [self.value, reply] if self.kind == "slow" else reply

    def route(self, request):
        path, _, query = request.target.partition("?")
        hop = self.kind == "redirect" and path.startswith(HOP_PREFIX)
        if path != CERTIFICATE_PATH and not hop:
            return refusal(404, f"not found: {path}")
        if request.method != "GET":
            return refusal(405, f"method not allowed: {request.method}")
        if hop:
            number = path[len(HOP_PREFIX):]
            if not (number.isdigit() and 1 <= int(number) <= self.value):
                return refusal(404, f"not found: {path}")
            if int(number) < self.value:
                return redirect(int(number) + 1, query)
        elif self.kind == "redirect":
            return redirect(1, query)
        status, body, headers = self.certificate(query)
        return (500 if self.kind == "error-status" else status), body, headers

    def certificate(self, query):
        # Strict where the standard library would pass a bad escape on as text.
        if re.search(r"%(?![0-9A-Fa-f]{2})", query):
            return refusal(400, "malformed escape in query")
        domains = [v for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True)
                   if k == "domain"]
        domain = domains[0] if domains else ""
        if domain not in self.allowed:
            return 200, refusal_json(403, f"domain not served: {domain}"), [JSON]
        if self.issued is not None and domain in self.issued:
            key, pem, expire = self.issued[domain]
            return 200, reply_json(key=key, pem=pem, expire=expire), [JSON]
        try:
            key, pem, expire = self.pki.issue_texts(domain, LEAF_DAYS)
        except subprocess.CalledProcessError as error:
            # e.g. a name longer than a certificate's 64 characters
            return refusal(500, f"issuing failed: {os.fsdecode(error.stderr).strip()}")
        if self.issued is not None:
            self.issued[domain] = key, pem, expire
        return 200, reply_json(key=key, pem=pem, expire=expire), [JSON]


def refusal(code, msg):
    return code, refusal_json(code, msg), [JSON]


def redirect(hop, query):
    # Relative, as real services often send it.
    return 302, "", [f"Location: {HOP_PREFIX}{hop}" + (f"?{query}" if query else "")]


def server_names(host):
    names = ["IP:127.0.0.1", "DNS:localhost"]
    if host not in ("127.0.0.1", "localhost"):
        try:
            ipaddress.ip_address(host)
            names.insert(0, f"IP:{host}")
        except ValueError:
            names.insert(0, f"DNS:{host}")
    return ",".join(names)


def log_line(text):
    # One write per line, so lines of concurrent connections never mix.
    sys.stderr.write(f"standin: {text}\n")
    sys.stderr.flush()


def write_ready_file(path):
    # Whole under a temporary name first, so a waiting script never reads half a pid.
    with open(path + ".tmp", "w") as ready:
        ready.write(f"{os.getpid()}\n")
    os.replace(path + ".tmp", path)


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop()


def serve(args):
    # First, so that a stop while the CA is made still removes the ready file.
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, raise_stop)
    os.makedirs(args.state, mode=0o700, exist_ok=True)
    try:
        pki = Pki(args.state, server_names(args.host), days=CA_DAYS)
        # Its accepting thread keeps it, and the process's end stops it.
        Service(*pki.server, Answers(pki, args.allow, args.mode, log_line, args.keep), args.port)
        if args.ready_file:
            write_ready_file(args.ready_file)
        log_line(f"listening on 127.0.0.1:{args.port} as https://{args.host}:{args.port} "
                 f"(mode {args.mode_text}, CA {pki.path('ca.pem')})")
        while True:
            time.sleep(3600)
    except Stop:
        # Answers still pending are dropped with the process.
        log_line("stopped")
    except (OSError, subprocess.CalledProcessError) as error:
        log_line(f"cannot serve: {error}")
        return 1
    finally:
        if args.ready_file and os.path.exists(args.ready_file):
            os.remove(args.ready_file)
    return 0


class StandIn:
    """The stand-in running as its program, the one way the suites and the demo
    start it: ready once the constructor returns; stop() ends it by its pid."""

    def __init__(self, state, allow, port=SERVICE_PORT, mode="normal", host="127.0.0.1",
                 stderr=subprocess.DEVNULL, keep=False):
        self.state = state
        self.ca = os.path.join(state, "ca.pem")
        self.ready = os.path.join(state, "ready")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--state", state, "--port", str(port),
             "--allow", ",".join(allow), "--mode", mode, "--host", host,
             "--ready-file", self.ready] + (["--keep"] if keep else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        ready = lambda: self._ready_pid() == self.proc.pid
        if not eventually(lambda: ready() or self.proc.poll() is not None, START_SECONDS, 0.05) \
                or not ready():
            self.stop()
            raise RuntimeError(f"the stand-in service did not start (port {port}, "
                               f"status {self.proc.returncode})")

    def _ready_pid(self):
        # A file of an earlier run names another pid.
        try:
            with open(self.ready) as ready:
                return int(ready.read())
        except (OSError, ValueError):
            return None

    def stop(self):
        """Ends it (SIGTERM, SIGKILL after 20 s) and returns its exit status."""
        stop_process(self.proc)
        return self.proc.returncode


def main(argv):
    parser = argparse.ArgumentParser(prog="standin.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state", required=True, metavar="DIR",
                        help="keeps the CA (ca.key, ca.pem)")
    parser.add_argument("--port", required=True, type=port_number, metavar="N",
                        help="TCP port on 127.0.0.1")
    parser.add_argument("--allow", required=True, type=allowed_list, action="extend",
                        metavar="DOMAIN[,DOMAIN...]",
                        help="comma-separated domains it serves; may be repeated")
    parser.add_argument("--host", default="127.0.0.1", metavar="NAME",
                        help="the name its TLS certificate is for (default %(default)s)")
    parser.add_argument("--mode", default="normal", dest="mode_text", metavar="MODE",
                        help="normal, error-status, gzip, redirect:N or slow:SECONDS")
    parser.add_argument("--keep", action="store_true",
                        help="answer a domain with the pair first issued for it, as a service "
                             "does between renewals (default: a new pair every time)")
    parser.add_argument("--ready-file", metavar="PATH", help="written with its pid once it listens")
    parser.add_argument("--background", action="store_true",
                        help="print its pid once it is ready and leave it running")
    args = parser.parse_args(argv)
    try:
        args.mode = parse_mode(args.mode_text)
    except argparse.ArgumentTypeError as error:
        parser.error(f"--mode: {error}")
    if args.background:
        if args.ready_file:
            parser.error("--background keeps its own ready file")
        try:
            started = StandIn(args.state, args.allow, args.port, args.mode_text, args.host,
                              stderr=None)
        except RuntimeError as error:
            print(f"standin: {error}", file=sys.stderr)
            return 1
        print(started.proc.pid)
        return 0
    return serve(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
