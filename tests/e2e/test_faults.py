"""Faults and hostile peers, on the real binary: a broken or hostile service,
a reply that carries a key but is broken, a disk that fails, the system's
limits run out, and two runs at once. Each ends with its outcome line, in
bounded time, without leaking the key and without breaking the installed pair.
"""
import itertools
import json
import os
import shutil
import stat
import tempfile
import threading
import unittest

from harness import (CLIENT, EMPTY_KEY, EMPTY_PEM, JSON, KEY, OLD_KEY, OLD_PEM, PEM, QUICK_SECONDS, READ, REFUSED, SUCCESS, WRITE,
                     Started, http_response, ok_reply, old_pair, read, reply_json, wait_until,
                     write)
from hostile import (FaultTestCase, MiB, PeerFaults, key_fragments, key_pair, pair_matches,
                     poll_directory, strace_delays)

# A bound for the memory of a run that meets an endless or huge body: far
# above a healthy run and far below a 1 GiB inflation.
BODY_RUN_KIB = 256 * 1024


class Peer(FaultTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.faults = PeerFaults(cls.pki)

    def test_each_fault_ends_with_its_message_in_time_writing_nothing(self):
        target = os.path.join(self.work, "ssl")
        for name, handler, cert, message in self.faults.rows():
            with self.subTest(name):
                self.serve(handler, cert)
                run = self.certpull("-domain", "d", "-key", f"{target}/site.key",
                                    "-pem", f"{target}/site.pem", measure=True)
                self.stop_servers()
                self.assertEqual((run.code, run.stderr, run.stdout), (0, "", message + "\n"))
                self.assertLess(run.seconds, QUICK_SECONDS)
                self.assertLess(run.peak_kib, BODY_RUN_KIB)
                self.assertEqual(os.listdir(self.work), [])


class Secrets(FaultTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key, cls.pem = key_pair(cls.pki_dir, "secret", ("-newkey", "rsa:2048"))
        cls.fragments = key_fragments(cls.key)

    def assertKeyNotShown(self, run):
        shown = run.stdout + run.stderr
        leaked = sorted(f for f in self.fragments if f in shown)
        self.assertEqual(leaked, [], "part of the private key appears in the output")

    def test_a_broken_reply_never_shows_the_key(self):
        key = json.dumps(self.key)
        whole = reply_json(key=self.key, pem=self.pem).encode()
        plain = http_response(200, whole)
        gzipped = http_response(200, whole, compress=True)
        cases = [
            ("a syntax error right after the key",
             http_response(200, '{"code":0,"data":{"key":' + key + 'x,"pem":"p"}}'), JSON),
            ("the key unescaped", http_response(200, '{"data":{"key":"' + self.key + '"}}'), JSON),
            ("the key as the code", http_response(200, '{"code":' + key + "}"), JSON),
            ("the key as data", http_response(200, '{"code":0,"data":' + key + "}"), JSON),
            ("the key in an array", http_response(200, '{"data":{"key":[' + key + "]}}"), JSON),
            ("the key after a type fault",
             http_response(200, '{"code":"0","data":{"key":' + key + "}}"), JSON),
            ("the key as a member name", http_response(200, '{"data":{' + key + ':"x"}}'),
             EMPTY_KEY),
            ("the key with a refusal",
             http_response(200, reply_json(code=3, msg="refused", key=self.key)),
             REFUSED + "refused"),
            ("the key without a certificate",
             http_response(200, reply_json(key=self.key, pem="")), EMPTY_PEM),
            ("a body cut inside the key",
             [plain[:plain.index(b"MII") + 200], None], READ),
            ("gzip cut inside the key", [gzipped[:len(gzipped) * 2 // 3], None], READ),
            ("the key in a body over 16 MiB",
             http_response(200, whole[:-2] + b', "pad":"' + b"x" * (16 * MiB) + b'"}}'), READ),
        ]
        for name, reply, prefix in cases:
            with self.subTest(name):
                self.serve(lambda r: reply)
                run = self.certpull("-domain", "d", "-key", f"{self.work}/ssl/site.key",
                                    "-pem", f"{self.work}/ssl/site.pem")
                self.stop_servers()
                self.assertTrue(run.stdout.startswith(prefix), run.stdout[:200])
                self.assertKeyNotShown(run)
                self.assertEqual(os.listdir(self.work), [])

    def test_the_key_and_its_temporary_file_are_never_open_to_others(self):
        # Every step that touches the new files is held back a while, so the
        # poller sees each state of the key's directory, temporary files
        # included; the umask hides nothing. A new key is linked in under its
        # own name; only one replacing an old key has a temporary name, for
        # the moment between its link and its rename.
        keys, certs = os.path.join(self.work, "keys"), os.path.join(self.work, "certs")
        key_path = os.path.join(keys, "site.key")
        for existing in (False, True):
            with self.subTest(existing=existing):
                os.makedirs(keys, exist_ok=True)
                if existing:
                    write(key_path, OLD_KEY, 0o600)
                self.serve(lambda r: http_response(200, reply_json(key=self.key, pem=self.pem)))
                seen, stop = {}, threading.Event()
                poller = threading.Thread(target=poll_directory, args=(keys, stop, seen))
                poller.start()
                try:
                    run = self.certpull("-domain", "d", "-key", key_path,
                                        "-pem", os.path.join(certs, "site.pem"),
                                        "-cmd", "sleep 0.3", umask=0,
                                        prefix=strace_delays(["fchmod", "fsync", "linkat", "renameat"],
                                                             300000,
                                                             at="enter"))
                finally:
                    stop.set()
                    poller.join()
                self.stop_servers()
                self.assertEqual(run.stdout, SUCCESS)
                self.assertKeyNotShown(run)
                self.assertEqual(read(key_path), self.key)
                self.assertEqual(bool([n for n in seen if n != "site.key"]), existing,
                                 f"temporary names seen: {sorted(seen)}")
                for name, modes in seen.items():
                    for mode in modes:
                        self.assertEqual(mode & 0o077, 0, f"{name} had mode {mode:o}")
                self.assertEqual(stat.S_IMODE(os.stat(key_path).st_mode), 0o600)
                self.assertNoTemporaries(keys, certs)


class Disk(FaultTestCase):
    def assertOldPair(self, key_path, pem_path):
        self.assertEqual((read(key_path), read(pem_path)), (OLD_KEY, OLD_PEM))

    def test_a_full_disk(self):
        # Text outside the PEM blocks pads a real pair past the file system's size.
        big = "x" * MiB + "\n"
        full = "no space left on device"
        cases = [
            ("the key does not fit", "size=64k", "{d}/site.key", {"key": KEY + big},
             WRITE + "write {d}/site.key: " + full),
            ("the certificate does not fit", "size=64k", "{d}/site.key", {"pem": PEM + big},
             WRITE + "write {d}/site.pem: " + full),
            ("no inode for a new file", "size=1m,nr_inodes=3", "{d}/site.key", {},
             WRITE + "open {d}/site.key: " + full),
            ("no inode for a directory", "size=1m,nr_inodes=3", "{d}/new/site.key", {},
             " 创建目录 {d}/new 失败 error:mkdir {d}/new: " + full),
        ]
        for n, (name, options, key_path, reply, message) in enumerate(cases):
            with self.subTest(name):
                directory = self.mount(f"full{n}", options)
                old_key, pem_path = old_pair(directory)
                run = self.renew(key_path.format(d=directory), pem_path, **reply)
                self.assertEqual(run.stdout, message.format(d=directory) + "\n")
                self.assertOldPair(old_key, pem_path)
                self.assertEqual(sorted(os.listdir(directory)), ["site.key", "site.pem"])

    def test_a_target_that_is_no_regular_file(self):
        def full_device(path):
            os.symlink("/dev/full", path)

        def what(path):
            return os.readlink(path) if os.path.islink(path) else os.listdir(path)
        full = ("write", "no space left on device")
        directory = ("open", "is a directory")
        cases = [
            ("the key is a full device", "key", full_device, full),
            ("the certificate is a full device", "pem", full_device, full),
            ("the key is a directory", "key", os.mkdir, directory),
            ("the certificate is a directory", "pem", os.mkdir, directory),
        ]
        for n, (name, which, make, (step, error)) in enumerate(cases):
            with self.subTest(name):
                folder = os.path.join(self.work, str(n))
                key_path, pem_path = old_pair(folder)
                target, kept, old = ((key_path, pem_path, OLD_PEM) if which == "key"
                                     else (pem_path, key_path, OLD_KEY))
                os.unlink(target)
                make(target)
                before = what(target)
                run = self.renew(key_path, pem_path)
                self.assertEqual(run.stdout, f"{WRITE}{step} {target}: {error}\n")
                self.assertEqual((what(target), read(kept)), (before, old))
                self.assertEqual(sorted(os.listdir(folder)), ["site.key", "site.pem"])

    def test_a_read_only_directory(self):
        directory = self.mount("ro", "size=1m")
        key_path, pem_path = old_pair(directory)
        writable = os.path.join(self.work, "rw")
        other_key, _ = old_pair(writable)
        self.mounts[-1].read_only()
        missing = os.path.join(directory, "new")
        cases = [
            ("both files", key_path, pem_path, f"{WRITE}open {key_path}: read-only file system"),
            ("only the certificate", other_key, pem_path,
             f"{WRITE}open {pem_path}: read-only file system"),
            ("a directory to create", f"{missing}/site.key", pem_path,
             f" 创建目录 {missing} 失败 error:mkdir {missing}: read-only file system"),
        ]
        for name, key, pem, message in cases:
            with self.subTest(name):
                run = self.renew(key, pem)
                self.assertEqual(run.stdout, message + "\n")
                self.assertOldPair(key_path, pem_path)
                self.assertEqual(read(other_key), OLD_KEY)
                self.assertNoTemporaries(directory, writable)


# What the dynamic loader says when it cannot map the program's libraries or
# its first thread's TLS, before any code of the program runs.
LOADER_FAILURES = ("error while loading shared libraries",
                   "cannot allocate TLS data structures for initial thread")


class Exhaustion(FaultTestCase):
    """Too little memory or too few file descriptors: the run still ends with
    its one line naming what ran out, exit status 0, no abort, no core, nothing
    written."""

    OUT_OF_MEMORY = {prefix + "out of memory\n": name for prefix, name in
                     ((CLIENT, "request"), (READ, "read"), (JSON, "decode"))}

    def limited(self, limits, directory=None, env=None):
        """One run under prlimit's limits in directory (the test's own by
        default), dumping core there where it would abort."""
        directory = directory or self.work
        return self.certpull("-domain", "d", "-key", f"{directory}/ssl/site.key",
                             "-pem", f"{directory}/ssl/site.pem", cwd=directory, env=env,
                             prefix=["prlimit", "--core=unlimited", *limits])

    def assertOneLineNothingLeft(self, run):
        self.assertEqual((run.code, run.stderr), (0, ""))
        self.assertEqual(run.stdout.count("\n"), 1, run.stdout)
        self.assertEqual(os.listdir(self.work), [], "files written or a core dumped")

    def floor_mib(self):
        """The least address space, in MiB, in which a run with an ordinary
        reply succeeds: what the binary and its libraries take."""
        self.serve(ok_reply)
        low, high = 4, 1024
        while high - low > 1:
            middle = (low + high) // 2
            # Below the floor the loader, or the C++ runtime's start-up, fails.
            probe = tempfile.mkdtemp(dir=self.work)
            run = self.limited([f"--as={middle * MiB}"], probe)
            shutil.rmtree(probe)
            low, high = (low, middle) if run.stdout == SUCCESS else (middle, high)
        self.stop_servers()
        self.assertLess(high, 1024, "no limit lets a run succeed")
        return high

    def test_an_address_space_limit_with_a_15_mib_reply(self):
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("a sanitizer's shadow memory needs more address space than any limit")
        floor = self.floor_mib()
        # About 15 MiB, under the body bound; the padding is a member no field takes.
        big = json.dumps({"code": 0, "msg": "", "pad": "x" * (15 * MiB),
                          "data": {"key": KEY, "pem": PEM, "expire_time": ""}}).encode()
        # MiB above the floor: from no room for the body at all to room for
        # every stage but the last; enough room for all of it succeeds.
        cases = [(f"{extra} MiB above the floor{', gzip' if packed else ''}", extra, packed)
                 for packed, extras in ((False, (0, 1, 2, 4, 8, 16, 24, 32, 48)),
                                        (True, (4, 16, 32, 48)))
                 for extra in extras]
        stages = set()
        for name, extra, packed in cases + [("room for it all", 512, False)]:
            with self.subTest(name):
                self.serve(lambda r: http_response(200, big, compress=packed))
                run = self.limited([f"--as={(floor + extra) * MiB}"])
                self.stop_servers()
                if extra == 512:
                    self.assertEqual(run.stdout, SUCCESS)
                    shutil.rmtree(os.path.join(self.work, "ssl"))
                    self.assertOneLineNothingLeft(run)
                else:
                    self.assertOneLineNothingLeft(run)
                    self.assertIn(run.stdout, self.OUT_OF_MEMORY)
                    stages.add(self.OUT_OF_MEMORY[run.stdout])
        # The table reaches more than one stage, each naming memory.
        self.assertTrue({"read", "decode"} <= stages, stages)

    def test_an_address_space_limit_near_the_start(self):
        # From limits where the loader cannot even map the libraries, through
        # those where the program starts with next to no heap, to where a run
        # succeeds: every run the program itself gets to is one line, never an
        # abort, whatever allocation fails first.
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("a sanitizer's shadow memory needs more address space than any limit")
        floor = self.floor_mib()
        self.serve(ok_reply)
        lines = set()
        for kib in range((floor - 2) * 1024, (floor + 1) * 1024, 32):
            with self.subTest(kib=kib):
                probe = tempfile.mkdtemp(dir=self.work)
                run = self.limited([f"--as={kib * 1024}"], probe)
                shutil.rmtree(probe)
                if run.code == 127 and any(text in run.stderr for text in LOADER_FAILURES):
                    continue  # the loader's failure, before the program runs
                self.assertEqual(run.code, 0, run.stderr)
                self.assertNotIn("terminate", run.stderr)
                # What a library's own initialisation prints as it is loaded,
                # before the program runs, is its own.
                self.assertEqual([l for l in run.stderr.splitlines()
                                  if not l.startswith("Error in GnuTLS initialization")], [])
                self.assertIn(run.stdout, {SUCCESS, " out of memory\n", *self.OUT_OF_MEMORY})
                lines.add(run.stdout)
        self.stop_servers()
        # The sweep crossed from runs that start with no memory to spare to success.
        self.assertIn(SUCCESS, lines)
        self.assertGreater(len(lines), 1, lines)

    def test_too_few_file_descriptors(self):
        # From the fewest descriptors a run can start with up to enough for
        # all of it, one more each time: where the store cannot open a source,
        # that is the message, never a verdict on a chain it holds the CA of;
        # where the connection's socket cannot be had, that is the message,
        # never a server that could not be reached.
        ca = self.pki.path("ca.pem")
        empty = self.empty_dir
        trust = {"SSL_CERT_FILE": ca, "SSL_CERT_DIR": empty}
        proxy = self.proxy()
        cases = [
            ("direct", trust),
            # One descriptor more in use while the store is read.
            ("through a proxy", {**trust, "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"}),
        ]
        self.serve(ok_reply)
        for name, env in cases:
            with self.subTest(name):
                lines = []
                for descriptors in range(4, 32):
                    probe = tempfile.mkdtemp(dir=self.work)
                    run = self.limited([f"--nofile={descriptors}"], probe, env=env)
                    self.assertEqual((run.code, run.stderr, run.stdout.count("\n")), (0, "", 1))
                    shutil.rmtree(probe)
                    lines.append(run.stdout)
                    if run.stdout == SUCCESS:
                        break
                self.assertEqual(lines[-1], SUCCESS)
                self.assertIn(CLIENT + f"trust store: open {empty}: too many open files\n", lines)
                self.assertIn(CLIENT + "socket: too many open files\n", lines)
                self.assertFalse([line for line in lines
                                  if "local issuer" in line or "connect" in line], lines)

class Concurrency(FaultTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pairs = [key_pair(cls.pki_dir, f"pair-{n}") for n in range(2)]

    def serve_pairs(self, before_reply):
        count = itertools.count()

        def handler(request):
            n = next(count)
            before_reply(n)
            key, pem = self.pairs[n % 2]
            return http_response(200, reply_json(key=key, pem=pem))
        return self.serve(handler)

    def args(self):
        return ["-domain", "d", "-key", f"{self.work}/site.key", "-pem", f"{self.work}/site.pem"]

    def assertConsistentPair(self, *runs):
        for run in runs:
            self.assertEqual((run.stdout, run.stderr), (SUCCESS, ""))
        self.assertEqual(sorted(os.listdir(self.work)), ["site.key", "site.pem"])
        self.assertTrue(pair_matches(f"{self.work}/site.key", f"{self.work}/site.pem"),
                        "the key on disk does not belong to the certificate on disk")

    def test_two_runs_at_once(self):
        # Their replies go out together; the renames then interleave by chance.
        for _ in range(10):
            both_asked = threading.Barrier(2, timeout=30)
            self.serve_pairs(lambda n: both_asked.wait())
            runs = [Started(self.args(), self.trust_env()) for _ in range(2)]
            finished = [run.finish() for run in runs]
            self.stop_servers()
            self.assertConsistentPair(*finished)

    def test_a_run_that_installs_between_the_renames_of_another(self):
        # The first run pauses right after putting its key in place; the
        # second run gets its reply only then, and is done long before.
        first_key_in_place = threading.Event()
        service = self.serve_pairs(lambda n: n == 1 and first_key_in_place.wait(30))
        first = Started(self.args(), self.trust_env(),
                        prefix=strace_delays(["renameat"], 3000000, when=1))
        wait_until(lambda: len(service.requests) == 1)
        second = Started(self.args(), self.trust_env())
        wait_until(lambda: os.path.exists(f"{self.work}/site.key")
                      and read(f"{self.work}/site.key") == self.pairs[0][0])
        first_key_in_place.set()
        self.assertConsistentPair(first.finish(), second.finish())


if __name__ == "__main__":
    unittest.main()
