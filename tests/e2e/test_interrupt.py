"""Stopped, raced or starved, on the real binary: stop signals held while the
files change, the lock between runs and out of other users' reach, targets
written in place on a full disk, FIFOs, a vanished reader of the outcome line,
a file size limit and a process that cannot be dumped.
"""
import os
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import (BIN, KEY, LOCK_HOME, NOBODY, OLD_KEY, OLD_PEM, PEM, QUICK_SECONDS, SUCCESS,
                     WRITE, Started, ThrowawayUser, http_response, lock_file, old_pair, read,
                     reply_json, run_env, wait_until, write)
from hostile import (FIFO_PEM, PIPE_BYTES, FaultTestCase, Hold, MiB, key_pair, pipe_bytes,
                     stalled_reader, strace_delays)

STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def signal_at_first(call, sig):
    """A prefix (see harness.Started) that runs the binary under strace and
    sends it sig as it enters its first call of that name."""
    return ["strace", "-f", "-qq", "-o", os.devnull, "-e",
            f"inject={call}:signal={sig.name}:when=1"]


class InterruptTestCase(FaultTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("these cases need root: another user, mounts, the lock home")
        self.ssl = os.path.join(self.work, "ssl")
        os.makedirs(self.ssl)
        os.chmod(self.work, 0o755)
        self.key_path = os.path.join(self.ssl, "site.key")
        self.pem_path = os.path.join(self.ssl, "site.pem")

    def args(self, *extra):
        return ["-domain", "d", "-key", self.key_path, "-pem", self.pem_path, *extra]

    def start(self, *extra, **kw):
        return Started(self.args(*extra), self.trust_env(), **kw)

    def pair(self):
        return read(self.key_path), read(self.pem_path)

    def assertOnlyThePair(self):
        self.assertEqual(sorted(os.listdir(self.ssl)), ["site.key", "site.pem"])


class StopSignals(InterruptTestCase):
    def setUp(self):
        super().setUp()
        # A shell's background job or a test runner may have these ignored,
        # and an ignored signal is inherited by the binary, which rightly
        # keeps ignoring it.
        for sig in STOP_SIGNALS:
            if signal.getsignal(sig) == signal.SIG_IGN:
                signal.signal(sig, signal.SIG_DFL)
                self.addCleanup(signal.signal, sig, signal.SIG_IGN)

    def test_a_stop_signal_while_the_files_change_waits_for_the_pair(self):
        # The signal comes as the key's new content is synced, half way
        # through the stage; the run finishes the pair, then ends by it. One
        # the caller ignores (nohup) stays ignored, and the run just finishes.
        marker = os.path.join(self.work, "reloaded")
        cases = [(sig, False) for sig in STOP_SIGNALS] + [(signal.SIGHUP, True)]
        for sig, ignored in cases:
            with self.subTest(sig.name, ignored=ignored):
                old_pair(self.ssl)
                if os.path.exists(marker):
                    os.unlink(marker)
                self.serve(lambda r: http_response(200, reply_json()))
                previous = signal.signal(sig, signal.SIG_IGN if ignored else signal.SIG_DFL)
                try:
                    run = self.start("-cmd", f"touch {marker}",
                                     prefix=signal_at_first("fsync", sig)).finish()
                finally:
                    signal.signal(sig, previous)
                    self.stop_servers()
                self.assertEqual(self.pair(), (KEY, PEM))
                self.assertOnlyThePair()
                if ignored:
                    self.assertEqual((run.code, run.stdout), (0, SUCCESS))
                    continue
                self.assertEqual((run.code, run.stdout), (-sig, ""))
                self.assertFalse(os.path.exists(marker), "a reload command ran")

    def test_a_stop_signal_in_another_stage_acts_at_once(self):
        cases = [
            ("waiting for the reply", lambda r: [30, http_response(200, reply_json())], (),
             (OLD_KEY, OLD_PEM)),
            ("in a reload command", lambda r: http_response(200, reply_json()),
             ("-cmd", "sleep 30"), (KEY, PEM)),
        ]
        for name, handler, extra, pair in cases:
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(name, signal=sig.name):
                    old_pair(self.ssl)
                    service = self.serve(handler)
                    run = self.start(*extra)
                    wait_until(lambda: len(service.requests) == 1)
                    if extra:
                        wait_until(lambda: self.pair() == (KEY, PEM))
                        time.sleep(0.2)
                    os.kill(run.proc.pid, sig)
                    done = run.finish()
                    self.stop_servers()
                    self.assertEqual((done.code, done.stdout), (-sig, ""))
                    self.assertLess(done.seconds, QUICK_SECONDS)
                    self.assertEqual(self.pair(), pair)
                    self.assertOnlyThePair()

    def test_a_stop_signal_while_waiting_for_the_lock_ends_it_with_the_old_pair(self):
        old_pair(self.ssl)
        holder = Hold(lock_file(self.ssl))
        self.addCleanup(holder.release)
        service = self.serve(lambda r: http_response(200, reply_json()))
        run = self.start()
        wait_until(lambda: len(service.requests) == 1)
        time.sleep(1)
        os.kill(run.proc.pid, signal.SIGTERM)
        done = run.finish()
        self.assertEqual((done.code, done.stdout), (-signal.SIGTERM, ""))
        self.assertLess(done.seconds, QUICK_SECONDS)
        self.assertEqual(self.pair(), (OLD_KEY, OLD_PEM))
        self.assertOnlyThePair()

    def test_a_stop_signal_ends_a_write_to_a_stalled_fifo_at_once(self):
        # The certificate is a FIFO whose reader stops reading once the pipe
        # is full; the write waits in poll, holding the lock, until SIGTERM.
        old_pair(self.ssl)
        os.unlink(self.pem_path)
        os.mkfifo(self.pem_path)
        reader = stalled_reader(self.pem_path)
        self.addCleanup(os.close, reader)
        self.serve(lambda r: http_response(200, reply_json(pem=FIFO_PEM)))
        run = self.start()
        wait_until(lambda: pipe_bytes(reader) == PIPE_BYTES)
        time.sleep(0.2)
        os.kill(run.proc.pid, signal.SIGTERM)
        done = run.finish(timeout=QUICK_SECONDS * 4)
        self.assertEqual((done.code, done.stdout, done.stderr), (-signal.SIGTERM, "", ""))
        self.assertLess(done.seconds, QUICK_SECONDS)
        self.assertEqual(read(self.key_path), OLD_KEY)
        self.assertOnlyThePair()

    def test_reload_commands_start_with_every_signal_at_its_default(self):
        # The stage's handlers are gone, and SIGPIPE and SIGXFSZ, which the
        # tool ignores, are back at their defaults in the programs it starts.
        run = self.renew(self.key_path, self.pem_path, extra=["-cmd", "cat /proc/self/status"])
        masks = dict(line.split(":\t") for line in run.stdout.splitlines()
                     if line.startswith(("SigIgn", "SigCgt", "SigBlk")))
        ours = sum(1 << (s - 1) for s in (*STOP_SIGNALS, signal.SIGPIPE, signal.SIGXFSZ))
        for name in ("SigIgn", "SigCgt", "SigBlk"):
            self.assertEqual(int(masks[name], 16) & ours, 0, name)


class Lock(InterruptTestCase):
    def test_a_run_waits_for_another_to_finish(self):
        old_pair(self.ssl)
        holder = Hold(lock_file(self.ssl))
        self.addCleanup(holder.release)
        threading.Timer(1.5, holder.release).start()
        run = self.renew(self.key_path, self.pem_path)
        self.assertEqual(run.stdout, SUCCESS)
        self.assertGreater(run.seconds, 1.5)
        self.assertEqual(self.pair(), (KEY, PEM))

    def test_another_user_cannot_delay_a_root_run(self):
        old_pair(self.ssl)
        os.chmod(self.key_path, 0o644)
        holds = [Hold(path, uid=NOBODY) for path in (self.ssl, self.key_path, self.pem_path)]
        for hold in holds:
            self.addCleanup(hold.release)
        time.sleep(0.3)
        self.assertTrue(all(h.proc.poll() is None for h in holds), "a hold did not start")
        # Nor can that user get at the lock home to take a lock there first.
        squat = subprocess.run(["flock", "-x", lock_file(self.ssl), "true"], user=NOBODY,
                               capture_output=True)
        self.assertNotEqual(squat.returncode, 0)
        run = self.renew(self.key_path, self.pem_path)
        self.assertEqual(run.stdout, SUCCESS)
        self.assertLess(run.seconds, QUICK_SECONDS)
        self.assertEqual(self.pair(), (KEY, PEM))
        self.assertOnlyThePair()
        info = os.lstat(LOCK_HOME)
        self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, 0o700))

    def test_two_runs_through_a_link_and_the_real_path_take_one_lock(self):
        # The first pauses between its two renames; the second names the
        # directory through a symbolic link and must wait for the first.
        link = os.path.join(self.work, "link")
        os.symlink(self.ssl, link)
        pairs = [(KEY, PEM), key_pair(self.pki_dir, "other-pair")]
        replies = iter(pairs)
        service = self.serve(lambda r: http_response(200, reply_json(*next(replies))))
        first = self.start(prefix=strace_delays(["renameat", "linkat"], 1500000, when=1))
        wait_until(lambda: len(service.requests) == 1 and os.path.exists(self.key_path))
        second = Started(["-domain", "d", "-key", os.path.join(link, "site.key"),
                          "-pem", os.path.join(link, "site.pem")], self.trust_env())
        runs = [first.finish(), second.finish()]
        self.assertEqual([r.stdout for r in runs], [SUCCESS, SUCCESS])
        on_disk = self.pair()
        self.assertIn(on_disk, pairs, "a mixed pair")
        self.assertEqual(pairs.index(on_disk), 1, "the second run installed first")
        self.assertOnlyThePair()


class InPlace(InterruptTestCase):
    def test_a_full_disk_leaves_both_hard_linked_files_whole(self):
        big = "x" * MiB + "\n"
        cases = [
            ("the certificate does not fit", {"pem": PEM + big}, "pem"),
            ("the key does not fit", {"key": KEY + big}, "key"),
        ]
        for n, (name, reply, which) in enumerate(cases):
            with self.subTest(name):
                disk = self.mount(f"full{n}", "size=256k")
                key_path, pem_path = (os.path.join(disk, "site.key"),
                                      os.path.join(disk, "site.pem"))
                old_pair(disk)
                os.link(key_path, os.path.join(disk, "other.key"))
                os.link(pem_path, os.path.join(disk, "other.pem"))
                run = self.renew(key_path, pem_path, **reply)
                failed = key_path if which == "key" else pem_path
                self.assertEqual(run.stdout, f"{WRITE}write {failed}: no space left on device\n")
                self.assertEqual((read(key_path), read(pem_path)), (OLD_KEY, OLD_PEM))
                self.assertEqual(sorted(os.listdir(disk)),
                                 ["other.key", "other.pem", "site.key", "site.pem"])

    def test_a_hard_linked_pair_shrinks_to_its_new_length(self):
        write(self.key_path, OLD_KEY * 1000, 0o600)
        write(self.pem_path, OLD_PEM * 1000)
        os.link(self.key_path, os.path.join(self.ssl, "other.key"))
        run = self.renew(self.key_path, self.pem_path)
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual((read(os.path.join(self.ssl, "other.key")), read(self.pem_path)),
                         (KEY, PEM))

    def test_a_fifo_as_a_target(self):
        cases = [("the key", "key"), ("the certificate", "pem")]
        for name, which in cases:
            with self.subTest(name, reader=False):
                old_pair(self.ssl)
                fifo = self.key_path if which == "key" else self.pem_path
                os.unlink(fifo)
                os.mkfifo(fifo)
                run = self.renew(self.key_path, self.pem_path)
                self.assertEqual(run.stdout, f"{WRITE}open {fifo}: no such device or address\n")
                self.assertLess(run.seconds, QUICK_SECONDS)
                other = self.pem_path if which == "key" else self.key_path
                self.assertEqual(read(other), OLD_PEM if which == "key" else OLD_KEY)
                os.unlink(fifo)
        with self.subTest("the key", reader=True):
            old_pair(self.ssl)
            os.unlink(self.key_path)
            os.mkfifo(self.key_path)
            got = {}
            reader = threading.Thread(target=lambda: got.setdefault("key", read(self.key_path)))
            reader.start()
            time.sleep(0.2)
            run = self.renew(self.key_path, self.pem_path)
            reader.join(QUICK_SECONDS)
            self.assertEqual((run.stdout, got.get("key"), read(self.pem_path)), (SUCCESS, KEY, PEM))


class Process(InterruptTestCase):
    def spawn(self, args, preexec=None, user=None, stdout=subprocess.PIPE, cwd=None, binary=BIN):
        env = run_env(self.trust_env())
        return subprocess.Popen([binary, *args], env=env, preexec_fn=preexec, user=user, cwd=cwd,
                                stdout=stdout, stderr=subprocess.PIPE)

    def test_the_process_cannot_be_dumped(self):
        # Running as another user, its /proc files belong to root only when
        # it is not dumpable; and SIGQUIT leaves no core where a dumpable
        # program's does.
        for directory in (self.pki_dir, self.empty_dir):
            os.chmod(directory, 0o755)  # the trust settings, for that user to read
        # A copy that user can reach: the build tree may sit under a private directory.
        reachable = os.path.join(self.work, "bin")
        os.makedirs(reachable)
        for directory in (self.work, reachable):
            os.chmod(directory, 0o755)
        binary = shutil.copy2(BIN, reachable)
        # A user with a home, where its lock can be: one without fails before its request.
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        service = self.serve(lambda r: [3, http_response(200, reply_json())])
        proc = self.spawn(["-domain", "d", "-key", "/nonexistent/k", "-pem", "/nonexistent/p"],
                          user=user.uid, binary=binary)
        wait_until(lambda: len(service.requests) == 1)
        owner = os.stat(f"/proc/{proc.pid}/environ").st_uid
        proc.communicate(timeout=30)
        self.stop_servers()
        self.assertEqual(owner, 0)

        def cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2)
        cases = [("a dumpable program", ["sh", "-c", "kill -QUIT $$"], True),
                 ("certpull in its reload stage", None, False)]
        for name, command, dumped in cases:
            with self.subTest(name):
                where = os.path.join(self.work, name.replace(" ", "-"))
                os.makedirs(where)
                if command:
                    proc = subprocess.Popen(command, cwd=where, preexec_fn=cores)
                else:
                    self.serve(lambda r: http_response(200, reply_json()))
                    proc = self.spawn(self.args("-cmd", "sleep 30"), preexec=cores, cwd=where)
                    wait_until(lambda: os.path.exists(self.pem_path))
                    time.sleep(0.2)
                    proc.send_signal(signal.SIGQUIT)
                proc.communicate(timeout=30)
                self.stop_servers()
                self.assertEqual(proc.returncode, -signal.SIGQUIT)
                self.assertEqual(any(n.startswith("core") for n in os.listdir(where)), dumped)

    def test_a_reader_of_the_outcome_line_that_went_away(self):
        cases = [("no reload command", ()), ("a reload command", ("-cmd", "echo reloaded"))]
        for name, extra in cases:
            with self.subTest(name):
                old_pair(self.ssl)
                self.serve(lambda r: http_response(200, reply_json()))
                read_end, write_end = os.pipe()
                os.close(read_end)
                proc = self.spawn(self.args(*extra), stdout=write_end)
                os.close(write_end)
                _, stderr = proc.communicate(timeout=30)
                self.stop_servers()
                self.assertEqual((proc.returncode, stderr), (0, b""))
                self.assertEqual(self.pair(), (KEY, PEM))

    def test_a_file_size_limit_is_a_write_error(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        cases = [("the key", {"key": KEY + "x" * 4096 + "\n"}, self.key_path),
                 ("the certificate", {"pem": PEM + "x" * 4096 + "\n"}, self.pem_path)]
        for name, reply, failed in cases:
            with self.subTest(name):
                old_pair(self.ssl)
                self.serve(lambda r: http_response(200, reply_json(**reply)))
                proc = self.spawn(self.args(), preexec=limit)
                stdout, stderr = proc.communicate(timeout=30)
                self.stop_servers()
                self.assertEqual((proc.returncode, stderr), (0, b""))
                self.assertEqual(stdout.decode(), f"{WRITE}write {failed}: file too large\n")
                self.assertEqual(self.pair(), (OLD_KEY, OLD_PEM))
                self.assertOnlyThePair()


if __name__ == "__main__":
    unittest.main()
