"""contrib/fleet_rate.py, which gives contrib/README.md its figures: the shipped timers keep
a fleet's peak within twice its mean, and a timer that crowds the fleet into one hour shows."""
import os
import subprocess
import sys
import tempfile
import unittest

CONTRIB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "contrib")
SCRIPT = os.path.join(CONTRIB, "fleet_rate.py")
sys.path.insert(0, CONTRIB)
import fleet_rate  # noqa: E402


def table(*args):
    """The script's rows as {(timer, hosts, reboot): (mean, peak)}, reboot "-" for an ordinary
    day."""
    done = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          timeout=120, check=True)
    rows = {}
    for line in done.stdout.splitlines()[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows[(cells[0], int(cells[3].replace(",", "")), cells[5])] = (float(cells[6]),
                                                                      float(cells[7]))
    return rows


class FleetRate(unittest.TestCase):
    def test_the_shipped_timers_keep_the_peak_within_twice_the_mean(self):
        rows = table()
        self.assertEqual(sorted(rows), [("certpull.timer", 10_000, "-"),
                                        ("certpull.timer", 100_000, "-"),
                                        ("certpull@.timer", 10_000, "-"),
                                        ("certpull@.timer", 100_000, "-")])
        for (timer, hosts, _), (mean, peak) in rows.items():
            with self.subTest(timer=timer, hosts=hosts):
                self.assertAlmostEqual(mean, hosts * 20 / 86400, places=2)
                self.assertLessEqual(peak, 2 * mean)
        for name in ("certpull.timer", "certpull@.timer"):
            self.assertEqual(fleet_rate.read_timer(os.path.join(CONTRIB, name)), (86400, True))

    def test_a_fleet_in_one_hour_peaks_at_the_day_in_an_hour(self):
        with tempfile.TemporaryDirectory() as work:
            old = os.path.join(work, "certpull@.timer")
            with open(old, "w", encoding="utf-8") as timer:
                timer.write("[Timer]\nOnCalendar=daily\nRandomizedDelaySec=1h\n")
            mean, peak = table(old, "--hosts", "10000")[("certpull@.timer", 10_000, "-")]
        # 200,000 requests in an hour: about 24 times the mean.
        self.assertGreater(peak, 20 * mean)
        self.assertLess(peak, 28 * mean)

    def test_a_fleet_rebooted_at_once_asks_for_every_instance_in_one_window(self):
        """Every timer's start at boot starts its renewal: the peak contrib/README.md states."""
        rows = table("--hosts", "10000", "--reboot", "0", "86400")
        with open(os.path.join(CONTRIB, "README.md"), encoding="utf-8") as readme:
            stated = readme.read()
        for timer in ("certpull@.timer", "certpull.timer"):
            with self.subTest(timer=timer):
                mean, at_once = rows[(timer, 10_000, "0 s")]
                # 200,000 requests within one 5-minute window, the day's own among them.
                self.assertGreaterEqual(at_once, 200_000 / 300)
                self.assertLess(at_once, 200_000 / 300 + 2 * mean)
                row = f"| `{timer}` | 10,000 | at once | {at_once:.0f} |"
                self.assertTrue(row in stated, f"contrib/README.md lacks {row}")
                # Reboots spread over the day add about the day's own rate again.
                _, spread = rows[(timer, 10_000, "86400 s")]
                self.assertLess(spread, 3.5 * mean)

    def test_time_spans(self):
        for text, seconds in (("1d", 86400), ("1h 30min", 5400), ("90", 90), ("2w", 1209600),
                              ("500ms", 0.5)):
            self.assertEqual(fleet_rate.timespan(text), seconds, text)
        for text in ("", "1 fortnight", "-1h"):
            with self.assertRaises(ValueError, msg=text):
                fleet_rate.timespan(text)


if __name__ == "__main__":
    unittest.main()
