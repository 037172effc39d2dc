"""certpull-run behind a name server that never answers: the run waits for each
name once, not once per instance; and its commands give up on a host lock another
run holds for over a minute. It waits out real bounds, so the suite is slow."""
import os
import unittest

from harness import (REQUEST, RUN_BIN, SHIPPED_CHECK_RUN_BIN, URL, RunnerTestCase, Started,
                     http_response, reply_json)
from hostile import MuteNameServer, can_mount, private_names

# How much later than its bound a run may end on a loaded machine.
LATE = 10


class MuteNameServerTest(RunnerTestCase):
    def run_all(self, name, env=None):
        """certpull-run --all whose names all go to the mute server."""
        directory = os.path.join(self.work, name)
        os.mkdir(directory)
        return Started(["--config-dir", self.conf_dir, "--state-dir", self.state_dir, "--all"],
                       env={**self.trust_env(), **(env or {})}, binary=SHIPPED_CHECK_RUN_BIN,
                       prefix=private_names(directory,
                                            resolver_options="options timeout:30 attempts:5\n")
                       ).finish()

    def test_each_name_is_waited_for_once_per_run(self):
        if not can_mount():
            self.skipTest("a mount namespace of its own needs root")
        mute = MuteNameServer()
        self.servers.append(mute)
        self.serve(lambda r: http_response(200, reply_json(), close=False), keep_alive=True)
        names = ("a", "b", "c")
        cases = [
            # (name, configuration, environment, each instance's line after its name, the wait)
            ("the proxy of every request", {}, {"HTTPS_PROXY": "http://proxy.certpull.test:3128"},
             f' failed at the request: {REQUEST}Get "{URL}": resolving proxy '
             "proxy.certpull.test timed out after 30s", 30),
            ("the served checks' server", {"check_address": "web.certpull.test:443"}, {},
             " not served: nothing answered at web.certpull.test:443: resolving web.certpull.test: "
             "timed out after 3s", 1 + 3),
        ]
        for n, (case, values, env, line, wait) in enumerate(cases):
            with self.subTest(case):
                for name in names:
                    self.config(name, **values)
                run = self.run_all(f"names{n}", env)
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.stdout, "".join(f"{n}:{line}\n" for n in names))
                self.assertEqual(run.code, 1 if "request" in line else 3)
                # One wait, where one per instance would be three.
                self.assertGreaterEqual(run.seconds, wait)
                self.assertLess(run.seconds, min(wait + LATE, 2 * wait))
        self.assertGreaterEqual(mute.queries, 2)


class HostLockBound(RunnerTestCase):
    def test_owed_commands_give_up_on_a_host_lock_held_for_over_a_minute_and_stay_owed(self):
        # Nothing to install, only commands owed: the run takes the host lock for them alone.
        # In a mount namespace with a lock home of its own, where flock(1) holds that lock.
        if not can_mount():
            self.skipTest("a mount namespace of its own needs root")
        os.makedirs("/run/certpull", mode=0o700, exist_ok=True)
        self.config(cmd=self.reload_script)
        failing = self.reload_script + ".fail"
        with open(failing, "w"):
            pass
        self.assertRegex(self.runner("--all").stdout, r"^site: failed at the reload commands")
        os.remove(failing)
        self.serve(lambda r: http_response(200, self.reply))
        held = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o mode=0700 certpull-test /run/certpull && "
                'exec flock -o /run/certpull/host "$@"', "sh"]
        run = Started(["--config-dir", self.conf_dir, "--state-dir", self.state_dir, "--all"],
                      env=self.trust_env(), binary=RUN_BIN, prefix=held).finish()
        self.stop_servers()
        self.assertRegex(run.stdout, r"^site: failed at the reload commands")
        self.assertIn("lock /run/certpull/host: timed out after 60s waiting for another run",
                      run.stdout)
        self.assertLess(run.seconds, 60 + LATE)
        self.assertEqual((self.reloads(), self.state()["reload_owed"]), (1, True))
        self.assertRegex(self.runner("--all").stdout, r"^site: renewed")
        self.assertEqual((self.reloads(), self.state()["reload_owed"]), (2, False))


if __name__ == "__main__":
    unittest.main()
