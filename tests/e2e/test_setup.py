"""scripts/setup taking its apt path for real, in a throwaway overlay of this
machine's root: it installs only what is missing, waits for the locks that
another apt holds instead of failing, starts no daemon and leaves the units of
what it installed disabled, and those it did not install as they were.

Needs root, overlayfs and Debian's package mirror (apt-get update).
"""
import os
import subprocess
import tempfile
import time
import unittest

from harness import eventually
from hostile import Hold, OverlayRoot, can_mount

REPOSITORY = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# nginx-light is in the demo's set; its unit nginx.service comes with the
# dependency nginx-common, which the run installs along with it.
REMOVED = ("nginx-light", "nginx", "nginx-common", "libnginx-mod-http-echo")
UNIT_LINK = "/etc/systemd/system/multi-user.target.wants/nginx.service"
LISTS_LOCK = "/var/lib/apt/lists/lock"
DPKG_LOCK = "/var/lib/dpkg/lock-frontend"
POLICY = "/usr/sbin/policy-rc.d"
WAITING_LISTS = "waiting for another apt to finish with the package lists (at most 600 s): "
WAITING_DPKG = "waiting for another apt or dpkg to finish (at most 600 s): "
# How long each lock is held once the run is seen waiting for it: far longer
# than apt takes to fail on a lock without waiting.
HELD_SECONDS = 3
# apt-get update against the mirror, then the install: generous bounds.
APT_SECONDS = 300


def enabled_links(root):
    """The unit links in root's /etc/systemd/system/*.wants, relative to it."""
    found = set()
    base = root + "/etc/systemd/system"
    for directory in os.listdir(base):
        if directory.endswith(".wants"):
            found.update(f"{directory}/{name}" for name in os.listdir(f"{base}/{directory}"))
    return found


class SetupInOverlay(unittest.TestCase):
    def setUp(self):
        if not can_mount():
            self.skipTest("needs root to mount the overlay")
        if subprocess.run(["dpkg-query", "-W", REMOVED[0]], capture_output=True).returncode:
            self.skipTest(f"{REMOVED[0]} is not installed here (scripts/setup installs it)")
        self.work = tempfile.mkdtemp(prefix="certpull-setup-")
        self.addCleanup(os.rmdir, self.work)
        try:
            self.root = OverlayRoot(self.work, REPOSITORY)
        except subprocess.CalledProcessError as error:
            self.skipTest(f"no overlay here: {error.stderr.decode(errors='replace').strip()}")
        self.addCleanup(self.root.unmount)

    def chroot(self, *args, **kw):
        kw.setdefault("timeout", APT_SECONDS)
        return subprocess.run(["chroot", self.root.path, *args], capture_output=True, text=True,
                              **kw)

    def installed(self, package):
        shown = self.chroot("dpkg-query", "-W", "-f=${db:Status-Status}", package)
        return shown.stdout == "installed"

    def hold_locks(self):
        """The package lists' lock and dpkg's frontend lock in the overlay,
        held by this process as apt holds them."""
        holds = [Hold(self.root.inside(lock), record=True) for lock in (LISTS_LOCK, DPKG_LOCK)]
        for hold in holds:
            self.addCleanup(hold.release)
        return holds

    def test_waits_for_the_locks_installs_the_missing_and_leaves_daemons_off(self):
        # The machine's own policy-rc.d (a container's, say) would hide whether
        # the setup keeps daemons from starting; it is kept for the removal only.
        removed = self.chroot("dpkg", "--purge", *REMOVED)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        if os.path.lexists(self.root.inside(POLICY)):
            os.unlink(self.root.inside(POLICY))
        before = enabled_links(self.root.path)
        self.assertFalse(os.path.lexists(self.root.inside(UNIT_LINK)))

        lists, dpkg = self.hold_locks()
        out = open(os.path.join(self.work, "setup.out"), "w+")
        self.addCleanup(os.unlink, out.name)
        self.addCleanup(out.close)
        setup = subprocess.Popen(["chroot", self.root.path, f"{REPOSITORY}/scripts/setup"],
                                 stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: setup.poll() is None and (setup.kill(), setup.wait(10)))

        def output():
            out.seek(0)
            return out.read()

        def ended_or(condition):
            eventually(lambda: setup.poll() is not None or condition(), APT_SECONDS, 0.1)
            return condition()

        # apt-get update meets the lists' lock and is tried again; the install
        # meets dpkg's lock and waits in apt. Each says so once, naming the
        # holder (this process), and waits on.
        holder = f"It is held by process {os.getpid()}"
        self.assertTrue(ended_or(lambda: WAITING_LISTS in output()), output())
        time.sleep(HELD_SECONDS)
        self.assertIsNone(setup.poll(), "setup gave up on the lists' lock")
        lists.release()
        self.assertTrue(ended_or(lambda: WAITING_DPKG in output()), output())
        time.sleep(HELD_SECONDS)
        self.assertIsNone(setup.poll(), "setup gave up on dpkg's lock")
        self.assertFalse(self.installed("nginx-light"))
        dpkg.release()
        self.assertEqual(setup.wait(APT_SECONDS), 0, output())

        lines = output().splitlines()
        self.assertEqual(lines[0], "installing 1 package: nginx-light", output())
        for waiting, lock in ((WAITING_LISTS, LISTS_LOCK), (WAITING_DPKG, DPKG_LOCK)):
            said = [line for line in lines if line.startswith(waiting)]
            self.assertEqual(len(said), 1, output())
            self.assertIn(f"Could not get lock {lock}. {holder}", said[0])
        self.assertTrue(self.installed("nginx-light") and self.installed("nginx-common"))
        # No daemon was started, the unit of what this run installed is not
        # enabled, every unit enabled before still is, and the setup's own
        # policy-rc.d is gone again.
        self.assertEqual(self.root.processes(), [])
        self.assertFalse(os.path.lexists(self.root.inside(UNIT_LINK)))
        self.assertLessEqual(before, enabled_links(self.root.path))
        self.assertFalse(os.path.lexists(self.root.inside(POLICY)))

    def test_nothing_missing_runs_no_apt(self):
        # With every package present, setup is silent and needs neither apt nor its locks.
        self.hold_locks()
        done = self.chroot(f"{REPOSITORY}/scripts/setup", timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
