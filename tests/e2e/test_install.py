"""The whole renewal on the real binary: reply, files on disk, reload commands."""
import os
import stat
import unittest

from harness import (EMPTY_KEY, EMPTY_PEM, KEY, PEM, QUICK_SECONDS, RELOAD, SUCCESS, WRITE,
                     ServiceTestCase, read)
from hostile import MiB


class Install(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.key_path = os.path.join(self.work, "ssl", "new", "site.key")
        self.pem_path = os.path.join(self.work, "ssl", "new", "site.pem")

    def test_installs_both_files_byte_for_byte_with_their_modes(self):
        old = os.umask(0o022)
        try:
            run = self.renew(self.key_path, self.pem_path, key=KEY + "é\x00", pem=PEM.rstrip("\n"))
        finally:
            os.umask(old)
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual(read(self.key_path, "rb"), (KEY + "é\x00").encode())
        self.assertEqual(read(self.pem_path, "rb"), PEM.rstrip("\n").encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.key_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.pem_path).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.key_path))), ["site.key", "site.pem"])

    def test_a_pair_in_one_directory_syncs_each_file_and_the_directory_once(self):
        log = os.path.join(self.work, "strace.log")
        # The first run makes both files, the second replaces them.
        for name in ("new files", "existing files"):
            with self.subTest(name):
                run = self.renew(self.key_path, self.pem_path, prefix=[
                    "strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,syncfs"])
                self.assertEqual(run.stdout, SUCCESS)
                self.assertEqual(len(read(log).splitlines()), 3, read(log))

    def test_empty_material_writes_nothing(self):
        for key, pem, outcome in [("", PEM, EMPTY_KEY), (KEY, "", EMPTY_PEM)]:
            with self.subTest(outcome=outcome):
                run = self.renew(self.key_path, self.pem_path, key=key, pem=pem)
                self.assertEqual(run.stdout, outcome)
                self.assertFalse(os.path.exists(os.path.join(self.work, "ssl")))

    def test_the_derived_directory_is_made_before_the_file_is_opened(self):
        # The directory is the path's text up to its last piece, ".." and all:
        # it is made first, and only then is the path opened as the kernel does.
        ssl = os.path.join(self.work, "ssl")
        os.makedirs(ssl)
        old = os.umask(0o022)
        try:
            run = self.renew(f"{ssl}/new/../site.key", f"{ssl}/new/../site.pem")
            self.assertEqual(run.stdout, SUCCESS)
            self.assertEqual((read(f"{ssl}/site.key"), read(f"{ssl}/site.pem")), (KEY, PEM))
            self.assertEqual(stat.S_IMODE(os.stat(f"{ssl}/new").st_mode), 0o755)
            self.assertEqual(os.listdir(f"{ssl}/new"), [])

            run = self.renew(f"{ssl}/newdir/", f"{ssl}/other/site.pem")
            self.assertEqual(run.stdout, f"{WRITE}open {ssl}/newdir/: is a directory\n")
            self.assertEqual(os.listdir(f"{ssl}/newdir"), [])
            self.assertFalse(os.path.exists(f"{ssl}/other"))
        finally:
            os.umask(old)


class Reload(ServiceTestCase):
    """How the binary wires its reload commands: their output before the
    outcome line, a failure's output kept, and the output's memory bound.
    How a command line splits, what each failure says and how names are found
    along PATH are the reload unit tests' (tests/install/reload_test.cpp)."""

    def reload(self, cmd, seconds=QUICK_SECONDS, **kw):
        run = self.renew(*self.paths()[1::2], extra=["-cmd", cmd], **kw)
        self.assertLess(run.seconds, seconds)
        return run

    def test_commands_run_in_order_without_a_shell(self):
        first = self.script("first", 'printf "[%s]" "$@"; echo " to stderr" >&2\n')
        second = self.script("second", 'test -f "$1" && echo "key installed"\n')
        key_path = self.paths()[1]
        run = self.reload(f"{first} 'a b' $HOME; && {second} {key_path}")
        self.assertEqual(run.stdout, "['a][b'][$HOME;] to stderr\nkey installed\n" + SUCCESS)

    def test_failures_keep_earlier_output_and_stop(self):
        noisy = self.script("noisy", "echo before\n")
        failing = self.script("failing", "echo failing; exit 3\n")
        both = self.script("both", "echo partial\necho to stderr >&2\nexit 3\n")
        never = self.script("never", f"touch {self.work}/ran\n")
        cases = [
            ("a failing command between others", f"{noisy} && {failing} && {never}",
             f"before\nfailing\n{RELOAD}exit status 3\n"),
            ("a failing command's output on both streams", f"{both} && {never}",
             f"partial\nto stderr\n{RELOAD}exit status 3\n"),
        ]
        for name, cmd, stdout in cases:
            with self.subTest(name):
                self.assertEqual(self.reload(cmd).stdout, stdout)
                self.assertFalse(os.path.exists(os.path.join(self.work, "ran")))

    def test_100_mb_of_output_is_kept_whole_in_bounded_memory(self):
        size = 100 * MiB
        run = self.reload(f"head -c {size} /dev/zero", measure=True, seconds=60)
        self.assertEqual(len(run.raw_stdout), size + len(SUCCESS.encode()))
        self.assertEqual(run.raw_stdout[size:], SUCCESS.encode())
        self.assertEqual(run.raw_stdout[:size].count(0), size)
        # A sanity bound: the output held once, plus room for growing it.
        self.assertLess(run.peak_kib * 1024, 2.5 * size + 50 * MiB)


if __name__ == "__main__":
    unittest.main()
