"""certpull-run behind a name server that never answers: the run waits for each
name once, not once per instance. It waits out real bounds, so the suite is slow."""
import os
import unittest

from harness import (REQUEST, SHIPPED_CHECK_RUN_BIN, URL, RunnerTestCase, Started,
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
             " not served: web.certpull.test:443 presents resolving web.certpull.test: "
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


if __name__ == "__main__":
    unittest.main()
