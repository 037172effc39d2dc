"""Reload programs on the real binaries: a program that another user could
change, or reach through a directory or link of theirs, is refused before it
runs, by certpull and by certpull-run in --check and in a run; root's
programs under root's directories run as before, links and merged /usr
included, and a user's own run takes that user's programs.
"""
import os
import shutil
import subprocess
import unittest

from harness import (BIN, NOBODY, RELOAD, RUN_BIN, SUCCESS, ServiceTestCase, ThrowawayUser,
                     http_response, reply_json, run_env, write)


class ProgramTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("these cases need root: files of another user")
        os.chmod(self.work, 0o755)
        self.marker = os.path.join(self.work, "program-ran")

    def program(self, path, owner=0, mode=0o755):
        """A script at path that leaves the marker when it runs."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, f"#!/bin/sh\ntouch {self.marker}\n", mode)
        os.chmod(path, mode)
        os.lchown(path, owner, owner)
        return path

    def layouts(self):
        """(name, cmd, PATH or None, the name as the command writes it, the cause)."""
        d = self.work

        def foreign_program():
            p = self.program(f"{d}/a/reload.sh", owner=NOBODY)
            return p, None, p, f"program {p} is owned by uid {NOBODY}"

        def group_writable_program():
            p = self.program(f"{d}/b/reload.sh", mode=0o775)
            return p, None, p, f"program {p} is writable by group (mode 0775)"

        def foreign_directory():
            p = self.program(f"{d}/c/home/reload.sh")
            os.chown(f"{d}/c/home", NOBODY, NOBODY)
            return p, None, p, f"directory {d}/c/home is owned by uid {NOBODY}"

        def open_directory():
            p = self.program(f"{d}/e/open/reload.sh")
            os.chmod(f"{d}/e/open", 0o777)
            return p, None, p, f"directory {d}/e/open is writable by others (mode 0777)"

        def foreign_link():
            self.program(f"{d}/f/reload.sh")
            os.symlink("reload.sh", f"{d}/f/link")
            os.lchown(f"{d}/f/link", NOBODY, NOBODY)
            return f"{d}/f/link", None, f"{d}/f/link", f"link {d}/f/link is owned by uid {NOBODY}"

        def along_path():
            # The first PATH entry that holds the name is another user's.
            self.program(f"{d}/g/bin/reload")
            os.chown(f"{d}/g/bin", NOBODY, NOBODY)
            return ("reload", f"{d}/g/bin:/usr/bin", "reload",
                    f"directory {d}/g/bin is owned by uid {NOBODY}")

        return [(f.__name__.replace("_", " "), *f()) for f in (
            foreign_program, group_writable_program, foreign_directory, open_directory,
            foreign_link, along_path)]


@unittest.skipUnless(BIN, "needs CERTPULL_BIN")
class Certpull(ProgramTestCase):
    def run_cmd(self, cmd, path=None):
        self.serve(lambda r: http_response(200, reply_json()))
        env = {"PATH": path} if path else {}
        run = self.certpull("-domain", "d", "-key", f"{self.work}/site.key",
                            "-pem", f"{self.work}/site.pem", "-cmd", cmd, env=env)
        self.stop_servers()
        self.assertEqual((run.code, run.stderr), (0, ""))
        return run.stdout

    def test_a_program_another_user_could_change_is_refused(self):
        for name, cmd, path, written, cause in self.layouts():
            with self.subTest(name):
                # Nothing after it runs either.
                self.assertEqual(self.run_cmd(f"{cmd} && touch {self.marker}", path),
                                 f'{RELOAD}exec: "{written}": {cause}\n')
                self.assertFalse(os.path.exists(self.marker))

    def test_roots_programs_run_as_before(self):
        link = os.path.join(self.work, "tools", "true")
        os.makedirs(os.path.dirname(link))
        os.symlink("/usr/bin/true", link)  # as a package's alternatives link is
        script = self.program(os.path.join(self.work, "scripts", "reload.sh"))
        # /bin is a link to usr/bin on a merged /usr.
        self.assertEqual(self.run_cmd(f"true && /bin/true && {link} && {script}"), SUCCESS)
        self.assertTrue(os.path.exists(self.marker))

    def test_a_users_run_takes_its_own_programs(self):
        for directory in (self.pki_dir, self.empty_dir):
            os.chmod(directory, 0o755)  # the trust settings, for that user to read
        binary = shutil.copy2(BIN, os.path.join(self.work, "certpull"))
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        home = os.path.join(self.work, "home")
        os.mkdir(home, 0o755)
        os.chown(home, user.uid, user.gid)
        cases = [("its own", user.uid, SUCCESS),
                 ("a third user's", NOBODY,
                  f'{RELOAD}exec: "{home}/reload.sh": program {home}/reload.sh is owned by uid '
                  f'{NOBODY}\n')]
        for name, owner, outcome in cases:
            with self.subTest(name):
                script = os.path.join(home, "reload.sh")
                write(script, f"#!/bin/sh\ntouch {home}/ran\n", 0o755)
                os.chown(script, owner, owner)
                self.serve(lambda r: http_response(200, reply_json()))
                proc = subprocess.run([binary, "-domain", "d", "-key", f"{home}/site.key",
                                       "-pem", f"{home}/site.pem", "-cmd", script],
                                      env=run_env(self.trust_env()), user=user.uid,
                                      group=user.gid, extra_groups=[], capture_output=True,
                                      timeout=60)
                self.stop_servers()
                self.assertEqual((proc.stderr, proc.stdout.decode()), (b"", outcome))
                self.assertEqual(os.path.exists(f"{home}/ran"), outcome == SUCCESS)
                if outcome == SUCCESS:
                    os.unlink(f"{home}/ran")


@unittest.skipUnless(RUN_BIN, "needs CERTPULL_RUN_BIN")
class Runner(ProgramTestCase):
    def test_check_and_run_refuse_a_program_another_user_could_change(self):
        conf_dir = os.path.join(self.work, "conf")
        os.mkdir(conf_dir, 0o755)
        conf = os.path.join(conf_dir, "site.conf")
        for name, cmd, path, written, cause in self.layouts():
            with self.subTest(name):
                write(conf, f"domain=d\nkey={self.work}/site.key\npem={self.work}/site.pem\n"
                            f"cmd={cmd}\n")
                for mode in (("--check",), ("--force",)):
                    service = self.serve(lambda r: http_response(200, reply_json()))
                    env = {"PATH": path} if path else {}
                    run = self.certpull("--config-dir", conf_dir, "--state-dir",
                                        os.path.join(self.work, "state"), *mode, "site",
                                        env=env, binary=RUN_BIN)
                    self.stop_servers()
                    self.assertEqual((run.code, run.stdout), (
                        2, f'site: configuration fault: {conf}:4: cmd: exec: "{written}": '
                           f'{cause}\n'))
                    self.assertEqual((service.requests, os.path.exists(self.marker)), ([], False))
                    self.assertFalse(os.path.exists(f"{self.work}/site.key"))


if __name__ == "__main__":
    unittest.main()
