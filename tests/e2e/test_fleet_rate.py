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
    """The script's rows as {(timer, hosts): (mean, peak)}."""
    done = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          timeout=120, check=True)
    rows = {}
    for line in done.stdout.splitlines()[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows[(cells[0], int(cells[3].replace(",", "")))] = (float(cells[5]), float(cells[6]))
    return rows


class FleetRate(unittest.TestCase):
    def test_the_shipped_timers_keep_the_peak_within_twice_the_mean(self):
        rows = table()
        self.assertEqual(sorted(rows), [("certpull.timer", 10_000), ("certpull.timer", 100_000),
                                        ("certpull@.timer", 10_000), ("certpull@.timer", 100_000)])
        for (timer, hosts), (mean, peak) in rows.items():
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
            mean, peak = table(old, "--hosts", "10000")[("certpull@.timer", 10_000)]
        # 200,000 requests in an hour: about 24 times the mean.
        self.assertGreater(peak, 20 * mean)
        self.assertLess(peak, 28 * mean)

    def test_time_spans(self):
        for text, seconds in (("1d", 86400), ("1h 30min", 5400), ("90", 90), ("2w", 1209600),
                              ("500ms", 0.5)):
            self.assertEqual(fleet_rate.timespan(text), seconds, text)
        for text in ("", "1 fortnight", "-1h"):
            with self.assertRaises(ValueError, msg=text):
                fleet_rate.timespan(text)


if __name__ == "__main__":
    unittest.main()
