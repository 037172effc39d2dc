"""certpull-run, the runner of instances, built for the local service: its results and
exit statuses, what it leaves alone when nothing changed, the reload a run owes, the
commands shared across instances, its lines and its files."""
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from harness import (BUILD_DIR, KEY, PEM, QUICK_SECONDS, RELOAD, RUN_BIN, RUNNER_RELOAD, SERVICE_HOST,
                     SHIPPED_CHECK_RUN_BIN, SOURCE_DIR, Nginx, RunnerTestCase, Service,
                     ThrowawayUser, free_port, http_response, read, refusal_json, reply_json,
                     run_binary, runner_version, traced_env, wait_until, write)
from hostile import hung_fuse_prefix, user_fuse_prefix


class ResultsTest(RunnerTestCase):
    def test_every_result_and_exit_status(self):
        other_key, other_pem, _ = self.pki.issue_texts("d", 2)
        elsewhere = Service(*self.pki.server, lambda r: b"", port=free_port())
        self.addCleanup(elsewhere.stop)
        # Serves the installed certificate, so the served check passes.
        write(self.target("served.key"), KEY)
        write(self.target("served.pem"), PEM)
        served = Service(self.target("served.pem"), self.target("served.key"), lambda r: b"",
                         port=free_port())
        self.addCleanup(served.stop)
        refused = refusal_json(1, "证书不存在 执行成功")
        rows = [
            # (name, reply, extra config, fail flag, exit status, line start)
            ("renewed", reply_json(), {}, False, 0, "site: renewed"),
            ("refusal ending in the success word", refused, {}, False, 1,
             "site: failed at the request: "),
            ("reload that fails", reply_json(key=other_key, pem=other_pem), {}, True, 1,
             f'site: failed at the reload commands: "{self.reload_script}" exited 1: '
             "reload output: "),
            ("served", reply_json(), {"check_address": f"127.0.0.1:{served.port}"}, False, 0,
             "site: renewed"),
            ("not served", reply_json(key=other_key, pem=other_pem),
             {"check_address": f"127.0.0.1:{elsewhere.port}"}, False, 3,
             f"site: not served: 127.0.0.1:{elsewhere.port} presents "),
        ]
        for name, reply, extra, failing, code, start in rows:
            with self.subTest(name):
                self.reply = reply
                for path in ("site.key", "site.pem"):
                    if os.path.exists(self.target(path)):
                        os.unlink(self.target(path))
                if failing:
                    write(self.reload_script + ".fail", "")
                elif os.path.exists(self.reload_script + ".fail"):
                    os.unlink(self.reload_script + ".fail")
                self.config(cmd=self.reload_script, **extra)
                expected = self.certpull_line() if start.startswith("site: failed") else None
                for path in ("site.key", "site.pem"):
                    if os.path.exists(self.target(path)):
                        os.unlink(self.target(path))
                run = self.runner("site")
                self.assertEqual((run.code, run.stderr), (code, ""), run.stdout)
                self.assertTrue(run.stdout.startswith(start), run.stdout)
                self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
                if expected is not None:
                    # certpull's own line, as it prints it, output and all.
                    self.assertEqual(run.stdout, start + expected + "\n")
        self.assertIn("CN=server", run.stdout)

    def test_exit_status_takes_the_worst(self):
        self.config("a")
        self.config("b", cmd=self.script("false", "exit 1\n"))
        self.config("c", domian="d")
        rows = [(("a",), 0), (("a", "b"), 1), (("a", "b", "c"), 2), (("c", "a"), 2)]
        for names, code in rows:
            with self.subTest(names):
                run = self.runner("--force", *names)
                self.assertEqual(run.code, code, run.stdout)
                self.assertEqual([line.split(":")[0] for line in run.stdout.splitlines()],
                                 list(names))

    def test_usage(self):
        for args in (("--bogus", "site"), (), ("--all", "site"), ("--config-dir",)):
            with self.subTest(args):
                run = run_binary(*args, binary=RUN_BIN)
                self.assertEqual((run.code, run.stdout), (2, ""))
                self.assertIn("Usage: certpull-run", run.stderr)
        run = run_binary("--version", binary=RUN_BIN)
        self.assertEqual(run.code, 0)
        version = run.stdout.split(" ")[1]
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(run.stdout, runner_version(version, SERVICE_HOST))


class ChangeTest(RunnerTestCase):
    def test_unchanged_writes_nothing_and_runs_no_command(self):
        for name, pem in (("two files", "site.pem"), ("one combined file", "site.key")):
            with self.subTest(name):
                self.config(pem=self.target(pem), cmd=self.reload_script)
                self.assertEqual(self.runner("site").stdout, "site: renewed\n")
                before, reloads = self.identity("site.key", pem), self.reloads()
                run = self.runner("site")
                self.assertEqual((run.code, run.stdout), (0, "site: unchanged\n"))
                self.assertEqual(self.identity("site.key", pem), before)
                self.assertEqual(self.reloads(), reloads)
                self.assertEqual(self.state()["result"], "unchanged")

    def test_an_unchanged_run_removes_a_killed_runs_temporary_file(self):
        # A copy of the key a run killed before its rename left: not left for
        # weeks until the next renewal.
        self.config()
        self.assertEqual(self.runner("site").stdout, "site: renewed\n")
        stale = self.target(".certpull-abcdefghij12.tmp")
        write(stale, KEY, 0o600)
        self.assertEqual(self.runner("site").stdout, "site: unchanged\n")
        self.assertFalse(os.path.exists(stale))

    def test_a_failed_reload_is_retried_by_the_next_unchanged_run_only(self):
        self.config(cmd=self.reload_script)
        write(self.reload_script + ".fail", "")
        self.assertEqual(self.runner("site").code, 1)
        self.assertTrue(self.state()["reload_owed"])
        os.unlink(self.reload_script + ".fail")
        before = self.identity("site.key", "site.pem")
        run = self.runner("site")
        self.assertEqual((run.code, run.stdout, self.reloads()), (0, "site: renewed\n", 2))
        self.assertEqual(self.identity("site.key", "site.pem"), before)
        run = self.runner("site")
        self.assertEqual((run.code, run.stdout, self.reloads()), (0, "site: unchanged\n", 2))

    def test_a_run_killed_after_installing_is_failed_and_owes_its_command(self):
        killer = self.script("killer", 'echo ran >> "$0.log"\n'
                                       '[ -e "$0.kill" ] && kill -TERM $PPID && sleep 5\nexit 0\n')
        self.config(cmd=killer)
        write(killer + ".kill", "")
        run = self.runner("site")
        self.assertEqual((run.code, run.stdout), (-15, ""))
        self.assertEqual((self.state()["result"], self.state()["reload_owed"]), ("failed", True))
        os.unlink(killer + ".kill")
        run = self.runner("site")
        self.assertEqual((run.code, run.stdout), (0, "site: renewed\n"))
        self.assertEqual(len(read(killer + ".log").splitlines()), 2)
        self.assertFalse(self.state()["reload_owed"])

    def test_force_and_reload_always_install_and_reload_every_time(self):
        for name, args, extra in (("--force", ("--force",), {}),
                                  ("reload=always", (), {"reload": "always"})):
            with self.subTest(name):
                self.config(cmd=self.reload_script, **extra)
                self.runner("site", *args)
                before, reloads = self.identity("site.key", "site.pem"), self.reloads()
                run = self.runner("site", *args)
                self.assertEqual((run.code, run.stdout), (0, "site: renewed\n"))
                self.assertEqual(self.reloads(), reloads + 1)
                self.assertNotEqual(self.identity("site.key", "site.pem")[0], before[0])

    def test_check_changes_nothing(self):
        self.config(cmd=self.reload_script)
        rows = (("new material", reply_json(), 0, "site: would renew\n"),
                ("refused", refusal_json(1, "no"), 1, "site: failed at the request:  接口返回错误 error:no\n"))
        for name, reply, code, line in rows:
            with self.subTest(name):
                self.reply = reply
                run = self.runner("--check", "site")
                self.assertEqual((run.code, run.stdout), (code, line))
                self.assertEqual(os.listdir(self.work), ["conf", "reload"])
        self.reply = reply_json()
        self.runner("site")
        run = self.runner("--check", "site")
        self.assertEqual(run.stdout, "site: unchanged\n")

    def test_list_makes_no_request(self):
        self.config("a")
        self.config("b")
        self.runner("a")
        run = self.runner("--list")
        self.assertEqual((run.code, self.requests), (0, 0))
        a, b = run.stdout.splitlines()
        self.assertRegex(a, r"^a: d, CN=pair\.test, not after \S+Z, [12] days left, "
                            r"last run at \S+Z: renewed$")
        self.assertRegex(b, r"^b: d, open \S+b\.pem: no such file or directory, never run$")


    def test_list_reads_the_certificate_as_a_run_walks_to_it(self):
        # A user who owns a directory on the path links it to a root-only
        # certificate: the list tells nothing of it, only the refusal.
        private = self.target("private")
        os.mkdir(private, 0o700)
        self.config("a", pem=f"{private}/a.pem")
        self.runner("a")
        theirs = self.target("theirs")
        os.mkdir(theirs)
        os.symlink(f"{private}/a.pem", f"{theirs}/b.pem")
        os.chown(theirs, 65534, 65534)
        self.config("b", pem=f"{theirs}/b.pem")
        run = self.runner("--list", "b")
        self.assertEqual(run.stdout, f"b: d, open {theirs}/b.pem: directory {theirs} is owned by "
                                     "uid 65534, never run\n")


class ManyInstancesTest(RunnerTestCase):
    def test_a_shared_command_runs_once_for_three_instances(self):
        for name in ("a", "b", "c"):
            self.config(name, cmd=self.reload_script)
        run = self.runner("--all")
        self.assertEqual((run.code, run.stdout), (0, "a: renewed\nb: renewed\nc: renewed\n"))
        self.assertEqual(self.reloads(), 1)
        write(self.reload_script + ".fail", "")
        run = self.runner("--all", "--force")
        self.assertEqual(run.code, 1)
        self.assertEqual(self.reloads(), 2)
        for line in run.stdout.splitlines():
            self.assertRegex(line, r'^[abc]: failed at the reload commands: "[^"]*/reload" '
                                   r"exited 1: reload output: reload output 重启nginx命令执行失败")

    def test_instances_share_one_connection_the_service_keeps_open(self):
        for name in ("a", "b", "c"):
            self.config(name)
        service = self.serve(lambda r: http_response(200, reply_json(), close=False),
                             keep_alive=True)
        run = self.certpull("--config-dir", self.conf_dir, "--state-dir", self.state_dir, "--all",
                            binary=RUN_BIN)
        self.assertEqual((run.code, run.stdout), (0, "a: renewed\nb: renewed\nc: renewed\n"))
        self.assertEqual((len(service.requests), service.connections), (3, 1))

    def test_a_kept_tunnel_closed_without_a_reply_fails_with_certpull_s_line(self):
        self.config("a", domain="a")
        self.config("b")
        service = self.serve(lambda r: http_response(200, reply_json(), close=False)
                             if r.target.endswith("domain=a") else [None], keep_alive=True)
        proxy = self.proxy()
        env = {"https_proxy": f"http://127.0.0.1:{proxy.port}"}
        alone = self.certpull("-domain", "d", "-key", self.target("x.key"), "-pem",
                              self.target("x.pem"), env=env)
        run = self.certpull("--config-dir", self.conf_dir, "--state-dir", self.state_dir, "--all",
                            binary=RUN_BIN, env=env)
        self.assertEqual(alone.stdout, f' 请求失败 error:Get "https://{SERVICE_HOST}/api/ssl?domain=d": '
                                       "Empty reply from server\n")
        self.assertEqual((run.code, run.stdout),
                         (1, "a: renewed\nb: failed at the request: " + alone.stdout))
        # b asked over a's tunnel first, then again on the fresh one libcurl retries on.
        self.assertEqual([r.target for r in service.requests[1:]],
                         ["/api/ssl?domain=a"] + ["/api/ssl?domain=d"] * 2)

    def test_journal_prefix_and_cron_silence(self):
        self.config("a")
        # As nginx -t prints before a reload that then fails.
        failing = self.script("false", 'printf "syntax is ok\\ntest is successful\\n"\n'
                                       "exit 1\n")
        self.config("b", cmd=failing)
        self.runner("a", "b")
        out = os.path.join(self.work, "out")
        with open(out, "w") as f:
            info = os.fstat(f.fileno())
        other = os.stat(self.conf_dir)
        failed = (f'b: failed at the reload commands: "{failing}" exited 1: test is successful: '
                  "syntax is ok\n{0}test is successful\n{0} 重启nginx命令执行失败 error:exit status 1\n")
        rows = [
            ("journal", f"{info.st_dev}:{info.st_ino}", (), "a: unchanged\n<3>" + failed.format("<3>")),
            ("another stream", f"{other.st_dev}:{other.st_ino}", (),
             "a: unchanged\n" + failed.format("")),
            ("cron", "", ("--cron",), failed.format("")),
        ]
        for name, stream, args, lines in rows:
            with self.subTest(name):
                service = self.serve(lambda r: http_response(200, self.reply))
                with open(out, "w") as f:
                    env = {**os.environ, **self.trust_env(), "JOURNAL_STREAM": stream}
                    code = subprocess.run([RUN_BIN, "--config-dir", self.conf_dir, "--state-dir",
                                           self.state_dir, *args, "a", "b"],
                                          stdout=f, env=env, timeout=60).returncode
                del service
                self.stop_servers()
                self.assertEqual((code, read(out)), (1, lines))
        run = self.runner("--cron", "a")
        self.assertEqual((run.code, run.stdout), (0, ""))


class ConfigurationTest(RunnerTestCase):
    def test_faults_name_the_line_and_stop_only_their_instance(self):
        self.config("ok")
        conf = os.path.join(self.conf_dir, "bad.conf")
        rows = [
            ("domain d\nkey=/k\npem=/p\n", ":1: not a key=value line"),
            ("domain=d\nkey=/k\npem=/p\nport=1\n", ':4: unknown key "port"'),
            ("domain=d\nkey=/k\nkey=/j\npem=/p\n", ':3: key "key" given twice (first on line 2)'),
            ("domain=d\nkey=/k\n", ': missing key "pem"'),
        ]
        for text, fault in rows:
            with self.subTest(fault):
                write(conf, text)
                run = self.runner("--force", "bad", "ok")
                self.assertEqual((run.code, run.stdout),
                                 (2, f"bad: configuration fault: {conf}{fault}\nok: renewed\n"))
                self.assertEqual(self.requests, 1)

    def test_check_refuses_what_a_run_would_trip_on(self):
        conf = os.path.join(self.conf_dir, "site.conf")
        form = "not host:port or [IPv6 address]:port"
        missing = self.target("missing")
        rows = [
            # (config values, the line, the fault)
            ({"check_address": "127.0.0.2"}, 4, f'check_address is "127.0.0.2", {form}'),
            ({"check_address": "127.0.0.2:99999"}, 4, f'check_address is "127.0.0.2:99999", {form}'),
            ({"metrics_dir": "metrics"}, 4, 'metrics_dir is "metrics", not an absolute path'),
            ({"key": "site.key"}, 2, 'key is "site.key", not an absolute path'),
            ({"pem": "ssl/site.pem"}, 3, 'pem is "ssl/site.pem", not an absolute path'),
            ({"cmd": "true && ngnix -s reload"}, 4,
             'cmd: exec: "ngnix": executable file not found in $PATH'),
            ({"cmd": f"{missing} -s reload"}, 4,
             f"cmd: fork/exec {missing}: no such file or directory"),
        ]
        for values, line, fault in rows:
            with self.subTest(fault):
                self.config(**values)
                for mode in (("--check",), ()):
                    run = self.runner(*mode, "site")
                    self.assertEqual((run.code, run.stdout),
                                     (2, f"site: configuration fault: {conf}:{line}: {fault}\n"))
                    self.assertEqual(self.requests, 0)
                self.assertEqual(sorted(os.listdir(self.work)), ["conf", "reload"])

    def test_a_configuration_another_user_could_write_is_refused(self):
        self.config(cmd=self.reload_script)
        conf = os.path.join(self.conf_dir, "site.conf")
        rows = [
            ("group-writable file", lambda: os.chmod(conf, 0o664), "lets group or others"),
            ("another user's file", lambda: os.chown(conf, 65534, 65534), "owned by uid 65534"),
            ("world-writable directory", lambda: os.chmod(self.conf_dir, 0o777),
             f"directory {self.conf_dir} is writable by others"),
        ]
        for name, spoil, why in rows:
            with self.subTest(name):
                spoil()
                run = self.runner("site")
                self.assertEqual((run.code, self.requests, self.reloads()), (2, 0, 0), run.stdout)
                self.assertIn(why, run.stdout)
                os.chmod(conf, 0o644)
                os.chown(conf, 0, 0)
                os.chmod(self.conf_dir, 0o755)
        # A user's FUSE view of their own files that says root's 0755.
        if shutil.which("bindfs") and os.geteuid() == 0:
            user = ThrowawayUser()
            self.addCleanup(user.remove)
            theirs = self.target("theirs")
            os.mkdir(theirs, 0o755)
            shutil.copy(conf, theirs)
            for path in (theirs, f"{theirs}/site.conf", self.conf_dir):
                os.chown(path, user.uid, user.gid)
            prefix = user_fuse_prefix(self.target("fuse"), user.uid, theirs, self.conf_dir)
            run = self.runner("site", prefix=prefix)
            self.assertEqual((run.code, self.requests, self.reloads()), (2, 0, 0), run.stdout + run.stderr)
            self.assertIn(f"on a FUSE mount of uid {user.uid}", run.stdout)
            # One whose daemon never answers is refused as soon, never asked.
            prefix = hung_fuse_prefix(self.target("hung"), user.uid, self.conf_dir)
            run = self.runner("site", prefix=prefix, timeout=QUICK_SECONDS)
            self.assertEqual((run.code, run.stdout), (2, f"site: configuration fault: open {conf}: "
                                                          f"directory {self.conf_dir} is on a FUSE "
                                                          f"mount of uid {user.uid}\n"))
            os.chown(self.conf_dir, 0, 0)
        # A link to a trusted file in a trusted place is that file.
        os.rename(conf, self.target("elsewhere.conf"))
        os.symlink(self.target("elsewhere.conf"), conf)
        self.assertEqual(self.runner("site").stdout, "site: renewed\n")

    def test_a_configuration_is_read_only_where_no_other_user_could_lead_it(self):
        # A process of root's whose text a user chose (a setuid program
        # waiting for a password, say): its /proc/<pid>/cmdline is root's and
        # unwritable, and reads as an instance whose cmd is the user's.
        if os.geteuid() != 0:
            self.skipTest("needs root: another user's directory")
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        marker = self.target("ran-as-root")
        theirs_script = self.script("theirs.sh", f"id > {marker}\n")
        text = (f"#\ndomain=d\nkey={self.target('site.key')}\npem={self.target('site.pem')}\n"
                f"cmd={theirs_script}\n#")
        holder = subprocess.Popen(["bash", "-c", 'exec -a "$0" sleep 60', text])
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)
        cmdline = f"/proc/{holder.pid}/cmdline"
        wait_until(lambda: read(cmdline).startswith("#"))
        theirs, roots = self.target("theirs"), self.target("roots")
        os.mkdir(theirs)
        os.mkdir(roots)
        os.symlink(cmdline, f"{theirs}/x.conf")
        for path in (theirs, f"{theirs}/x.conf"):
            os.lchown(path, user.uid, user.gid)
        os.symlink(cmdline, f"{roots}/x.conf")
        # As an operator's ln -s ~deploy/site.conf /etc/certpull/ makes it.
        os.symlink(f"{theirs}/x.conf", os.path.join(self.conf_dir, "site.conf"))
        rows = [
            ("a user's link to a process's text", (f"{theirs}/x.conf",),
             f"x: configuration fault: open {theirs}/x.conf: directory {theirs} is owned by uid "
             f"{user.uid}\n"),
            ("root's own link to a process's text", (f"{roots}/x.conf",),
             f"x: configuration fault: configuration directory /proc/{holder.pid}: on a pseudo "
             f"file system (proc)\n"),
            ("root's link into a user's directory, with --all", ("--all",),
             f"site: configuration fault: open {self.conf_dir}/site.conf: directory {theirs} is "
             f"owned by uid {user.uid}\n"),
        ]
        for name, args, line in rows:
            with self.subTest(name):
                run = self.runner(*args)
                self.assertEqual((run.code, run.stdout), (2, line))
                self.assertEqual(self.requests, 0)
                self.assertFalse(os.path.exists(marker))


LABELS = 'certpull_instance="site",domain="d"'


class FilesTest(RunnerTestCase):
    def test_metrics_on_a_users_mount_that_never_answers_cost_only_the_metrics(self):
        # The mount is refused by the mount table alone, never asked: every
        # instance still gets its line, and the note says why.
        if os.geteuid() != 0:
            self.skipTest("needs root: another user's mount")
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        metrics = self.target("metrics")
        os.mkdir(metrics)
        os.chown(metrics, user.uid, user.gid)
        for name in ("a", "b"):
            self.config(name, metrics_dir=metrics)
        run = self.runner("--all", timeout=QUICK_SECONDS,
                          prefix=hung_fuse_prefix(self.target("fuse"), user.uid, metrics))
        self.assertEqual(run.stdout, "".join(
            f"{name}: renewed (metrics: open {metrics}/certpull-{name}.prom: directory {metrics} "
            f"is on a FUSE mount of uid {user.uid})\n" for name in ("a", "b")))
        # The generator, given these instances as its /etc/certpull, leaves
        # the metrics out and still writes every drop-in.
        units, etc = self.target("units"), self.target("etc")
        os.mkdir(units)
        as_etc = (f"mkdir {etc} {etc}.real && mount --bind /etc {etc}.real && "
                  f'for f in {etc}.real/*; do ln -s "$f" {etc}/; done && '
                  f"ln -s {self.conf_dir} {etc}/certpull && mount --bind {etc} /etc && "
                  f"exec {os.path.join(BUILD_DIR, 'certpull-generator')} {units}")
        made = subprocess.run([*hung_fuse_prefix(self.target("fuse"), user.uid, metrics),
                               "sh", "-c", as_etc], capture_output=True, text=True,
                              timeout=QUICK_SECONDS)
        self.assertEqual((made.returncode, made.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(units)),
                         ["certpull.service.d", "certpull@a.service.d", "certpull@b.service.d"])
        for unit in os.listdir(units):
            for name in os.listdir(os.path.join(units, unit)):
                self.assertNotIn(metrics, read(os.path.join(units, unit, name)))

    def test_metrics_hold_the_four_series_and_keep_the_last_success(self):
        metrics = os.path.join(self.work, "metrics")
        self.config(metrics_dir=metrics)
        self.runner("site")
        prom = os.path.join(metrics, "certpull-site.prom")
        self.assertEqual(stat.S_IMODE(os.stat(prom).st_mode), 0o644)
        first = read(prom)
        for series in ("certpull_last_run_timestamp_seconds", "certpull_last_run_success",
                       "certpull_last_success_timestamp_seconds",
                       "certpull_certificate_expiry_timestamp_seconds"):
            self.assertRegex(first, rf'(?m)^# TYPE {series} gauge\n{series}{{{LABELS}}} \d+$')
        self.assertIn(f'certpull_last_run_success{{{LABELS}}} 1\n', first)
        success = [l for l in first.splitlines() if l.startswith("certpull_last_success")]
        self.reply = refusal_json(1, "no")
        self.assertEqual(self.runner("site").code, 1)
        again = read(prom)
        self.assertIn(f'certpull_last_run_success{{{LABELS}}} 0\n', again)
        self.assertIn(success[0], again.splitlines())

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_an_unchanged_run_writes_its_metrics_without_a_sync(self):
        metrics = os.path.join(self.work, "metrics")
        self.config(metrics_dir=metrics)
        log = os.path.join(self.work, "syncs")
        tracer = ("strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=fsync,fdatasync,syncfs")
        last_runs = []
        for result, synced in (("renewed", True), ("unchanged", False)):
            with self.subTest(result):
                if last_runs:
                    time.sleep(1.1)  # the time is in whole seconds
                service = self.serve(lambda r: http_response(200, self.reply))
                run = subprocess.run([*tracer, RUN_BIN, "--config-dir", self.conf_dir,
                                      "--state-dir", self.state_dir, "site"],
                                     capture_output=True, text=True, timeout=120,
                                     env=traced_env({**os.environ, **self.trust_env()}))
                del service
                self.stop_servers()
                self.assertEqual(run.stdout, f"site: {result}\n", run.stderr)
                # -y names each descriptor's file: the metrics file, or its directory.
                self.assertEqual(metrics in read(log), synced, read(log))
                text = read(os.path.join(metrics, "certpull-site.prom"))
                last_runs.append(int(re.search(r"(?m)^certpull_last_run_timestamp_seconds\S* "
                                               r"(\d+)$", text)[1]))
        # Written all the same: the run's time moved on.
        self.assertGreater(last_runs[1], last_runs[0])

    def test_without_proc_the_pair_and_the_metrics_are_written_whole(self):
        # Where /proc is not mounted an unnamed file cannot be linked in: both
        # writers fall back to a named temporary file, flocked while named.
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("a sanitizer's runtime needs /proc")
        metrics = os.path.join(self.work, "metrics")
        self.config(metrics_dir=metrics)
        hidden = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs -o size=1m certpull-noproc /proc && exec "$@"', "sh")
        for result in ("renewed", "unchanged"):
            with self.subTest(result):
                run = self.runner("site", prefix=hidden)
                self.assertEqual((run.code, run.stdout), (0, f"site: {result}\n"), run.stderr)
                self.assertEqual(read(self.target("site.key")), KEY)
                self.assertEqual(read(self.target("site.pem")), PEM)
                prom = os.path.join(metrics, "certpull-site.prom")
                self.assertEqual(stat.S_IMODE(os.stat(prom).st_mode), 0o644)
                self.assertIn(f'certpull_last_run_success{{{LABELS}}} 1\n', read(prom))
                for directory in (self.work, metrics, self.state_dir):
                    self.assertEqual([n for n in os.listdir(directory) if n.startswith(".")], [],
                                     directory)

    def test_a_killed_runs_metrics_temporary_goes_and_a_live_runs_stays(self):
        metrics = os.path.join(self.work, "metrics")
        self.config(metrics_dir=metrics)
        self.assertEqual(self.runner("site").stdout, "site: renewed\n")
        stale = os.path.join(metrics, ".certpull-metrics-abcdefghij12.tmp")
        live = os.path.join(metrics, ".certpull-metrics-livelivelive.tmp")
        for path in (stale, live):
            write(path, "certpull_last_run_success 1\n", 0o644)
        held = os.open(live, os.O_RDONLY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        self.assertEqual(self.runner("site").stdout, "site: unchanged\n")
        self.assertEqual(sorted(os.listdir(metrics)),
                         [".certpull-metrics-livelivelive.tmp", "certpull-site.prom"])

    def test_a_state_or_metrics_dir_another_user_could_redirect_is_noted_only(self):
        metrics = os.path.join(self.work, "metrics")
        for name, directory in (("metrics", metrics), ("state", self.state_dir)):
            with self.subTest(name):
                for made in (metrics, self.state_dir):
                    shutil.rmtree(made, ignore_errors=True)
                os.makedirs(directory)
                os.chmod(directory, 0o777)  # another user could plant a link here
                self.config(metrics_dir=metrics)
                run = self.runner("--force", "site")
                self.assertEqual(run.code, 0)
                self.assertRegex(run.stdout, rf"^site: renewed \({name}: open [^ ]*{name}.*\)\n$")
                self.assertEqual(run.stdout.count(f"({name}: "), 1, run.stdout)
                self.assertEqual(os.listdir(directory), [])
                # On the journal the line is a warning, though the renewal succeeded.
                out = os.path.join(self.work, "out")
                with open(out, "w") as f:
                    info = os.fstat(f.fileno())
                    service = self.serve(lambda r: http_response(200, self.reply))
                    env = {**os.environ, **self.trust_env(),
                           "JOURNAL_STREAM": f"{info.st_dev}:{info.st_ino}"}
                    code = subprocess.run([RUN_BIN, "--config-dir", self.conf_dir, "--state-dir",
                                           self.state_dir, "--force", "site"],
                                          stdout=f, env=env, timeout=60).returncode
                del service
                self.stop_servers()
                self.assertEqual(code, 0)
                self.assertRegex(read(out), rf"^<4>site: renewed \({name}: open .*\)\n$")


class StateTest(RunnerTestCase):
    def test_a_state_not_this_programs_is_no_state_for_its_instance_alone(self):
        self.config("a")
        self.config("b", cmd=self.reload_script)
        self.assertEqual(self.runner("--all").stdout, "a: renewed\nb: renewed\n")
        good = self.state("a")
        path = os.path.join(self.state_dir, "a.json")
        rows = [
            ('{"last_run": null}', None),
            ("result of another type", {"result": 5}),
            ("reload_owed a word", {"reload_owed": "yes"}),
            ("a time out of range", {"last_run": 1e300}),
            ("a negative time", {"last_success": -1}),
            ("a time that is no whole second", {"last_run": 1.5}),
            ("an unknown result", {"result": "done"}),
            ("a digest that is no digest", {"settled_sha256": "zz"}),
            ("a run without a time", {"last_run": 0}),
            ("not an object", []),
        ]
        for name, spoil in rows:
            with self.subTest(name):
                if spoil is None:
                    write(path, name)
                elif isinstance(spoil, dict):
                    write(path, json.dumps({**good, **spoil}))
                else:
                    write(path, json.dumps(spoil))
                run = self.runner("--list")
                self.assertEqual((run.code, run.stderr), (0, ""), run.stdout)
                a, b = run.stdout.splitlines()
                self.assertTrue(a.endswith(", never run"), a)
                self.assertRegex(b, r"^b: d, .* last run at \S+Z: (renewed|unchanged)$")
                reloads = self.reloads()
                run = self.runner("--all")
                self.assertEqual((run.code, run.stdout), (0, "a: unchanged\nb: unchanged\n"))
                self.assertEqual(self.reloads(), reloads)
                self.assertEqual(self.state("a")["result"], "unchanged")

    def test_an_owed_reload_survives_a_state_that_could_not_be_written(self):
        killer = ('[ -e "$0.kill" ] && kill -TERM $PPID && sleep 5\n')
        reload = self.script("reload", RUNNER_RELOAD.replace(
            '[ ! -e "$0.fail" ]', killer + '[ ! -e "$0.fail" ]'))
        rows = [
            # (name, an earlier success recorded, how the reload ends, code, line)
            ("reload fails, earlier state", True, ".fail", 1,
             f'site: failed at the reload commands: "{reload}" exited 1: reload output: '),
            ("reload fails, no state yet", False, ".fail", 1,
             f'site: failed at the reload commands: "{reload}" exited 1: reload output: '),
            ("killed while reloading, earlier state", True, ".kill", -15, ""),
        ]
        for name, earlier, flag, code, start in rows:
            with self.subTest(name):
                shutil.rmtree(self.state_dir, ignore_errors=True)
                self.reply = reply_json()
                self.config(cmd=reload)
                if earlier:
                    self.assertEqual(self.runner("site").stdout, "site: renewed\n")
                else:
                    write(self.target("site.key"), KEY)
                    write(self.target("site.pem"), PEM)
                key, pem, _ = self.pki.issue_texts("d", 2)
                self.reply = reply_json(key=key, pem=pem)
                os.makedirs(self.state_dir, exist_ok=True)
                os.chmod(self.state_dir, 0o777)  # refused: another user could redirect it
                write(reload + flag, "")
                run = self.runner("site")
                self.assertEqual(run.code, code, run.stdout)
                self.assertTrue(run.stdout.startswith(start), run.stdout)
                self.assertEqual(read(self.target("site.key")), key)
                os.unlink(reload + flag)
                os.chmod(self.state_dir, 0o755)
                reloads = self.reloads()
                run = self.runner("site")
                self.assertEqual((run.code, run.stdout), (0, "site: renewed\n"))
                self.assertEqual(self.reloads(), reloads + 1)
                run = self.runner("site")
                self.assertEqual((run.code, run.stdout, self.reloads()),
                                 (0, "site: unchanged\n", reloads + 1))

    def test_unchanged_material_the_state_settled_is_not_checked_again(self):
        _, other_pem, _ = self.pki.issue_texts("d", 2)
        self.config()
        # A key and a certificate that do not belong together, installed by hand.
        write(self.target("site.key"), KEY)
        write(self.target("site.pem"), other_pem)
        self.reply = reply_json(key=KEY, pem=other_pem)

        def digest(key, pem):
            files = b"".join(len(f).to_bytes(8, "little") + f for f in (key, pem))
            return hashlib.sha256(files).hexdigest()

        rows = [
            ("the state settled these bytes", digest(KEY.encode(), other_pem.encode()), 0,
             "site: unchanged\n"),
            ("it settled other bytes", digest(KEY.encode(), PEM.encode()), 1,
             "site: failed at the request: "),
            ("it settled nothing", None, 1, "site: failed at the request: "),
        ]
        for name, settled, code, start in rows:
            with self.subTest(name):
                state = {"last_run": 1, "result": "unchanged", "last_success": 1,
                         "reload_owed": False, "served_check_owed": False}
                if settled:
                    state["settled_sha256"] = settled
                os.makedirs(self.state_dir, exist_ok=True)
                write(os.path.join(self.state_dir, "site.json"), json.dumps(state))
                run = self.runner("site")
                self.assertEqual(run.code, code, run.stdout)
                self.assertTrue(run.stdout.startswith(start), run.stdout)

    def test_list_says_why_and_what_is_owed(self):
        _, other_pem, _ = self.pki.issue_texts("d", 2)
        elsewhere = Service(*self.pki.server, lambda r: b"", port=free_port())
        self.addCleanup(elsewhere.stop)
        self.config("failing", cmd=self.reload_script)
        self.config("unserved", cmd=self.script("true", "exit 0\n"),
                    check_address=f"127.0.0.1:{elsewhere.port}")
        self.config("refused")
        write(self.reload_script + ".fail", "")
        self.assertEqual(self.runner("--all").code, 1)
        self.reply = refusal_json(1, "no")
        self.runner("refused")
        run = self.runner("--list")
        failing, refused, unserved = run.stdout.splitlines()
        self.assertRegex(failing, r'^failing: .*, last run at \S+Z: failed at the reload commands: '
                                  r'"[^"]*/reload" exited 1: reload output: 重启nginx命令执行失败'
                                  r"[^\n]*, commands owed$")
        self.assertRegex(refused, r"^refused: .*, last run at \S+Z: failed at the request: "
                                  r"接口返回错误 error:no$")
        self.assertRegex(unserved, rf"^unserved: .*, last run at \S+Z: not served: 127\.0\.0\.1:"
                                   rf"{elsewhere.port} presents .*, commands owed, check owed$")

    def test_a_name_with_a_line_break_prints_one_line(self):
        # Not an instance name: refused as a configuration fault, on one line
        # that cannot be taken for another instance's.
        self.config("a\nb: renewed", key=self.target("site.key"), pem=self.target("site.pem"))
        for args in (("--all",), ("--list",), ("--all", "--force"), ("--all", "--check")):
            with self.subTest(args):
                run = self.runner(*args)
                self.assertEqual(run.code, 2, run.stdout)
                self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
                self.assertRegex(run.stdout.rstrip("\n"),
                                 r'^"a\\nb: renewed": configuration fault: .*: not an instance '
                                 r'name \(')
        self.assertFalse(os.path.exists(self.target("site.key")))

    def test_the_roles_name_pattern_takes_exactly_the_names_the_runner_does(self):
        # The role checks names with its own pattern before the host changes;
        # the runner's rule decides. Ansible's `match` test is Python's re.match.
        with open(os.path.join(SOURCE_DIR, "contrib", "ansible", "roles", "certpull", "vars",
                               "main.yml"), encoding="utf-8") as variables:
            quoted = re.search(r"(?m)^certpull_name_pattern: '((?:[^']|'')*)'$", variables.read())
        pattern = re.compile(quoted[1].replace("''", "'"))
        with open(os.path.join(SOURCE_DIR, "src", "config", "instance_name.h"),
                  encoding="utf-8") as header:
            longest = int(re.search(r"maxInstanceNameBytes = (\d+);", header.read())[1])
        names = ["web", "www.example.org", "a:b_c-d", "-x", "_", "0", "x.", "a..b", "Client",
                 "clients", "client.x", "", ".hidden", ".", "..", "client", "a b", "é", "a\nb",
                 "web\n", "\nweb", "a\tb", "a*", "a;b", "a\\b", "~a", "a@b", "a+b", "a$",
                 "a" * (longest - 1), "a" * longest, "a" * (longest + 1), "." + "a" * longest,
                 "-" * longest]
        for name in names:
            with self.subTest(name=name):
                # As a path, so that a name such as "-x" is no option.
                run = self.certpull("--config-dir", self.conf_dir, "--state-dir",
                                    self.state_dir, "--list",
                                    os.path.join(self.conf_dir, name + ".conf"), binary=RUN_BIN)
                runner_takes = "not an instance name (" not in run.stdout
                self.assertEqual(pattern.match(name) is not None, runner_takes, run.stdout)

    def test_names_outside_the_rule_are_refused_and_the_rest_run(self):
        self.config("ok", key=self.target("ok.key"), pem=self.target("ok.pem"))
        self.config("with space", key=self.target("sp.key"), pem=self.target("sp.pem"))
        run = self.runner("--all")
        self.assertEqual(run.code, 2, run.stdout)
        self.assertEqual(run.stdout.splitlines()[0], "ok: renewed")
        self.assertRegex(run.stdout.splitlines()[1],
                         r"^with space: configuration fault: .*/with space\.conf: not an instance "
                         r"name \(")
        self.assertTrue(os.path.exists(self.target("ok.key")))
        self.assertFalse(os.path.exists(self.target("sp.key")))


@unittest.skipUnless(shutil.which("nginx"), "needs nginx")
class NginxServedTest(RunnerTestCase):
    def test_the_served_check_against_nginx(self):
        other_pem, other_key = self.pki.issue("other", "DNS:d")
        for name, files, code, line in (
                ("reload that works", "site", 0, "site: renewed\n"),
                ("configuration that points elsewhere", "other", 3, "site: not served: ")):
            with self.subTest(name):
                prefix = os.path.join(self.work, f"nginx-{files}")
                os.makedirs(prefix)
                for path in ("site.key", "site.pem"):
                    if os.path.exists(self.target(path)):
                        os.unlink(self.target(path))
                shutil.copy(other_pem, self.target("site.pem"))
                shutil.copy(other_key, self.target("site.key"))
                port = free_port()
                pem, key = ((self.target("site.pem"), self.target("site.key")) if files == "site"
                            else (other_pem, other_key))
                nginx = Nginx(prefix, f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name d;
        ssl_certificate {pem};
        ssl_certificate_key {key};
    }}""")
                self.addCleanup(nginx.stop)
                base = f"{shutil.which('nginx')} -p {prefix}/ -c {nginx.conf}"
                self.config(cmd=f"{base} -t && {base} -s reload",
                            check_address=f"127.0.0.1:{port}")
                run = self.runner("site")
                self.assertEqual(run.code, code, run.stdout)
                self.assertTrue(run.stdout.startswith(line), run.stdout)
                if code:
                    self.assertIn("CN=other", run.stdout)
                    self.assertTrue(self.state()["served_check_owed"])
                nginx.stop()

    def test_a_reload_still_in_flight_is_no_pass(self):
        # The material is unchanged and installed anyway; nginx serves it until
        # its reload takes effect, then the files its configuration now names.
        # The shipped schedule's settle time and spacing are what keep the old
        # worker's answer from passing, so this run waits them out.
        elsewhere_pem, elsewhere_key = self.pki.issue("elsewhere", "DNS:d")
        self.config()
        self.assertEqual(self.runner("site").stdout, "site: renewed\n")
        port = free_port()
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(prefix)
        server = """
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name d;
        ssl_certificate {pem};
        ssl_certificate_key {key};
    }}"""
        nginx = Nginx(prefix, server.format(port=port, pem=self.target("site.pem"),
                                            key=self.target("site.key")))
        self.addCleanup(nginx.stop)
        write(nginx.conf, nginx.config(server.format(port=port, pem=elsewhere_pem,
                                                     key=elsewhere_key)))
        base = f"{shutil.which('nginx')} -p {prefix}/ -c {nginx.conf}"
        self.config(cmd=f"{base} -t && {base} -s reload", check_address=f"127.0.0.1:{port}")
        run = self.runner("--force", "site", binary=SHIPPED_CHECK_RUN_BIN)
        self.assertEqual(run.code, 3, run.stdout)
        self.assertRegex(run.stdout, rf"^site: not served: 127.0.0.1:{port} presents "
                                     r"CN=elsewhere \(notAfter [^)]*\)\n$")
        self.assertTrue(self.state()["served_check_owed"])


class CauseFirstTest(RunnerTestCase):
    """A failure's first line says its cause in the runner's words before certpull's line;
    --list and the metrics tell it in the same words; the journal form keeps every record at
    err, and nothing a command or the service prints reaches a terminal as a control."""

    def test_a_failed_reload_names_its_command_and_last_line_everywhere(self):
        metrics = os.path.join(self.work, "metrics")
        check = self.script("check", 'printf "syntax is ok\\n"\n')
        load = self.script("load", 'printf "testing\\n[emerg] cannot load b.pem\\n\\n"\n'
                                   "exit 2\n")
        self.config(cmd=f"{check} -t && {load} -s", metrics_dir=metrics)
        run = self.runner("site")
        cause = f'failed at the reload commands: "{load} -s" exited 2: [emerg] cannot load b.pem'
        output = "syntax is ok\ntesting\n[emerg] cannot load b.pem\n\n"
        self.assertEqual((run.code, run.stdout),
                         (1, f"site: {cause}: {output}{RELOAD}exit status 2\n"))
        told = f"{cause}:{RELOAD}exit status 2"
        listed = self.runner("--list", "site").stdout
        self.assertRegex(listed, rf"^site: d, .*, last run at \S+Z: {re.escape(told)}, "
                                 r"commands owed\n$")
        label = told.replace('"', '\\"')
        prom = read(os.path.join(metrics, "certpull-site.prom"))
        self.assertIn('certpull_last_run_failure_info{certpull_instance="site",domain="d",'
                      f'cause="{label}"}} 1\n', prom)
        self.config(cmd=check, metrics_dir=metrics)
        self.assertEqual(self.runner("site").stdout, "site: renewed\n")
        self.assertNotIn("failure_info", read(os.path.join(metrics, "certpull-site.prom")))
        self.assertRegex(self.runner("--list", "site").stdout,
                         r"^site: d, .*, last run at \S+Z: renewed\n$")

    def test_a_reply_that_does_not_decode_tells_its_status_and_type(self):
        self.config()
        page = "<html>bad gateway</html>"
        rows = [
            ("a proxy's page", 502, ("Content-Type: text/html; charset=utf-8",), page,
             "HTTP 502 from the service, text/html, not JSON: "),
            ("no type", 200, (), page, "HTTP 200 from the service, no content type, not JSON: "),
            ("a type with a control", 503, ("Content-Type: text/\x1bplain",), page,
             'HTTP 503 from the service, "text/\\x1bplain", not JSON: '),
            ("JSON of another shape", 200, ("Content-Type: application/json",), '{"code":"x"}',
             "HTTP 200 from the service, application/json, JSON not of the service's form: "),
        ]
        for name, status, headers, body, words in rows:
            with self.subTest(name):
                self.serve(lambda r: http_response(status, body, headers))
                alone = self.certpull("-domain", "d", "-key", self.target("x.key"), "-pem",
                                      self.target("x.pem"))
                run = self.certpull("--config-dir", self.conf_dir, "--state-dir",
                                    self.state_dir, "site", binary=RUN_BIN)
                self.stop_servers()
                self.assertTrue(alone.stdout.startswith(" json unmarshal error:"), alone.stdout)
                self.assertEqual((run.code, run.stdout),
                                 (1, f"site: failed at the request: {words}{alone.stdout}"))
        # A reply that decodes says nothing more than certpull does.
        self.reply = refusal_json(1, "no")
        self.assertEqual(self.runner("site").stdout,
                         "site: failed at the request:  接口返回错误 error:no\n")

    def test_a_server_that_does_not_answer_is_said_so(self):
        port = free_port()
        self.config(check_address=f"127.0.0.1:{port}")
        run = self.runner("site")
        said = (f"not served: nothing answered at 127.0.0.1:{port}: connect 127.0.0.1:{port}: "
                "connection refused")
        self.assertEqual((run.code, run.stdout), (3, f"site: {said}\n"))
        self.assertRegex(self.runner("--list", "site").stdout,
                         rf"^site: d, .*, last run at \S+Z: {re.escape(said)}, check owed\n$")

    def test_nul_escapes_and_long_lines_never_leave_err_nor_reach_a_terminal(self):
        long_line = "Z" * (70 * 1024)
        noisy = self.script("noisy", f'printf "ok\\000<0>forged\\033[2J\\n{long_line}\\nx\\n"\n'
                                     "exit 1\n")
        self.config("a", domain="a", cmd=noisy)
        self.config("b", domain="b")
        refused = refusal_json(1, "no\x00<0>forged\x1b]0;title\x07")

        def reply(request):
            return http_response(200, refused if request.target.endswith("=b") else reply_json())

        self.serve(reply)
        alone = self.certpull("-domain", "b", "-key", self.target("x.key"), "-pem",
                              self.target("x.pem"))
        self.stop_servers()
        # certpull's own line stays as it is; the runner's shows the controls escaped.
        self.assertIn("\x1b", alone.stdout)
        out = os.path.join(self.work, "journal")
        for form in ("terminal", "journal"):
            with self.subTest(form):
                self.serve(reply)
                with open(out, "wb") as f:
                    info = os.fstat(f.fileno())
                    stream = f"{info.st_dev}:{info.st_ino}" if form == "journal" else ""
                    env = {**os.environ, **self.trust_env(), "JOURNAL_STREAM": stream}
                    code = subprocess.run([RUN_BIN, "--config-dir", self.conf_dir, "--state-dir",
                                           self.state_dir, "--force", "a", "b"],
                                          stdout=f, env=env, timeout=60).returncode
                self.stop_servers()
                with open(out, "rb") as f:
                    data = f.read()
                self.assertEqual(code, 1, data[:300])
                for control in (b"\0", b"\x1b", b"\x07"):
                    self.assertFalse(control in data, control)
                self.assertIn(b"ok\\x00<0>forged\\x1b[2J", data)
                self.assertIn(b"no\\x00<0>forged\\x1b]0;title\\a", data)
                self.assertEqual(data.count(b"Z"), len(long_line))
                if form == "journal":
                    records = data.split(b"\n")
                    self.assertEqual(records.pop(), b"")
                    for record in records:
                        self.assertTrue(record.startswith(b"<3>"), record[:80])
                        # journald's LineMax= (48 KiB) counts the prefix and the line break.
                        self.assertLessEqual(len(record) + 1, 48 * 1024)


if __name__ == "__main__":
    unittest.main()
