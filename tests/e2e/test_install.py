"""The whole renewal on the real binary: reply, files on disk, reload commands."""
import os
import stat
import unittest

from harness import ServiceTestCase, http_response, reply_json

KEY = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n"
PEM = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZ\n-----END CERTIFICATE-----\n"


class Install(ServiceTestCase):
    def renew(self, key=KEY, pem=PEM, extra=(), env=None, key_path=None, pem_path=None):
        self.serve(lambda r: http_response(200, reply_json(key=key, pem=pem)))
        self.key_path = key_path or os.path.join(self.work, "ssl", "new", "site.key")
        self.pem_path = pem_path or os.path.join(self.work, "ssl", "new", "site.pem")
        return self.certpull("-domain", "d", "-key", self.key_path, "-pem", self.pem_path, *extra,
                             env=env)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_installs_both_files_byte_for_byte_with_their_modes(self):
        old = os.umask(0o022)
        try:
            run = self.renew(key=KEY + "é\x00", pem=PEM.rstrip("\n"))
        finally:
            os.umask(old)
        self.assertEqual(run.stdout, " 执行成功\n")
        self.assertEqual(self.read(self.key_path), (KEY + "é\x00").encode())
        self.assertEqual(self.read(self.pem_path), PEM.rstrip("\n").encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.key_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.pem_path).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.key_path))), ["site.key", "site.pem"])

    def test_empty_material_writes_nothing(self):
        for key, pem, message in [("", PEM, "接口返回的私钥为空"), (KEY, "", "接口返回的证书为空")]:
            with self.subTest(message=message):
                run = self.renew(key=key, pem=pem)
                self.servers.pop().stop()
                self.assertEqual(run.stdout, f" {message}\n")
                self.assertFalse(os.path.exists(os.path.join(self.work, "ssl")))

    def test_failed_certificate_leaves_the_old_pair(self):
        directory = os.path.join(self.work, "live")
        os.mkdir(directory)
        key_path = os.path.join(directory, "site.key")
        with open(key_path, "w") as f:
            f.write("old key")
        pem_path = os.path.join(directory, "site.pem")
        os.symlink("/dev/full", pem_path)
        run = self.renew(key_path=key_path, pem_path=pem_path)
        self.assertEqual(run.stdout,
                         f" 证书写入文件失败 error:write {pem_path}: no space left on device\n")
        self.assertEqual(self.read(key_path), b"old key")
        self.assertEqual(sorted(os.listdir(directory)), ["site.key", "site.pem"])


class Reload(ServiceTestCase):
    def script(self, name, body):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def renew(self, cmd, env=None):
        self.serve(lambda r: http_response(200, reply_json(key=KEY, pem=PEM)))
        return self.certpull("-domain", "d", *self.paths(), "-cmd", cmd, env=env)

    def test_commands_run_in_order_without_a_shell(self):
        first = self.script("first", 'printf "[%s]" "$@"; echo " to stderr" >&2\n')
        second = self.script("second", 'test -f "$1" && echo "key installed"\n')
        key_path = self.paths()[1]
        run = self.renew(f"{first} 'a b' $HOME; && {second} {key_path}")
        self.assertEqual(run.stdout, "['a][b'][$HOME;] to stderr\nkey installed\n 执行成功\n")

    def test_failures_keep_earlier_output_and_stop(self):
        noisy = self.script("noisy", "echo before\n")
        failing = self.script("failing", "echo failing; exit 3\n")
        never = self.script("never", f"touch {self.work}/ran\n")
        local = self.script("nginx", "exit 0\n")
        cases = [
            (f"{noisy} && {failing} && {never}", "before\nfailing\n 重启nginx命令执行失败 error:exit status 3\n", None),
            (" ", " 重启nginx命令执行失败 error:exec: no command\n", None),
            (f"{noisy} && ", "before\n 重启nginx命令执行失败 error:exec: no command\n", None),
            ("nginx -s reload", ' 重启nginx命令执行失败 error:exec: "nginx": cannot run executable found '
             "relative to current directory\n", {"PATH": ".:/usr/sbin:/usr/bin"}),
            ("true", ' 重启nginx命令执行失败 error:exec: "true": executable file not found in $PATH\n',
             {"PATH": ""}),
        ]
        for cmd, stdout, env in cases:
            with self.subTest(cmd=cmd):
                run = run_in(self.work, lambda: self.renew(cmd, env=env))
                self.servers.pop().stop()
                self.assertEqual(run.stdout, stdout)
                self.assertFalse(os.path.exists(os.path.join(self.work, "ran")))
        self.assertTrue(os.path.exists(local))


def run_in(directory, action):
    """Runs action with directory as the working directory (the binary inherits it)."""
    previous = os.getcwd()
    os.chdir(directory)
    try:
        return action()
    finally:
        os.chdir(previous)


if __name__ == "__main__":
    unittest.main()
