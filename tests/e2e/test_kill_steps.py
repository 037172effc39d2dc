"""The writing stage killed at every system call, on the real binary and real
file systems: a reference run under strace lists the stage's calls, then one
run per call gets SIGKILL (or SIGTERM) as that call is entered. After each,
every target is wholly old or wholly new, no file but the operator's is left,
and the pair is mixed only when the kill fell between the two renames. SIGTERM
never mixes the pair, leaves no temporary file and prints nothing. Also the
lock's 60 s bound, which takes its minute.
"""
import os
import re
import signal
import sys
import unittest

from harness import (KEY, OLD_KEY, OLD_PEM, PEM, SUCCESS, WRITE, Started, http_response, lock_file,
                     old_pair, read, reply_json, write)
from hostile import Ext4, FaultTestCase, Hold, Tmpfs, can_mount, key_pair, own_lock_home

LINE = re.compile(r"^(\d+)\s+(\d\d:\d\d:\d\d\.\d+)\s+(\w+)\((.*)$")
PLACING = ("linkat", "renameat", "renameat2", "rename")
TARGETS = ("site.key", "site.pem")


class Call:
    def __init__(self, pid, clock, name, args):
        self.pid, self.name, self.args = int(pid), name, args
        hours, minutes, seconds = clock.split(":")
        self.start = int(hours) * 3600 + int(minutes) * 60 + float(seconds)
        took = re.search(r"<(\d+\.\d+)>$", args)
        self.end = self.start + (float(took.group(1)) if took else 0)

    def destination(self):
        """The name a link or rename makes, for the calls that make one."""
        if self.name not in PLACING:
            return None
        quoted = re.findall(r'"([^"]*)"', self.args)
        return os.path.basename(quoted[-1]) if quoted else None


def calls(log):
    """The main thread's system calls in a strace -f -tt -T log, in order."""
    found = []
    with open(log) as lines:
        for line in lines:
            match = LINE.match(line)
            if match and "<... " not in line:
                found.append(Call(*match.groups()))
    main = found[0].pid
    return [call for call in found if call.pid == main]


def stage(all_calls):
    """The calls from the stage's first (holding SIGHUP) to the outcome line, not
    included, each with its ordinal among the calls of its name."""
    seen, numbered = {}, []
    for call in all_calls:
        seen[call.name] = seen.get(call.name, 0) + 1
        numbered.append((call, seen[call.name]))
    first = next(i for i, (c, _) in enumerate(numbered)
                 if c.name == "rt_sigaction" and c.args.startswith("SIGHUP"))
    last = next(i for i, (c, _) in enumerate(numbered)
                if c.name == "writev" and c.args.startswith("1,"))
    return numbered[first:last]


class KillSteps(FaultTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.old = key_pair(cls.pki_dir, "old-pair")

    def setUp(self):
        super().setUp()
        if not can_mount():
            self.skipTest("mounting file systems needs root")
        self.serve(lambda r: http_response(200, reply_json()))

    def file_system(self, kind):
        path = os.path.join(self.work, kind)
        mount = Tmpfs(path, "size=4m") if kind == "tmpfs" else Ext4(path)
        self.mounts.append(mount)
        return path

    def run_traced(self, directory, strace_args):
        log = os.path.join(self.work, "strace.log")
        args = ["-domain", "d", "-key", f"{directory}/keys/site.key",
                "-pem", f"{directory}/certs/site.pem"]
        # A lock home of its own, in a mount namespace: a run removes the
        # idle lock files other runs left, so the calls it makes, which the
        # kills are placed by, would depend on runs of other suites.
        run = Started(args, self.trust_env(),
                      prefix=[*own_lock_home(), "strace", "-f", "-qq", "-tt", "-T", "-o", log,
                              *strace_args]).finish()
        return run, log

    def reset(self, directory, existing):
        for sub in ("keys", "certs"):
            path = os.path.join(directory, sub)
            os.makedirs(path, exist_ok=True)
            for name in os.listdir(path):
                os.unlink(os.path.join(path, name))
        if existing:
            write(f"{directory}/keys/site.key", self.old[0], 0o600)
            write(f"{directory}/certs/site.pem", self.old[1])

    def state(self, directory):
        """(key, pem) as "old", "new" or None, and the names left beside them."""
        def which(path, new, old):
            if not os.path.exists(path):
                return None
            text = read(path)
            return "new" if text == new else "old" if text == old else "torn"
        key = which(f"{directory}/keys/site.key", KEY, self.old[0])
        pem = which(f"{directory}/certs/site.pem", PEM, self.old[1])
        extra = [n for sub in ("keys", "certs") for n in os.listdir(os.path.join(directory, sub))
                 if n not in TARGETS]
        return key, pem, extra

    def windows(self, steps):
        """Stage positions between the key's placing and the pem's, inclusive of
        the pem's, and those at which a temporary name exists; with their widths."""
        places = [i for i, (c, _) in enumerate(steps) if c.destination() in TARGETS]
        self.assertEqual(len(places), 2, [steps[i][0].args for i in places])
        mixed = set(range(places[0] + 1, places[1] + 1))
        temporary, named_seconds = set(), 0.0
        for i, (call, _) in enumerate(steps):
            if call.destination() and call.destination().startswith(".certpull-"):
                rename = next(j for j in range(i + 1, len(steps))
                              if steps[j][0].name in PLACING and steps[j][0].destination() in TARGETS)
                temporary.update(range(i + 1, rename + 1))
                named_seconds = max(named_seconds, steps[rename][0].end - call.end)
        # Under strace the calls are far apart; the time the kernel spends in
        # the calls of the window is closer to the width of an untraced run.
        rename_seconds = (steps[places[1]][0].end - steps[places[0]][0].end,
                          sum(steps[i][0].end - steps[i][0].start for i in mixed))
        return mixed, temporary, rename_seconds, named_seconds

    def test_killed_at_every_call_of_the_stage(self):
        figures = []
        for kind in ("tmpfs", "ext4"):
            directory = self.file_system(kind)
            for existing in (False, True):
                self.reset(directory, existing)
                reference, log = self.run_traced(directory, [])
                self.assertEqual(reference.stdout, SUCCESS)
                steps = stage(calls(log))
                mixed, temporary, rename_s, named_s = self.windows(steps)
                for sig in (signal.SIGKILL, signal.SIGTERM):
                    tried = consistent = in_window = left = 0
                    for position, (call, ordinal) in enumerate(steps):
                        label = f"{kind} existing={existing} {sig.name} at {call.name}#{ordinal}"
                        with self.subTest(label):
                            self.reset(directory, existing)
                            run, kill_log = self.run_traced(
                                directory,
                                ["-e", f"inject={call.name}:signal={sig.name}:when={ordinal}"])
                            tried += 1
                            self.assertTrue(any(c.name == "rt_sigaction" and c.args.startswith("SIGHUP")
                                                for c in calls(kill_log)),
                                            "the kill fell before the stage")
                            self.assertEqual((run.code, run.stdout), (-sig, ""))
                            key, pem, extra = self.state(directory)
                            self.assertIn(key, (None if not existing else "old", "new"))
                            self.assertIn(pem, (None if not existing else "old", "new"))
                            may_mix = sig == signal.SIGKILL and position in mixed
                            may_leave = sig == signal.SIGKILL and position in temporary
                            if key != pem:
                                self.assertTrue(may_mix, f"mixed pair {key}/{pem}")
                                in_window += 1
                            if extra:
                                self.assertTrue(may_leave, f"left {extra}")
                                left += 1
                            consistent += key == pem and not extra
                    figures.append(f"{kind} {'existing' if existing else 'new'} pair, "
                                   f"{sig.name}: {tried} kill points, {consistent} consistent, "
                                   f"{in_window} mixed in the rename window, "
                                   f"{left} with a temporary name left")
                figures.append(f"{kind} {'existing' if existing else 'new'} pair: "
                               f"{len(steps)} calls in the stage; under strace the renames "
                               f"{rename_s[0] * 1e6:.0f} µs apart (the calls between them "
                               f"{rename_s[1] * 1e6:.0f} µs in the kernel), a temporary name "
                               f"for {named_s * 1e6:.0f} µs")
        print("\n" + "\n".join(figures), file=sys.stderr)


class LockBound(FaultTestCase):
    def test_a_run_gives_up_on_a_lock_held_for_over_a_minute(self):
        if not can_mount():
            self.skipTest("the root lock home needs root")
        directory = os.path.join(self.work, "ssl")
        key_path, pem_path = old_pair(directory)
        holder = Hold(lock_file(directory))
        self.addCleanup(holder.release)
        run = self.renew(key_path, pem_path)
        self.assertEqual(run.stdout, f"{WRITE}lock {directory}: timed out after 60s waiting "
                         "for another run\n")
        self.assertGreaterEqual(run.seconds, 60)
        self.assertLess(run.seconds, 75)
        self.assertEqual((read(key_path), read(pem_path)), (OLD_KEY, OLD_PEM))
        self.assertEqual(sorted(os.listdir(directory)), ["site.key", "site.pem"])

    def test_a_run_gives_up_on_the_host_lock_held_for_over_a_minute(self):
        # In a mount namespace with a lock home of its own, so that the hold keeps no other
        # suite's runs waiting: flock(1) holds the host's lock there while the run waits.
        if not can_mount():
            self.skipTest("a mount namespace needs root")
        directory = os.path.join(self.work, "ssl")
        key_path, pem_path = old_pair(directory)
        os.makedirs("/run/certpull", mode=0o700, exist_ok=True)
        self.serve(lambda r: http_response(200, reply_json()))
        held = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o mode=0700 certpull-test /run/certpull && "
                'exec flock -o /run/certpull/host "$@"', "sh"]
        run = Started(["-domain", "d", "-key", key_path, "-pem", pem_path, "-cmd", "true"],
                      self.trust_env(), prefix=held).finish()
        self.assertEqual(run.stdout, f"{WRITE}lock /run/certpull/host: timed out after 60s "
                         "waiting for another run\n")
        self.assertGreaterEqual(run.seconds, 60)
        self.assertLess(run.seconds, 75)
        self.assertEqual((read(key_path), read(pem_path)), (OLD_KEY, OLD_PEM))
        self.assertEqual(sorted(os.listdir(directory)), ["site.key", "site.pem"])


if __name__ == "__main__":
    unittest.main()
