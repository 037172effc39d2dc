"""scripts/demo, the README's first command, run as a person runs it: one line a
step, the certificate nginx served before and after, success, and nothing it
started left running. It builds certpull of its own, for its fixed ports
18444 and 18445.
"""
import os
import re
import subprocess
import tempfile
import unittest

from harness import SUCCESS, eventually

REPOSITORY = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOMAIN = "demo.certpull.test"
# The demo's output once every package is present, line by line, as patterns
# ({dir} is the demo's directory): the steps up to certpull's run, then after
# its outcome line (nginx's own lines from the reload commands, then success)
# what nginx serves now.
NAME = re.escape(DOMAIN)
SERVED = [r"  serial=[0-9A-F]+", r"  notAfter=.+"]
STEPS = [
    r"demo directory: {dir}",
    r"building certpull into {dir}/build \.\.\.",
    r"starting the stand-in certificate service on 127\.0\.0\.1:18444 \.\.\.",
    r"starting nginx on 127\.0\.0\.1:18445 with an old self-signed certificate \.\.\.",
    r"nginx serves before:",
    rf"  subject=CN = {NAME} \(old\)", *SERVED,
    rf"renewing {NAME}: certpull fetches its key and certificate and reloads nginx \.\.\.",
    r"certpull:",
]
AFTER = [r"nginx serves now:", rf"  subject=CN = {NAME}", *SERVED]


def demo(directory):
    return subprocess.run([os.path.join(REPOSITORY, "scripts", "demo"), directory],
                          capture_output=True, text=True, timeout=900)


def running_under(directory):
    """The pids of processes whose command line names directory."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if directory.encode() in cmdline.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Demo(unittest.TestCase):
    def setUp(self):
        self.parent = tempfile.mkdtemp(prefix="certpull-demo-test-")
        self.dir = os.path.join(self.parent, "demo")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.parent])

    def test_steps_renewal_and_nothing_left_running(self):
        done = demo(self.dir)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        steps, outcome, after = lines[:len(STEPS)], lines[len(STEPS):-len(AFTER)], lines[-len(AFTER):]
        for line, step in zip(steps + after, STEPS + AFTER, strict=True):
            self.assertRegex(line, "^" + step.replace("{dir}", re.escape(self.dir)) + "$")
        self.assertEqual(outcome[-1], SUCCESS.rstrip("\n"), done.stdout)
        self.assertNotEqual(steps[6], after[2], "the same serial before and after")
        # Stopped: nginx and the stand-in exit soon after the signal the demo sends them.
        self.assertTrue(eventually(lambda: running_under(self.dir) == [], 10, 0.1),
                        running_under(self.dir))

    def test_a_directory_it_did_not_make_is_left_alone(self):
        os.mkdir(self.dir)
        kept = os.path.join(self.dir, "kept")
        open(kept, "w").close()
        done = demo(self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertIn("was not made by this demo", done.stderr)
        self.assertTrue(os.path.exists(kept))


if __name__ == "__main__":
    unittest.main()
