"""The shipped alerting rules (contrib/prometheus/certpull-rules.yml), evaluated by Debian's
promtool over series written here: each alert fires for the instance it is about and for no
other. promtool's clock starts at 0, so a timestamp is seconds since the test began.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "contrib", "prometheus", "certpull-rules.yml")
PROMTOOL = shutil.which("promtool")
DAY = 86400
# One sample a minute for eight days: instant queries look back only five minutes.
SAMPLES = 8 * 24 * 60
# The exporter's target, as Prometheus labels what it scrapes.
TARGET = "web1:9100"
# Each alert's summary, as an operator reads it, for the labels of the series it fired for.
SUMMARIES = {
    "CertpullCertificateExpiresSoon": "The certificate of {domain} (instance {certpull_instance}"
                                      " on {instance}) expires within 14 days.",
    "CertpullNoRecentSuccess": "certpull instance {certpull_instance} on {instance} has not"
                               " renewed {domain} successfully for more than 3 days.",
    "CertpullLastRunFailed": "The last run of certpull instance {certpull_instance} on"
                             " {instance} failed; its journal says why"
                             " (journalctl -p err -u 'certpull*').",
    "CertpullMetricsStale": "{file} on {instance} has not been written for more than 2 days:"
                            " certpull has not run.",
}


def series(name, instance, values, domain=None):
    labels = (f'certpull_instance="{instance}",domain="{domain or instance + ".test"}",'
              f'instance="{TARGET}"')
    return {"series": f"{name}{{{labels}}}", "values": values}


def alert(name, at, *fired):
    """What the alert `name` is at `at`: one entry per series it fires for."""
    return {"eval_time": at, "alertname": name,
            "exp_alerts": [{"exp_labels": f,
                            "exp_annotations": {"summary": SUMMARIES[name].format(**f)}}
                           for f in fired]}


def labels(instance, severity, domain=None):
    return {"certpull_instance": instance, "domain": domain or instance + ".test",
            "instance": TARGET, "severity": severity}


@unittest.skipUnless(PROMTOOL, "promtool is not installed (Debian's prometheus package)")
class AlertRules(unittest.TestCase):
    def promtool_test(self, tests):
        with tempfile.TemporaryDirectory(prefix="certpull-rules-") as work:
            path = os.path.join(work, "test.yml")
            # JSON is YAML, so no YAML writer is needed.
            with open(path, "w") as out:
                json.dump({"rule_files": [RULES], "evaluation_interval": "1m", "tests": tests},
                          out)
            return subprocess.run([PROMTOOL, "test", "rules", path], capture_output=True,
                                  text=True, timeout=120)

    def test_rules_check(self):
        checked = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("SUCCESS: 4 rules found", checked.stdout)

    def test_each_alert_fires_for_its_instance_only(self):
        expiry = "certpull_certificate_expiry_timestamp_seconds"
        success = "certpull_last_run_success"
        last_success = "certpull_last_success_timestamp_seconds"
        # Two instances of one domain stay two series.
        tracking = f"0+60x{SAMPLES}"  # written every minute: now
        input_series = [
            series(expiry, "soon", f"{10 * DAY}x{SAMPLES}"),
            series(expiry, "later", f"{20 * DAY}x{SAMPLES}"),
            series(success, "web", f"0x{SAMPLES}", domain="www.test"),
            series(success, "combined", f"1x{SAMPLES}", domain="www.test"),
            series(last_success, "never", f"0x{SAMPLES}"),
            series(last_success, "yesterday", f"{DAY}x{SAMPLES}"),
            series(last_success, "daily", tracking),
            {"series": f'node_textfile_mtime_seconds{{file="certpull-fresh.prom",'
                       f'instance="{TARGET}"}}',
             "values": tracking},
            {"series": 'node_textfile_mtime_seconds'
                       '{file="/var/lib/prometheus/node-exporter/certpull-old.prom",'
                       f'instance="{TARGET}"}}',
             "values": f"0x{SAMPLES}"},
            {"series": f'node_textfile_mtime_seconds{{file="other.prom",instance="{TARGET}"}}',
             "values": f"0x{SAMPLES}"},
        ]
        stale = {"file": "/var/lib/prometheus/node-exporter/certpull-old.prom",
                 "instance": TARGET, "severity": "warning"}
        cases = [
            alert("CertpullCertificateExpiresSoon", "1h", labels("soon", "critical")),
            alert("CertpullCertificateExpiresSoon", "6d", labels("soon", "critical")),
            alert("CertpullCertificateExpiresSoon", "6d1m", labels("soon", "critical"),
                  labels("later", "critical")),
            alert("CertpullLastRunFailed", "1h", labels("web", "warning", "www.test")),
            alert("CertpullNoRecentSuccess", "2d"),
            alert("CertpullNoRecentSuccess", "3d1m", labels("never", "warning")),
            alert("CertpullNoRecentSuccess", "4d1m", labels("never", "warning"),
                  labels("yesterday", "warning")),
            alert("CertpullMetricsStale", "2d"),
            alert("CertpullMetricsStale", "2d1m", stale),
        ]
        run = self.promtool_test([{"interval": "1m", "input_series": input_series,
                                   "alert_rule_test": cases}])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("SUCCESS", run.stdout)

    def test_a_wrong_expectation_fails(self):
        """The harness itself: promtool reports an alert that should not have fired."""
        run = self.promtool_test([{
            "interval": "1m",
            "input_series": [series("certpull_last_run_success", "web", "0x10")],
            "alert_rule_test": [alert("CertpullLastRunFailed", "5m")]}])
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertIn("CertpullLastRunFailed", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
