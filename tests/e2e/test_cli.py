"""The command line of the real binary: faults, help, checks and the outcome line."""
import unittest

from harness import BIN, USAGE, run_binary


class CommandLine(unittest.TestCase):
    def test_faults_print_line_and_usage_and_exit_2(self):
        cases = [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--bogus=1"], "flag provided but not defined: -bogus"),
            (["-Domain", "x"], "flag provided but not defined: -Domain"),
            (["-domain"], "flag needs an argument: -domain"),
            (["---domain", "x"], "bad flag syntax: ---domain"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-domain", "d", "-bogus", "-alsobogus"], "flag provided but not defined: -bogus"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                run = run_binary(*args)
                self.assertEqual(run.code, 2)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr, f"{line}\nUsage of {BIN}:\n{USAGE}")

    def test_help_prints_usage_only_and_exits_0(self):
        for args in (["-h"], ["-help"], ["--help"], ["-h=1"], ["-domain", "d", "--h"]):
            with self.subTest(args=args):
                run = run_binary(*args, argv0="./some/dir/certpull")
                self.assertEqual((run.code, run.stdout), (0, ""))
                self.assertEqual(run.stderr, f"Usage of ./some/dir/certpull:\n{USAGE}")

    def test_checks_fail_in_order_before_any_request(self):
        cases = [
            ([], "域名不能为空"),
            (["-domain", "d"], "私钥路径不能为空"),
            (["-domain", "d", "-key", "k"], "公钥路径不能为空"),
            (["-domain", "x", "stray", "-key", "k"], "私钥路径不能为空"),
            (["-domain", "-key"], "私钥路径不能为空"),
            (["-domain", "d", "-key="], "私钥路径不能为空"),
            (["--domain=d", "-key", "k", "--", "-pem", "p"], "公钥路径不能为空"),
            (["-domain", "d", "-key", "k", "-", "-pem", "p"], "公钥路径不能为空"),
            (["-domain=", "-key", "k", "-pem", "p"], "域名不能为空"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = run_binary(*args)
                self.assertEqual((run.code, run.stderr), (0, ""))
                self.assertEqual(run.stdout, f" {message}\n")


if __name__ == "__main__":
    unittest.main()
