"""A minimal Debian booted under its own systemd, for the suites that need a real
service manager: the units, the generator, the timers and the Ansible role.

The root is made once per machine with debootstrap and kept under CACHE (keyed
by what it holds); each container boots an overlay of it, so a run's changes go
with the run. The host's PID 1 need not be systemd: systemd-nspawn boots the
container's own (--register=no, --keep-unit), and commands reach it through
nsenter into all of its namespaces. Its network is private: it has a loopback
and nothing else.
"""
import fcntl
import hashlib
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from harness import eventually

SUITE = "bookworm"
MIRROR = os.environ.get("CERTPULL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# What the certpull package needs, the servers it reloads, the stand-in
# service (python3, openssl), Ansible with what its apt module needs, and
# Debian's node exporter, which reads the metrics.
# debootstrap resolves only simple dependencies, so the root starts with
# BOOTSTRAP and apt in it installs the rest.
BOOTSTRAP = ("systemd", "systemd-sysv", "dbus", "ca-certificates", "openssl", "python3",
             "libcurl4", "libssl3", "nginx-light", "haproxy", "iproute2", "procps")
PACKAGES = ("ansible-core", "python3-apt", "prometheus-node-exporter")
CACHE = "/var/cache/certpull-test"
TOOLS = ("debootstrap", "systemd-nspawn", "nsenter", "mount", "umount")
DEBOOTSTRAP_SECONDS = 1200
BOOT_SECONDS = 120
COMMAND_SECONDS = 180
STOP_SECONDS = 30
STANDIN_CA = "/var/lib/standin/ca.pem"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def skip_reason():
    """Why no container can be booted here, or None."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup --tests installs it)"
    return None


def base_root():
    """The cached root, made on first use. Concurrent suites wait on one lock."""
    key = hashlib.sha256(" ".join((SUITE, MIRROR) + BOOTSTRAP + PACKAGES).encode()).hexdigest()[:12]
    root = os.path.join(CACHE, f"{SUITE}-{key}")
    os.makedirs(CACHE, mode=0o700, exist_ok=True)
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(root):
            return root
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        steps = (["debootstrap", "--variant=minbase", f"--include={','.join(BOOTSTRAP)}", SUITE,
                  partial, MIRROR],
                 ["chroot", partial, "env", "-i", f"PATH={PATH}", "DEBIAN_FRONTEND=noninteractive",
                  "apt-get", "install", "-y", "-q", "--no-install-recommends", *PACKAGES],
                 ["chroot", partial, "apt-get", "clean"])
        for step in steps:
            made = subprocess.run(step, capture_output=True, text=True,
                                  timeout=DEBOOTSTRAP_SECONDS)
            if made.returncode != 0:
                shutil.rmtree(partial, ignore_errors=True)
                raise AssertionError(f"{shlex.join(step[:3])} failed:\n"
                                     f"{made.stdout[-3000:]}{made.stderr}")
        os.rename(partial, root)
        return root


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as listing:
            return [int(child) for child in listing.read().split()]
    except OSError:
        return []


class Container:
    """One booted container; stop() powers it off and throws its changes away."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"certpull-{name}-")
        self.root = os.path.join(self.dir, "root")
        for part in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.dir, part))
        self.nspawn = None
        self.pid1 = None
        self.mounted = False

    def boot(self):
        lower = base_root()
        options = (f"lowerdir={lower},upperdir={self.dir}/upper,workdir={self.dir}/work")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, self.root],
                       check=True, capture_output=True, timeout=30)
        self.mounted = True
        self.console = open(os.path.join(self.dir, "console.log"), "wb")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--boot", "--private-network", "--register=no", "--keep-unit",
             "--quiet", f"--machine={self.name}", f"--directory={self.root}",
             "--console=passive"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        if not eventually(self._found_init, BOOT_SECONDS, 0.1):
            raise AssertionError(f"the container did not start:\n{self.console_log()}")
        # Until its manager has set up /run/systemd and listens, systemctl says
        # "offline" or cannot connect at all.
        state = None
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running", "--wait", timeout=BOOT_SECONDS)
            if "Failed to connect" not in state.stderr and state.stdout.strip() != "offline":
                break
            time.sleep(0.2)
        if state.stdout.strip() not in ("running", "degraded"):
            raise AssertionError(f"the container did not boot: {state.stdout}{state.stderr}"
                                 f"{self.console_log()}")
        return self

    def _found_init(self):
        """Whether nspawn's child has become the container's systemd (it forks
        and execs on the way there)."""
        for child in _children(self.nspawn.pid):
            try:
                with open(f"/proc/{child}/comm", encoding="ascii") as comm:
                    if comm.read().strip() == "systemd":
                        self.pid1 = child
                        return True
            except OSError:
                pass
        return False

    def console_log(self):
        with open(os.path.join(self.dir, "console.log"), encoding="utf-8",
                  errors="replace") as log:
            return log.read()[-4000:]

    def run(self, *args, data=None, timeout=COMMAND_SECONDS):
        """A command run inside, with a clean environment; its CompletedProcess."""
        return subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "--", "env", "-i", f"PATH={PATH}",
             "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", *args],
            input=data, capture_output=True, text=isinstance(data, str) or data is None,
            timeout=timeout)

    def sh(self, script, timeout=COMMAND_SECONDS):
        return self.run("sh", "-ec", script, timeout=timeout)

    def must(self, *args, timeout=COMMAND_SECONDS):
        """run(), failing the test unless it exits 0; its standard output."""
        done = self.run(*args, timeout=timeout)
        if done.returncode != 0:
            raise AssertionError(f"{shlex.join(args)} exited {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done.stdout

    def write(self, path, content, mode=0o644):
        """Writes a file inside, through the container's own view of its root, so a
        link there (an absolute one, say) resolves inside rather than on the host."""
        data = content.encode() if isinstance(content, str) else content
        done = self.run("sh", "-ec", 'mkdir -p "$(dirname "$1")"; cat >"$1"; chmod "$2" "$1"',
                        "sh", path, f"{mode:o}", data=data)
        if done.returncode != 0:
            raise AssertionError(f"writing {path} failed: {done.stderr!r}")

    def read(self, path):
        return self.must("cat", path)

    def copy_in(self, host_path, path, mode=0o644):
        with open(host_path, "rb") as source:
            self.write(path, source.read(), mode)

    def journal(self, unit, priority=None):
        args = ["journalctl", "--no-pager", "-o", "cat", "-u", unit]
        if priority:
            args += ["-p", priority]
        return self.run(*args).stdout

    def wait_file(self, path, seconds=30):
        """Whether path exists inside within seconds."""
        return eventually(lambda: self.run("test", "-e", path).returncode == 0, seconds, 0.2)

    def install_package(self, deb):
        """Installs a .deb with dpkg, as an operator would; its output."""
        self.copy_in(deb, "/var/tmp/certpull.deb")
        return self.must("dpkg", "-i", "/var/tmp/certpull.deb")

    def start_standin(self, host, port, allowed, state=os.path.dirname(STANDIN_CA), keep=True):
        """The stand-in certificate service, as a transient unit on the container's
        loopback, answering as host:port for the allowed domains with the pair it
        first issued for each, as a service between renewals does (with keep=False a
        new pair at every request); its CA is then state/ca.pem. host resolves to
        127.0.0.1 through /etc/hosts."""
        source = os.path.dirname(os.path.abspath(__file__))
        # It stands alone: python3 and openssl are all it needs.
        self.copy_in(os.path.join(source, "standin.py"), "/opt/standin/standin.py")
        self.sh(f"echo '127.0.0.1 {host}' >>/etc/hosts")
        self.must("systemd-run", "--unit=standin", "--quiet", "/usr/bin/python3",
                  "/opt/standin/standin.py", "--state", state, "--port", str(port), "--host",
                  host, "--allow", ",".join(allowed), *(["--keep"] if keep else []),
                  "--ready-file", "/run/standin.ready")
        if not self.wait_file("/run/standin.ready"):
            raise AssertionError("the stand-in service did not start:\n"
                                 + self.journal("standin.service"))

    def trust_ca(self, pem_path, name="certpull-standin"):
        """Adds a CA to the container's system trust store, Debian's way."""
        self.must("cp", pem_path, f"/usr/local/share/ca-certificates/{name}.crt")
        self.must("update-ca-certificates")

    def stop(self):
        """Powers the container off (SIGTERM asks nspawn to), unmounts, removes."""
        if self.nspawn and self.nspawn.poll() is None:
            self.nspawn.terminate()
            try:
                self.nspawn.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                # A manager still starting ignores the poweroff nspawn passes on; killing
                # the container's PID 1 (nspawn's child, so its pid is still its own)
                # ends every process in it, where killing nspawn alone would leave them.
                if self.pid1:
                    os.kill(self.pid1, signal.SIGKILL)
                try:
                    self.nspawn.wait(STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    self.nspawn.kill()
                    self.nspawn.wait(10)
        if self.nspawn:
            self.console.close()
        if self.mounted:
            for _ in range(50):
                if subprocess.run(["umount", self.root], capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                subprocess.run(["umount", "--lazy", self.root], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
