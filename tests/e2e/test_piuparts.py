"""Debian's package checker on the package: piuparts installs, removes and purges the .deb
in a clean bookworm chroot and finds nothing left behind, and upgrades to it from the
previous release (a .deb built from its commit, offered by a local apt repository) the same way.
A chroot runs no systemd; test_upgrade covers the units under a running one.

It needs root, piuparts and Debian's mirror (the chroot's apt), so it carries the apt label.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import container
from harness import PREVIOUS_RELEASE, build_package, release_package

PIUPARTS_SECONDS = 1800


def piuparts(work, *args):
    """A piuparts run over a copy of the suites' cached bookworm root; its output."""
    log = os.path.join(work, "piuparts.log")
    done = subprocess.run(
        ["piuparts", f"--existing-chroot={container.base_root()}", "-d", container.SUITE,
         "-m", container.MIRROR, "--no-eatmydata", "-l", log, *args],
        capture_output=True, text=True, timeout=PIUPARTS_SECONDS)
    with open(log, encoding="utf-8", errors="replace") as written:
        return done.returncode, written.read()


class Piuparts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("piuparts needs root")
        for tool in ("piuparts", "dpkg-scanpackages"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed (scripts/setup --tests)")
        reason = container.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.work = tempfile.mkdtemp(prefix="certpull-piuparts-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.deb = build_package(os.path.join(cls.work, "out"))

    def test_install_remove_and_purge_leave_nothing(self):
        code, log = piuparts(self.work, self.deb)
        self.assertEqual(code, 0, log[-6000:])
        self.assertIn("PASS: Installation and purging test.", log)

    def test_upgrade_from_the_previous_release(self):
        repository = os.path.join(self.work, "repository")
        os.mkdir(repository)
        shutil.copy(release_package(PREVIOUS_RELEASE[1]), repository)
        index = subprocess.run(["dpkg-scanpackages", "."], cwd=repository, capture_output=True,
                               text=True, timeout=60, check=True).stdout
        with open(os.path.join(repository, "Packages"), "w", encoding="utf-8") as packages:
            packages.write(index)
        # The previous release known to apt: piuparts installs it first, then upgrades to
        # the new .deb, then purges.
        code, log = piuparts(self.work, f"--bindmount={repository}",
                             f"--extra-repo=deb [trusted=yes] file://{repository} ./", self.deb)
        self.assertEqual(code, 0, log[-6000:])
        self.assertIn("PASS: Installation, upgrade and purging tests.", log)


if __name__ == "__main__":
    unittest.main()
