"""The package's life under a running systemd, in a booted container (container.py): an
upgrade from the previous release (a .deb built from its commit) keeps enabled timers, state,
configurations and the generator's drop-ins and starts no renewal; removing and purging leave
nothing in systemctl --failed, no enable link and no timer stamp.
"""
import os
import tempfile
import unittest

import container
from harness import (PREVIOUS_RELEASE, build_package, eventually, release_package,
                     service_address)

DOMAINS = ("web.certpull.test", "all.certpull.test")
RUN_SECONDS = 60
WANTS = "/etc/systemd/system/timers.target.wants"
STAMPS = "/var/lib/systemd/timers"


def setUpModule():
    reason = container.skip_reason()
    if reason:
        raise unittest.SkipTest(reason)
    global WORK, DEB, OLD_DEB
    WORK = tempfile.TemporaryDirectory(prefix="certpull-upgrade-")
    DEB = build_package(os.path.join(WORK.name, "out"))
    OLD_DEB = release_package(PREVIOUS_RELEASE[1])


def tearDownModule():
    WORK.cleanup()


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.box = container.Container(f"certpull-{self._testMethodName[5:20].replace('_', '-')}")
        self.addCleanup(self.box.stop)
        self.box.boot()
        self.box.start_standin(*service_address(), DOMAINS)
        self.box.trust_ca(container.STANDIN_CA)

    def install(self, deb):
        self.box.copy_in(deb, "/var/tmp/certpull.deb")
        return self.box.must("dpkg", "-i", "/var/tmp/certpull.deb")

    def enable_two_timers(self):
        """certpull@web.timer under /etc/nginx/ssl (missing: the generator's drop-in makes it
        writable) and certpull.timer over it and a second instance, each renewed once."""
        box = self.box
        box.write("/etc/certpull/web.conf", "domain=web.certpull.test\n"
                  "key=/etc/nginx/ssl/web.key\npem=/etc/nginx/ssl/web.pem\ncmd=true\n")
        box.write("/etc/certpull/all.conf", "domain=all.certpull.test\n"
                  "key=/var/lib/certpull/all/k\npem=/var/lib/certpull/all/p\n")
        box.must("systemctl", "daemon-reload")
        for timer, service in (("certpull@web.timer", "certpull@web.service"),
                               ("certpull.timer", "certpull.service")):
            box.must("systemctl", "enable", "--now", timer)
            self.assertTrue(eventually(lambda: self.runs(service) == 1, RUN_SECONDS, 0.5),
                            box.journal(service))

    def runs(self, service):
        """How many runs of service have finished, from the journal's result lines of its
        instance (certpull.service's: "all")."""
        instance = service.partition("@")[2].removesuffix(".service") or "all"
        return sum(1 for line in self.box.journal(service).splitlines()
                   if line.startswith((f"{instance}: renewed", f"{instance}: unchanged",
                                       f"{instance}: failed")))

    def failed(self):
        return self.box.must("systemctl", "--failed", "--plain", "--no-legend").split()

    def test_upgrade_from_the_previous_release_keeps_everything_and_renews_nothing(self):
        box = self.box
        self.install(OLD_DEB)
        self.assertIn(PREVIOUS_RELEASE[0], box.must("certpull-run", "--version"))
        self.enable_two_timers()
        # Its last run found nothing new: a state of the old release that settled its pair,
        # though it names none.
        box.must("systemctl", "start", "certpull@web.service")
        self.assertRegex(box.journal("certpull@web.service"), r"(?m)^web: unchanged")
        kept = {path: box.read(path) for path in
                ("/etc/certpull/web.conf", "/var/lib/certpull/web.json",
                 "/var/lib/certpull/all.json", "/etc/nginx/ssl/web.pem")}
        started = {unit: self.box.must("systemctl", "show", "-p", "InvocationID", unit)
                   for unit in ("certpull@web.service", "certpull.service")}

        self.install(DEB)
        self.assertIn("0.4.0", box.must("certpull-run", "--version"))
        for timer in ("certpull@web.timer", "certpull.timer"):
            with self.subTest(timer=timer):
                self.assertEqual(box.run("systemctl", "is-enabled", timer).stdout.strip(),
                                 "enabled")
                self.assertEqual(box.run("systemctl", "is-active", timer).stdout.strip(),
                                 "active")
                # The new schedule is in force.
                self.assertEqual(box.must("systemctl", "show", "-p", "RandomizedDelayUSec",
                                          timer).strip(), "RandomizedDelayUSec=1d")
        for path, text in kept.items():
            self.assertEqual(box.read(path), text, path)
        shown = box.must("systemctl", "cat", "certpull@web.service")
        self.assertIn('ReadWritePaths="-/etc/nginx/ssl"', shown)
        # No renewal of the package's own accord: the services ran once each, before.
        for unit, invocation in started.items():
            self.assertEqual(box.must("systemctl", "show", "-p", "InvocationID", unit),
                             invocation, unit)
            self.assertEqual(self.runs(unit), 2 if "@" in unit else 1, box.journal(unit))
        self.assertEqual(self.failed(), [])

        # The upgraded units still run, and what the old release finished is not done again.
        box.must("systemctl", "start", "certpull@web.service")
        self.assertEqual(self.runs("certpull@web.service"), 3)
        lines = [line for line in box.journal("certpull@web.service").splitlines()
                 if line.startswith("web: ")]
        self.assertEqual(lines[-1], "web: unchanged", lines)

    def test_remove_and_purge_leave_no_failed_unit_no_link_and_no_stamp(self):
        box = self.box
        self.install(DEB)
        self.enable_two_timers()
        # A failed instance as well: its domain is not served.
        box.write("/etc/certpull/bad.conf", "domain=bad.certpull.test\n"
                  "key=/var/lib/certpull/bad/k\npem=/var/lib/certpull/bad/p\n")
        box.must("systemctl", "daemon-reload")
        self.assertNotEqual(box.run("systemctl", "start", "certpull@bad.service").returncode, 0)
        # Failed, its retry still to come.
        self.assertEqual(box.must("systemctl", "show", "-p", "Result", "-p", "SubState",
                                  "certpull@bad.service"), "Result=exit-code\nSubState=auto-restart\n")
        # The stamps Persistent= keeps once a timer elapsed.
        box.write("/etc/systemd/system/certpull.timer.d/now.conf",
                  "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\nRandomizedDelaySec=0\n")
        box.must("systemctl", "daemon-reload")
        self.assertTrue(box.wait_file(f"{STAMPS}/stamp-certpull.timer", RUN_SECONDS))
        box.must("touch", f"{STAMPS}/stamp-certpull@web.timer")
        box.must("rm", "-r", "/etc/systemd/system/certpull.timer.d")
        box.must("systemctl", "daemon-reload")
        links = [f"{WANTS}/certpull.timer", f"{WANTS}/certpull@web.timer"]
        for link in links:
            self.assertTrue(box.run("test", "-L", link).returncode == 0, link)

        removed = box.run("apt-get", "remove", "-y", "certpull")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(self.failed(), [])
        self.assertTrue(box.run("test", "-e", "/etc/certpull/web.conf").returncode == 0)

        purged = box.run("apt-get", "purge", "-y", "certpull")
        self.assertEqual(purged.returncode, 0, purged.stderr)
        # dpkg takes no directory of systemd's for the package's own: its one warning is for
        # /etc/certpull, which keeps the operator's instances.
        warnings = [line for line in (removed.stdout + removed.stderr + purged.stdout
                                                  + purged.stderr).splitlines()
                    if "warning" in line]
        self.assertEqual(warnings, ["dpkg: warning: while removing certpull, directory "
                                    "'/etc/certpull' not empty so not removed"])
        self.assertEqual(self.failed(), [])
        # Nothing left for systemd to list, not even as not-found, without another reload.
        self.assertNotIn("certpull", box.must("systemctl", "list-units", "--all", "--plain",
                                              "--no-legend", "certpull*"))
        for path in [*links, f"{STAMPS}/stamp-certpull.timer", f"{STAMPS}/stamp-certpull@web.timer",
                     "/etc/systemd/system/certpull.timer"]:
            self.assertEqual(box.run("test", "-e", path).returncode, 1, path)
            self.assertEqual(box.run("test", "-L", path).returncode, 1, path)
        # The operator's instances, keys and certificates stay.
        for path in ("/etc/certpull/web.conf", "/etc/nginx/ssl/web.pem"):
            self.assertEqual(box.run("test", "-e", path).returncode, 0, path)
        self.assertEqual(box.run("test", "-e", "/var/lib/certpull/web.json").returncode, 1)
        # A daemon-reload and a reboot's worth of loading find nothing missing.
        box.must("systemctl", "daemon-reload")
        self.assertEqual(self.failed(), [])
        self.assertNotIn("certpull", box.must("systemctl", "list-units", "--all", "--plain",
                                              "--no-legend", "certpull*"))


if __name__ == "__main__":
    unittest.main()
