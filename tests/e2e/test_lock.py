"""Where runs lock, on the real binary: one lock home per user found from the
uid alone, so a login session and a cron job of one user take one lock
whatever their environments say, in a place no other user can take first; a
wrong lock home mended or named; and the temporary files a killed run left
behind removed by the next run that holds the directory's lock, and nothing
else.
"""
import fcntl
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, KEY, NOBODY, OLD_KEY, OLD_PEM, PEM, SUCCESS, WRITE, Started,
                     ThrowawayUser, http_response, lock_file, old_pair, read, reply_json,
                     wait_until, write)
from hostile import (FaultTestCase, Hold, key_pair, own_lock_home, pair_matches,
                     strace_delays)

# Names a run could have drawn for a temporary file, and names that only look like one.
STALE = (".certpull-abcdefghij12.tmp", ".certpull-000000000000.tmp")
LOOK_ALIKES = (".certpull-abcdefghij1.tmp", ".certpull-ABCDEFGHIJ12.tmp",
               ".certpull-abcdefghij12.tmp~", ".certpull-abcdefghij12.tmp.bak",
               "certpull-abcdefghij12.tmp", ".certpull-abcdefghij-2.tmp")


def as_root_only(test_case):
    if os.geteuid() != 0:
        test_case.skipTest("these cases need root: another user, a mount namespace")


class LockTestCase(FaultTestCase):
    def setUp(self):
        super().setUp()
        as_root_only(self)


class UserLock(LockTestCase):
    """Runs of a throwaway user made for these cases, in a directory of theirs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.geteuid() != 0:
            return
        cls.user = ThrowawayUser()
        cls.name, cls.uid, cls.home = cls.user.name, cls.user.uid, cls.user.home
        cls.lock_home = os.path.join(cls.home, ".cache", "certpull")
        # A copy of the binary and the trust settings that user can reach.
        cls.bin_dir = tempfile.mkdtemp(prefix="certpull-bin-")
        cls.binary = shutil.copy2(BIN, cls.bin_dir)
        for directory in (cls.bin_dir, cls.pki_dir, cls.empty_dir):
            os.chmod(directory, 0o755)

    @classmethod
    def tearDownClass(cls):
        if os.geteuid() == 0:
            cls.user.remove()
            shutil.rmtree(cls.bin_dir, ignore_errors=True)
            shutil.rmtree(f"/tmp/certpull-{cls.uid}", ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)
        self.ssl = os.path.join(self.work, "ssl")
        os.makedirs(self.ssl)
        self.key_path, self.pem_path = f"{self.ssl}/site.key", f"{self.ssl}/site.pem"
        old_pair(self.ssl)
        for path in (self.ssl, self.key_path, self.pem_path):
            os.chown(path, self.uid, self.uid)

    def start(self, env=None, unset_runtime=False, prefix=()):
        """A run of the user's; unset_runtime runs it without XDG_RUNTIME_DIR."""
        if unset_runtime:
            prefix = ["env", "-u", "XDG_RUNTIME_DIR", *prefix]
        run = Started(["-domain", "d", "-key", self.key_path, "-pem", self.pem_path],
                      {**self.trust_env(), **(env or {})}, prefix=prefix, user=self.uid,
                      binary=self.binary)
        self.addCleanup(self.end, run.proc)
        return run

    @staticmethod
    def end(proc):
        """Ends a run a failed case left behind, by its pid."""
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)

    def squatted(self, path):
        """A directory of another user at path, as that user could make it first."""
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chown(path, NOBODY, NOBODY)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def renew_as_user(self, **kw):
        self.serve(lambda r: http_response(200, reply_json()))
        run = self.start(**kw).finish()
        self.stop_servers()
        self.assertEqual((run.code, run.stderr), (0, ""))
        return run

    def pair(self):
        return read(self.key_path), read(self.pem_path)

    def test_a_login_session_and_cron_take_one_lock_that_no_other_user_can_take(self):
        # A login session's XDG_RUNTIME_DIR (here one another user made, as an
        # inherited one would be) and a cron job without it, each with a HOME
        # of its own, and /tmp/certpull-<uid> made first by another user: both
        # wait for the lock in the passwd home, and both succeed once it is free.
        self.assertEqual(self.renew_as_user().stdout, SUCCESS)
        info = os.lstat(self.lock_home)
        self.assertEqual((info.st_uid, info.st_mode & 0o7777), (self.uid, 0o700))
        old_pair(self.ssl)
        runtime = self.squatted(os.path.join(self.work, "runtime"))
        self.squatted(os.path.join(runtime, "certpull"))
        self.squatted(f"/tmp/certpull-{self.uid}")
        holder = Hold(os.path.join(self.lock_home, os.path.basename(lock_file(self.ssl))),
                      uid=self.uid)
        self.addCleanup(holder.release)
        time.sleep(0.3)
        self.assertIsNone(holder.proc.poll(), "the hold did not start")
        service = self.serve(lambda r: http_response(200, reply_json()))
        runs = [self.start({"XDG_RUNTIME_DIR": runtime, "HOME": runtime}),
                self.start({"HOME": "/nonexistent"}, unset_runtime=True)]
        wait_until(lambda: len(service.requests) == 2)
        time.sleep(1.5)
        self.assertEqual([r.proc.poll() for r in runs], [None, None], "a run did not wait")
        self.assertEqual(self.pair(), (OLD_KEY, OLD_PEM))
        holder.release()
        self.assertEqual([r.finish().stdout for r in runs], [SUCCESS, SUCCESS])
        self.assertEqual(self.pair(), (KEY, PEM))

    def test_overlapping_runs_with_and_without_a_runtime_directory_never_mix_the_pair(self):
        # The first pauses between its two renames; the second, without
        # XDG_RUNTIME_DIR, must wait for it and install last.
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.chown(runtime, self.uid, self.uid)
        pairs = [key_pair(self.pki_dir, "session-pair"), key_pair(self.pki_dir, "cron-pair")]
        replies = iter(pairs)
        service = self.serve(lambda r: http_response(200, reply_json(*next(replies))))
        first = self.start({"XDG_RUNTIME_DIR": runtime},
                           prefix=strace_delays(["renameat", "linkat"], 1500000, when=1))
        wait_until(lambda: len(service.requests) == 1 and read(self.key_path) != OLD_KEY)
        second = self.start(unset_runtime=True)
        self.assertEqual([first.finish().stdout, second.finish().stdout], [SUCCESS, SUCCESS])
        self.assertEqual(self.pair(), pairs[1], "a mixed pair, or the second run went first")
        self.assertTrue(pair_matches(self.key_path, self.pem_path))
        self.assertEqual(os.listdir(runtime), [])

    def test_a_wrong_lock_home_is_mended_or_named(self):
        cache = os.path.join(self.home, ".cache")
        elsewhere = os.path.join(self.work, "elsewhere")

        def own(path, mode):
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode)
            os.chown(path, self.uid, self.uid)

        def link():
            os.makedirs(elsewhere, exist_ok=True)
            os.chown(elsewhere, self.uid, self.uid)
            os.symlink(elsewhere, self.lock_home)

        def foreign():
            own(cache, 0o700)
            os.makedirs(self.lock_home, mode=0o700)
            os.chown(self.lock_home, NOBODY, NOBODY)

        def a_file():
            own(cache, 0o700)
            write(self.lock_home, "")

        def no_home():
            subprocess.run(["usermod", "-d", missing, self.name], check=True, capture_output=True)
            self.addCleanup(subprocess.run, ["usermod", "-d", self.home, self.name], check=True,
                            capture_output=True)

        missing = f"/nonexistent-{self.name}"
        refused = f"{WRITE}lock {self.lock_home}: "
        cases = [
            ("ours, open to others", lambda: (own(cache, 0o755), own(self.lock_home, 0o755)),
             SUCCESS),
            ("a symbolic link", lambda: (own(cache, 0o700), link()),
             refused + "is a symbolic link\n"),
            ("another user's", foreign, refused + f"owned by uid {NOBODY}\n"),
            ("a file", a_file, refused + "is not a directory\n"),
            ("a cache directory others can write", lambda: own(cache, 0o777),
             f"{WRITE}lock {cache}: writable by others (mode 0777)\n"),
            ("a home that is missing", no_home,
             f"{WRITE}lock {missing} (home of uid {self.uid}): no such file or directory\n"),
        ]
        for name, make, outcome in cases:
            with self.subTest(name):
                shutil.rmtree(cache, ignore_errors=True)
                make()
                run = self.renew_as_user()
                self.assertEqual(run.stdout, outcome)
                if outcome == SUCCESS:
                    self.assertEqual(os.lstat(self.lock_home).st_mode & 0o7777, 0o700)
                    old_pair(self.ssl)
                else:
                    self.assertEqual(self.pair(), (OLD_KEY, OLD_PEM))
                    self.assertEqual(sorted(os.listdir(self.ssl)), ["site.key", "site.pem"])
        self.assertEqual(os.listdir(elsewhere), [])


    def test_a_home_that_cannot_hold_the_lock_gives_way_to_the_runtime_directory(self):
        # A web server's user whose home is root's, or "/": the lock home is
        # the user's own runtime directory when there is one, as logind makes
        # it; without one the run fails before its request.
        www = os.path.join(self.work, "www")
        os.makedirs(www, mode=0o755)
        runtime = f"/run/user/{self.uid}"
        self.addCleanup(subprocess.run, ["usermod", "-d", self.home, self.name], check=True,
                        capture_output=True)
        self.addCleanup(shutil.rmtree, runtime, True)
        for name, home in (("a home of root's", www), ("the root as home", "/")):
            with self.subTest(name):
                subprocess.run(["usermod", "-d", home, self.name], check=True,
                               capture_output=True)
                shutil.rmtree(runtime, ignore_errors=True)
                service = self.serve(lambda r: http_response(200, reply_json()))
                run = self.start().finish()
                self.stop_servers()
                cache = os.path.join(home, ".cache")
                self.assertEqual((run.stdout, len(service.requests)),
                                 (f"{WRITE}lock {cache}: permission denied\n", 0))
                self.assertEqual(self.pair(), (OLD_KEY, OLD_PEM))

                os.makedirs(runtime, mode=0o700)
                os.chown(runtime, self.uid, self.uid)
                self.assertEqual(self.renew_as_user().stdout, SUCCESS)
                self.assertEqual(self.pair(), (KEY, PEM))
                # The directory's lock and the host's.
                locks = os.listdir(f"{runtime}/certpull")
                self.assertEqual((len(locks), "host" in locks), (2, True), locks)
                self.assertFalse(os.path.exists(cache))
                old_pair(self.ssl)
                for path in (self.key_path, self.pem_path):
                    os.chown(path, self.uid, self.uid)


class RootLock(LockTestCase):
    def test_a_root_lock_home_open_to_others_is_closed_again(self):
        # In a mount namespace of its own, so that runs of other suites never
        # meet the opened lock home: there /run/certpull is a fresh tmpfs of
        # mode 0755, and its mode after the run is written down.
        os.makedirs("/run/certpull", mode=0o700, exist_ok=True)
        mode_file = os.path.join(self.work, "mode")
        script = ('mount -t tmpfs -o mode=0755 certpull-test /run/certpull && "$@"; '
                  f'stat -c %a /run/certpull > {mode_file}')
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        old_pair(ssl)
        self.serve(lambda r: http_response(200, reply_json()))
        run = Started(["-domain", "d", "-key", f"{ssl}/site.key", "-pem", f"{ssl}/site.pem"],
                      self.trust_env(),
                      prefix=["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                              "sh"]).finish()
        self.assertEqual((run.stdout, run.stderr), (SUCCESS, ""))
        self.assertEqual(read(mode_file), "700\n")


class IdleLocks(LockTestCase):
    def test_a_run_that_installs_removes_the_lock_files_no_run_holds(self):
        # In a mount namespace with a fresh lock home: lock files of
        # directories gone, one another run holds, the host's, and names of
        # no directory's lock, listed once the run is done.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        old_pair(ssl)
        listing = os.path.join(self.work, "listing")
        script = ("cd /run/certpull && "
                  "touch -- 1-2 18446744073709551615-99 host notes 3-4.bak -5 6- && "
                  'exec 9>7-8 && flock 9 && "$@" 9>&-; '
                  f"ls -A /run/certpull > {listing}")
        self.serve(lambda r: http_response(200, reply_json()))
        run = Started(["-domain", "d", "-key", f"{ssl}/site.key", "-pem", f"{ssl}/site.pem"],
                      self.trust_env(), prefix=own_lock_home(script)).finish()
        self.assertEqual((run.stdout, run.stderr), (SUCCESS, ""))
        self.assertEqual(sorted(read(listing).split()),
                         sorted(["-5", "3-4.bak", "6-", "7-8", "host", "notes",
                                 os.path.basename(lock_file(ssl))]))

    def test_a_lock_file_removed_while_a_run_waits_for_it_is_not_taken(self):
        # A run waits on the directory's lock file; the holder, as a cleaner
        # would, removes it while holding it, and another taker makes the
        # name anew and holds that. Once the old file is free the waiting run
        # must take the new one, and so wait on.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        old_pair(ssl)
        path = lock_file(ssl)
        held = os.open(path, os.O_RDONLY | os.O_CREAT, 0o600)
        fcntl.flock(held, fcntl.LOCK_EX)
        self.addCleanup(lambda: held is None or os.close(held))
        self.serve(lambda r: http_response(200, reply_json()))
        run = Started(["-domain", "d", "-key", f"{ssl}/site.key", "-pem", f"{ssl}/site.pem"],
                      self.trust_env())

        def opened():
            fds = f"/proc/{run.proc.pid}/fd"
            try:
                return any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds))
            except FileNotFoundError:
                return False
        wait_until(opened)
        os.unlink(path)
        anew = os.open(path, os.O_RDONLY | os.O_CREAT, 0o600)
        self.addCleanup(os.close, anew)
        fcntl.flock(anew, fcntl.LOCK_EX)
        os.close(held)
        held = None
        time.sleep(1)
        self.assertIsNone(run.proc.poll(), "the run took a lock file no longer named")
        self.assertEqual((read(f"{ssl}/site.key"), read(f"{ssl}/site.pem")), (OLD_KEY, OLD_PEM))
        fcntl.flock(anew, fcntl.LOCK_UN)
        self.assertEqual(run.finish().stdout, SUCCESS)
        self.assertEqual((read(f"{ssl}/site.key"), read(f"{ssl}/site.pem")), (KEY, PEM))


class StaleTemporaries(LockTestCase):
    def test_the_next_run_removes_what_a_killed_run_left_and_nothing_else(self):
        # In both directories of the pair: stale files of the temporary
        # naming, one that a run staging now holds the flock of, names that
        # only look alike, and a link and a directory of the naming.
        outside = os.path.join(self.work, "outside")
        write(outside, "not ours\n")
        kept = {}
        held = []
        for sub in ("keys", "certs"):
            directory = os.path.join(self.work, sub)
            os.makedirs(directory)
            for name in STALE:
                write(os.path.join(directory, name), OLD_KEY, 0o600)
            live = os.path.join(directory, ".certpull-livelivelive.tmp")
            write(live, KEY, 0o600)
            fd = os.open(live, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            held.append(fd)
            for name in LOOK_ALIKES:
                write(os.path.join(directory, name), OLD_KEY, 0o600)
            os.symlink(outside, os.path.join(directory, ".certpull-linklinklink.tmp"))
            os.mkdir(os.path.join(directory, ".certpull-dirdirdirdir.tmp"))
            kept[sub] = sorted([".certpull-livelivelive.tmp", ".certpull-linklinklink.tmp",
                                ".certpull-dirdirdirdir.tmp", *LOOK_ALIKES,
                                "site.key" if sub == "keys" else "site.pem"])
        for fd in held:
            self.addCleanup(os.close, fd)
        run = self.renew(f"{self.work}/keys/site.key", f"{self.work}/certs/site.pem")
        self.assertEqual(run.stdout, SUCCESS)
        for sub in ("keys", "certs"):
            self.assertEqual(sorted(os.listdir(os.path.join(self.work, sub))), kept[sub], sub)
        self.assertEqual(read(outside), "not ours\n")

    def test_a_run_holds_the_flock_of_its_named_temporary_files(self):
        # Without /proc (a tmpfs over it, in a mount namespace of the run's
        # own) an unnamed file cannot be linked in, so the content waits in
        # named temporary files. Held back as it enters its first rename, the
        # run has already cleaned the directory under its lock: its own files
        # are still there, and their flocks are taken.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        key_path, pem_path = f"{ssl}/site.key", f"{ssl}/site.pem"
        old_pair(ssl)
        self.serve(lambda r: http_response(200, reply_json()))
        no_proc = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs certpull-test /proc && exec "$@"', "sh"]
        run = Started(["-domain", "d", "-key", key_path, "-pem", pem_path], self.trust_env(),
                      prefix=[*strace_delays(["renameat"], 1500000, when=1, at="enter"),
                              *no_proc])

        def temporaries():
            return sorted(n for n in os.listdir(ssl) if n.startswith(".certpull-"))

        def both_written():
            # A file's content goes in once its flock is held; its name
            # alone may show before that.
            try:
                return len(temporaries()) == 2 and all(
                    os.path.getsize(os.path.join(ssl, n)) > 0 for n in temporaries())
            except FileNotFoundError:
                return False
        wait_until(both_written)
        for name in temporaries():
            fd = os.open(os.path.join(ssl, name), os.O_RDONLY)
            try:
                with self.assertRaises(BlockingIOError, msg=name):
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(fd)
        self.assertEqual((run.finish().stdout, self.pair_of(key_path, pem_path)),
                         (SUCCESS, (KEY, PEM)))
        self.assertEqual(sorted(os.listdir(ssl)), ["site.key", "site.pem"])

    def test_only_the_run_users_own_stale_files_are_removed(self):
        # A root run cleans what a killed run of its own left, also a copy it
        # had given the old file's owner in its own directory, but never
        # another user's file in a sticky directory, where anyone may create.
        sticky = os.path.join(self.work, "tmp")
        own_dir = os.path.join(self.work, "ssl")
        os.makedirs(sticky)
        os.chmod(sticky, 0o1777)
        os.makedirs(own_dir)
        cases = [
            ("root's own in a sticky directory", sticky, 0, False),
            ("another user's in a sticky directory", sticky, NOBODY, True),
            ("another owner's in root's own directory", own_dir, NOBODY, False),
        ]
        for n, (name, directory, owner, stays) in enumerate(cases):
            path = os.path.join(directory, f".certpull-stale{n:07d}.tmp")
            write(path, OLD_KEY, 0o600)
            os.chown(path, owner, owner)
        self.assertEqual(self.renew(f"{sticky}/site.key", f"{own_dir}/site.pem").stdout, SUCCESS)
        for n, (name, directory, owner, stays) in enumerate(cases):
            with self.subTest(name):
                path = os.path.join(directory, f".certpull-stale{n:07d}.tmp")
                self.assertEqual(os.path.exists(path), stays)

    def test_a_run_holds_the_flock_of_a_linked_unnamed_file(self):
        # Where unnamed files exist, the content of an existing target is
        # linked to a temporary name just before the rename; held back as it
        # enters that rename, the name is there and its flock is taken, so
        # that no other run's cleaning can take it away.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        key_path, pem_path = f"{ssl}/site.key", f"{ssl}/site.pem"
        old_pair(ssl)
        self.serve(lambda r: http_response(200, reply_json()))
        run = Started(["-domain", "d", "-key", key_path, "-pem", pem_path], self.trust_env(),
                      prefix=strace_delays(["renameat", "renameat2"], 1500000, when=1, at="enter"))

        def temporaries():
            return sorted(n for n in os.listdir(ssl) if n.startswith(".certpull-"))
        wait_until(lambda: len(temporaries()) == 1)
        fd = os.open(os.path.join(ssl, temporaries()[0]), os.O_RDONLY)
        try:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
        self.assertEqual((run.finish().stdout, self.pair_of(key_path, pem_path)),
                         (SUCCESS, (KEY, PEM)))
        self.assertEqual(sorted(os.listdir(ssl)), ["site.key", "site.pem"])

    @staticmethod
    def pair_of(key_path, pem_path):
        return read(key_path), read(pem_path)

if __name__ == "__main__":
    unittest.main()
