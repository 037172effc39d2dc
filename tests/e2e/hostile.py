"""Hostile peers, broken disks and measured runs for the fault suites.

Builds on harness.py: the same 127.0.0.1 service port, the same way of running
the binary, every server and mount undone by the test that made it.
"""
import fcntl
import gzip
import itertools
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import zlib

from harness import (CLIENT, PEM, READ, SERVICE_PORT, ServiceTestCase, _Listener, close_listening,
                     http_response, openssl, reply_json)
from standin import leaf_extensions, write

MiB = 1024 * 1024


class SilentPeer(_Listener):
    """Accepts TCP on the service port and never says a word (no TLS)."""

    def serve(self, conn):
        while conn.recv(4096):
            pass


def chunked(pieces):
    """A chunked body from an iterable of byte strings; endless if it is."""
    for piece in pieces:
        yield b"%x\r\n%s\r\n" % (len(piece), piece)
    yield b"0\r\n\r\n"


def endless(piece=b"x" * 65536, limit=256 * MiB):
    """The same piece again and again; the limit only keeps a broken client
    from holding a server thread for ever."""
    for _ in range(limit // len(piece)):
        yield piece


def gzip_bomb(inflated):
    """A gzip stream of inflated zero bytes, a thousandth of that size."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(MiB)
    parts = [compressor.compress(block) for _ in range(inflated // MiB)]
    parts.append(compressor.flush())
    return b"".join(parts)


def expired_certificate(pki, name, san="IP:127.0.0.1,DNS:localhost"):
    """A leaf of the test CA that was valid in January 2020 only; returns
    (certificate file, key file). openssl ca sets both dates, x509 cannot."""
    d = pki.dir
    with open(os.path.join(d, f"{name}.cnf"), "w") as conf:
        conf.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
                   "serial = serial\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                   "[anything]\ncommonName = supplied\n")
    open(os.path.join(d, "index.txt"), "a").close()
    with open(os.path.join(d, "serial"), "w") as serial:
        serial.write("1000\n")
    write(os.path.join(d, f"{name}.ext"), leaf_extensions(san))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
    openssl("ca", "-batch", "-config", f"{name}.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
            "-in", f"{name}.csr", "-out", f"{name}.pem", "-notext", "-extfile", f"{name}.ext",
            "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", cwd=d)
    return pki.path(f"{name}.pem"), pki.path(f"{name}.key")


def key_pair(directory, name, algorithm=("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256")):
    """A private key and a self-signed certificate for it, as PEM texts."""
    openssl("req", "-x509", *algorithm, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-days", "30", "-subj", f"/CN={name}", cwd=directory)
    with open(os.path.join(directory, f"{name}.key")) as key, \
            open(os.path.join(directory, f"{name}.pem")) as pem:
        return key.read(), pem.read()


def pair_matches(key_path, pem_path):
    """Whether the certificate is the one for the private key."""
    return (openssl("pkey", "-in", key_path, "-pubout")
            == openssl("x509", "-in", pem_path, "-noout", "-pubkey"))


def key_fragments(key_text, width=8):
    """Every run of width characters of the key's base64 lines."""
    lines = [line for line in key_text.splitlines() if line and not line.startswith("-----")]
    return {line[i:i + width] for line in lines for i in range(len(line) - width + 1)}


def strace_delays(calls, microseconds, when=None, at="exit", log=os.devnull):
    """A prefix (see harness.Started) that runs the binary under strace, each of calls held back
    that long as it is entered or as it returns (only the when-th, if given)."""
    inject = f"inject={','.join(calls)}:delay_{at}={microseconds}"
    if when:
        inject += f":when={when}"
    return ["strace", "-f", "-qq", "-o", log, "-e", f"trace={','.join(calls)}", "-e", inject]


class Tmpfs:
    """A small tmpfs mounted on a directory of the test's, undone by unmount()."""

    def __init__(self, path, options):
        os.makedirs(path, exist_ok=True)
        self.path = path
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "certpull-test", path],
                       check=True, capture_output=True)

    def read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", self.path], check=True, capture_output=True)

    def unmount(self):
        subprocess.run(["umount", self.path], check=True, capture_output=True)


class Ext4:
    """A small ext4 in a loop file beside path, mounted on path, undone by unmount()."""

    def __init__(self, path, megabytes=16):
        os.makedirs(path, exist_ok=True)
        self.path = path
        self.image = path + ".img"
        with open(self.image, "wb") as image:
            image.truncate(megabytes * MiB)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, capture_output=True)
        subprocess.run(["mount", "-o", "loop", self.image, path], check=True, capture_output=True)

    def unmount(self):
        subprocess.run(["umount", self.path], check=True, capture_output=True)
        os.unlink(self.image)


def can_mount():
    return os.geteuid() == 0


def own_lock_home(then='exec "$@"'):
    """A prefix (see harness.Started) that runs then, a shell text given the
    command as "$@", in a mount namespace with a fresh, empty root's lock home,
    so that neither this run nor runs of other suites see the other's locks."""
    os.makedirs("/run/certpull", mode=0o700, exist_ok=True)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f"mount -t tmpfs -o mode=0700 certpull-test /run/certpull && {then}", "sh"]


class OverlayRoot:
    """This machine's root file system as a throwaway copy to chroot into: an
    overlay whose writes go to a tmpfs, with /proc, /dev and the repository
    mounted in it. Packages installed or removed there leave the machine as it
    was; unmount() ends what still runs there and undoes the mounts."""

    def __init__(self, path, repository):
        self.path = os.path.join(path, "root")
        self.mounts = []
        upper, work = os.path.join(path, "upper"), os.path.join(path, "work")
        try:
            self._mount(("-t", "tmpfs", "-o", "mode=0755", "certpull-test"), path)
            for directory in (self.path, upper, work):
                os.mkdir(directory)
            self._mount(("-t", "overlay", "-o", f"lowerdir=/,upperdir={upper},workdir={work}",
                         "certpull-test"), self.path)
            self._mount(("-t", "proc", "proc"), self.inside("/proc"))
            self._mount(("--rbind", "/dev"), self.inside("/dev"))
            self._mount(("--bind", repository), self.inside(repository))
        except (OSError, subprocess.CalledProcessError):
            self.unmount()
            raise

    def _mount(self, options, target):
        os.makedirs(target, exist_ok=True)
        mount(*options, target)
        self.mounts.append(target)
        # A bind of a shared mount is its peer: unmounting under it must not reach the original.
        mount("--make-rprivate", target)

    def inside(self, path):
        return self.path + path

    def processes(self):
        """The pids of the processes whose root is this one."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/root") == self.path:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def unmount(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-R", "-l", target], capture_output=True)


def unprotected_hard_links(scratch):
    """A prefix (see harness.Started) that runs the binary in a mount namespace
    of its own where fs.protected_hardlinks reads 0, as on hosts without it."""
    setting = os.path.join(scratch, "protected_hardlinks")
    with open(setting, "w") as f:
        f.write("0\n")
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind {setting} /proc/sys/fs/protected_hardlinks && exec "$@"', "sh"]


def _fuse_namespace(scratch):
    """The start of a script for a mount namespace of its own with
    user_allow_other in its fuse.conf and a /dev/fuse open to users, as hosts
    have it; scratch holds the files for that."""
    os.makedirs(scratch, exist_ok=True)
    return (f"mount -t tmpfs certpull-test {scratch} && mknod -m 666 {scratch}/fuse c 10 229 && "
            f"mount --bind {scratch}/fuse /dev/fuse && echo user_allow_other > {scratch}/conf && "
            f"mount --bind {scratch}/conf /etc/fuse.conf && ")


def user_fuse_prefix(scratch, uid, source, mountpoint):
    """A prefix (see harness.Started) that runs the binary in a mount namespace
    of its own (see _fuse_namespace) where the user uid has mounted over
    mountpoint a FUSE view of source that claims to be root's and closed to
    other writers. The mount is undone when the binary ends."""
    script = (_fuse_namespace(scratch) +
              f"setpriv --reuid={uid} --regid={uid} --clear-groups bindfs -u root -g root -p go-w "
              f"-o allow_other,nonempty {source} {mountpoint} || exit 99\n"
              f'"$@"; status=$?; umount {mountpoint}; exit $status')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]


# Mounts argv[1] through fusermount3, as the user running it, and takes the
# mount's device without ever reading it: every request the kernel makes of
# that file system, its first one included, waits for an answer that never
# comes. Letting go of the device after a bound fails them all.
HUNG_FUSE_SCRIPT = (
    "import os, socket, subprocess, sys, time\n"
    "ours, theirs = socket.socketpair()\n"
    "subprocess.run(['fusermount3', '-o', 'allow_other,fsname=certpull-test,subtype=hung',\n"
    "                sys.argv[1]], env=dict(os.environ, _FUSE_COMMFD=str(theirs.fileno())),\n"
    "               pass_fds=[theirs.fileno()], check=True)\n"
    "device = socket.recv_fds(ours, 1, 1)[1]\n"
    "time.sleep(120)\n")


def hung_fuse_prefix(scratch, uid, mountpoint):
    """A prefix (see harness.Started) that runs the binary in a mount namespace
    of its own (see _fuse_namespace) where the user uid (root, for 0) has a
    FUSE mount over mountpoint whose daemon never answers. The daemon lets go
    and the mount is undone when the binary ends."""
    script = (_fuse_namespace(scratch) +
              f"{{ setpriv --reuid={uid} --regid={uid} --clear-groups /usr/bin/python3 -c "
              f"{shlex.quote(HUNG_FUSE_SCRIPT)} {mountpoint} & }} && daemon=$! && tries=0 && "
              f"while ! grep -q ' {mountpoint} ' /proc/self/mountinfo; do "
              f"tries=$((tries + 1)); [ $tries -lt 200 ] || exit 99; sleep 0.05; done\n"
              f'"$@"; status=$?; kill $daemon; umount -l {mountpoint}; exit $status')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def head(*lines):
    return ("\r\n".join(["HTTP/1.1 200 OK", *lines, "Connection: close"]) + "\r\n\r\n").encode()


def corrupt_crc(stream):
    """A gzip stream whose CRC-32 trailer no longer matches its content."""
    crc = stream[-8:-4]
    return stream[:-8] + bytes([crc[0] ^ 0xff]) + crc[1:] + stream[-4:]


class PeerFaults:
    """A broken or hostile service, row by row: (name, handler, the service's
    certificate or None for the usual one, the outcome line without its newline)."""

    def __init__(self, pki):
        self.bomb = gzip_bomb(1024 * MiB)
        pki.other_ca("rogue")
        self.untrusted = pki.issue("rogue-leaf", "IP:127.0.0.1", ca="rogue")
        self.expired = expired_certificate(pki, "expired")
        self.wrong_name = pki.issue("wrong-name", "DNS:elsewhere.test")

    def rows(self):
        chunked_head = head("Transfer-Encoding: chunked")
        over_16_mib = b'{"code":0,"msg":"' + b"x" * (16 * MiB) + b'"}'
        return [
            ("closed before any byte", lambda r: [None], None, CLIENT + "Empty reply from server"),
            ("closed in the headers", lambda r: [b"HTTP/1.1 200 OK\r\nContent-Le", None], None,
             CLIENT + "connection closed before the response headers were complete"),
            ("closed in the body", lambda r: [head("Content-Length: 1000") + b'{"code":0', None],
             None, READ + "transfer closed with 991 bytes remaining to read"),
            ("a gzip stream cut short, the length saying so",
             lambda r: http_response(200, gzip.compress(reply_json().encode())[:-12],
                                     headers=("Content-Encoding: gzip",)), None,
             READ + "gzip: unexpected end of stream"),
            ("a gzip stream whose check fails",
             lambda r: http_response(200, corrupt_crc(gzip.compress(reply_json().encode())),
                                     headers=("Content-Encoding: gzip",)), None,
             READ + "gzip: incorrect data check"),
            ("closed before the last bytes of the body",
             lambda r: [http_response(200, reply_json())[:-5], None], None,
             READ + "transfer closed with 5 bytes remaining to read"),
            ("closed in a chunk", lambda r: [chunked_head + b"100\r\n{\"code\":0", None], None,
             READ + "transfer closed with outstanding read data remaining"),
            ("a chunked body that never ends",
             lambda r: itertools.chain([chunked_head], chunked(endless())), None,
             READ + "response body larger than 16 MiB"),
            ("a body until close that never ends", lambda r: itertools.chain([head()], endless()),
             None, READ + "response body larger than 16 MiB"),
            ("gzip inflating to 1 GiB", lambda r: [head("Content-Encoding: gzip"), self.bomb], None,
             READ + "response body larger than 16 MiB"),
            ("a body over 16 MiB of the length it says",
             lambda r: http_response(200, over_16_mib), None,
             READ + "response body larger than 16 MiB"),
            ("a gzip body inflating to over 16 MiB of the length it says",
             lambda r: http_response(200, over_16_mib, compress=True), None,
             READ + "response body larger than 16 MiB"),
            ("an untrusted certificate", lambda r: http_response(200, reply_json()), self.untrusted,
             CLIENT + "SSL certificate problem: unable to get local issuer certificate"),
            ("an expired certificate", lambda r: http_response(200, reply_json()), self.expired,
             CLIENT + "SSL certificate problem: certificate has expired"),
            ("a certificate for another name", lambda r: http_response(200, reply_json()),
             self.wrong_name,
             CLIENT + "SSL: no alternative certificate subject name matches target host name "
                      "'127.0.0.1'"),
            # libcurl's limit, which it reports as memory that ran out.
            ("a header line over 100 KiB",
             lambda r: http_response(200, reply_json(), headers=["X-Pad: " + "x" * 200 * 1024]),
             None, CLIENT + "response header line longer than 100 KiB"),
            ("a Location over 100 KiB",
             lambda r: http_response(302, headers=["Location: /" + "x" * 200 * 1024]), None,
             CLIENT + "response header line longer than 100 KiB"),
        ]


class FaultTestCase(ServiceTestCase):
    """A ServiceTestCase whose tmpfs mounts are undone after each test."""

    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        try:
            for mount in reversed(self.mounts):
                mount.unmount()
        finally:
            super().tearDown()

    def mount(self, name, options):
        if not can_mount():
            self.skipTest("mounting a tmpfs needs root")
        mount = Tmpfs(os.path.join(self.work, name), options)
        self.mounts.append(mount)
        return mount.path

    def assertNoTemporaries(self, *directories):
        for directory in directories:
            leftovers = [n for n in os.listdir(directory) if n.startswith(".certpull-")]
            self.assertEqual(leftovers, [], directory)


# Holds an exclusive flock on argv[1] (a file, made if missing, or a
# directory) for a minute, in one process, so that killing it lets go and
# leaves nothing of that user running.
HOLD_SCRIPT = ("import fcntl, os, sys, time\n"
               "path = sys.argv[1]\n"
               "fd = os.open(path, os.O_RDONLY | (0 if os.path.exists(path) else os.O_CREAT), 0o600)\n"
               "fcntl.flock(fd, fcntl.LOCK_EX)\n"
               "time.sleep(60)\n")


class Hold:
    """An exclusive flock on path, taken by this process or, with uid, by a
    process of that user; release() lets go. record=True takes the whole
    file's record lock instead (fcntl F_SETLK), the kind apt and dpkg take."""

    def __init__(self, path, uid=None, record=False):
        self.proc = None
        if uid is None:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            if record:
                self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
                fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:
                self.fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o600)
                fcntl.flock(self.fd, fcntl.LOCK_EX)
            return
        self.fd = None
        # The system's Python: this one may sit where that user cannot reach.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.proc = subprocess.Popen([python, "-c", HOLD_SCRIPT, path], user=uid,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


# A pipe of one page, and a certificate that fills it several times over
# (text outside the PEM blocks is allowed).
PIPE_BYTES = 4096
FIFO_PEM = PEM + "x" * 4 * PIPE_BYTES + "\n"


def stalled_reader(fifo):
    """A reader of the FIFO that never reads, with a pipe of PIPE_BYTES."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    return fd


def pipe_bytes(fd):
    """How many bytes wait in the pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def poll_directory(path, stop, seen, interval=0.002):
    """Until stop is set, records each entry of path and every mode it had."""
    while not stop.is_set():
        try:
            entries = list(os.scandir(path))
        except FileNotFoundError:
            entries = []
        for entry in entries:
            try:
                mode = entry.stat(follow_symlinks=False).st_mode
            except FileNotFoundError:
                continue
            seen.setdefault(entry.name, set()).add(mode & 0o7777)
        time.sleep(interval)


# A loopback address of this suite's own for name servers, apart from other
# suites' (it follows the service port).
NAME_SERVER = f"127.{(SERVICE_PORT >> 8) & 255}.{SERVICE_PORT & 255}.53"


class MuteNameServer:
    """A name server on NAME_SERVER:53 that reads every query and never answers."""

    def __init__(self):
        self.queries = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NAME_SERVER, 53))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                self.sock.recvfrom(65536)
            except OSError:
                return
            self.queries += 1

    def stop(self):
        close_listening(self.sock, self._reader)


def private_names(directory, hosts="127.0.0.1 localhost\n", resolver_options=""):
    """A prefix (see harness.Started) that runs the binary in a mount namespace
    of its own whose /etc/hosts holds hosts and whose name server is
    NAME_SERVER, with resolver_options; nothing outside it changes."""
    files = {"hosts": hosts, "resolv.conf": f"nameserver {NAME_SERVER}\n{resolver_options}",
             "nsswitch.conf": "hosts: files dns\n"}
    mounts = []
    for name, content in files.items():
        path = os.path.join(directory, name)
        with open(path, "w") as file:
            file.write(content)
        mounts.append(f"mount --bind {shlex.quote(path)} /etc/{name}")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            " && ".join(mounts) + ' && exec "$@"', "sh"]
