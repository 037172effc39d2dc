#!/usr/bin/env python3
"""The request rate a fleet's timers put on the certificate service.

Reads the [Timer] section of each timer file given and models what systemd
does with it: OnCalendar=daily elapses at midnight, and each timer waits a
random delay below RandomizedDelaySec= after it (with FixedRandomDelay=true
the delay is drawn once from the machine ID and the timer's name, so a host
keeps its slot; without it a new one is drawn each day, from the same even
spread). Every host is taken to keep the same time zone, the worst case.

certpull@.timer is one timer per instance, each run one request; certpull.timer
is one per host, its run one request per instance in a burst. It prints, for
each timer and fleet size, the mean rate over the day and the peak: the
busiest window (5 minutes unless --window says otherwise) of one simulated
day, as a rate. The draw is seeded, so the figures repeat.

Starting a timer starts its service as well (the timer's Wants=), so every
boot renews every instance at once. --reboot adds rows for a day on which the
whole fleet reboots, its hosts coming up evenly over the seconds given (0: in
one moment), each host's boot run one request per instance on top of the
daily runs.

    contrib/fleet_rate.py [--hosts N ...] [--instances I] [--window S]
                          [--reboot S ...] [TIMER ...]
"""
import argparse
import configparser
import os
import random
import re
import sys

DAY = 86400
UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "second": 1,
         "seconds": 1, "m": 60, "min": 60, "minute": 60, "minutes": 60, "h": 3600, "hr": 3600,
         "hour": 3600, "hours": 3600, "d": DAY, "day": DAY, "days": DAY, "w": 7 * DAY,
         "week": 7 * DAY, "weeks": 7 * DAY}
HERE = os.path.dirname(os.path.abspath(__file__))
TIMERS = (os.path.join(HERE, "certpull@.timer"), os.path.join(HERE, "certpull.timer"))


def timespan(text):
    """Seconds in a systemd time span ("1d", "1h 30min", "90")."""
    parts = re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", text.strip())
    if not parts or re.sub(r"[\d.\sa-z]", "", text.strip()):
        raise ValueError(f"not a time span: {text!r}")
    total = 0.0
    for number, unit in parts:
        if unit not in UNITS and unit != "":
            raise ValueError(f"unknown unit {unit!r} in {text!r}")
        total += float(number) * UNITS.get(unit, 1)
    return total


def read_timer(path):
    """(RandomizedDelaySec in seconds, FixedRandomDelay) of a daily timer."""
    parser = configparser.ConfigParser(strict=False, interpolation=None,
                                       comment_prefixes=("#", ";"))
    parser.optionxform = str
    with open(path, encoding="utf-8") as timer:
        parser.read_file(timer)
    section = parser["Timer"]
    if section.get("OnCalendar", "").strip() != "daily":
        raise ValueError(f"{path}: only OnCalendar=daily is modelled")
    fixed = section.get("FixedRandomDelay", "false").strip().lower() in ("1", "yes", "true", "on")
    return timespan(section.get("RandomizedDelaySec", "0")), fixed


def day_of_requests(delay, timers, burst, window, seed):
    """Requests in each window of one day, for `timers` timers that each start
    `burst` requests at midnight plus a delay drawn evenly below `delay`."""
    draw = random.Random(seed).random
    counts = [0] * -(-DAY // window)
    for _ in range(timers):
        # A delay past the day lands in the next one: the same slot, a day on.
        counts[int(draw() * delay % DAY) // window] += burst
    return counts


def add_reboot(counts, hosts, instances, spread, window, seed):
    """The boot runs of a fleet rebooted at noon, its hosts up evenly over
    `spread` seconds: every instance of a host asks once as it boots."""
    draw = random.Random(seed + 1).random
    start = DAY // 2
    for _ in range(hosts):
        counts[int(start + draw() * spread) % DAY // window] += instances


def rates(path, hosts, instances, window, seed=1, reboot=None):
    """(mean, peak) requests per second for a fleet under one timer file; the
    mean is an ordinary day's, the peak that of a day with a fleet-wide
    reboot spread over `reboot` seconds when given."""
    delay, _ = read_timer(path)
    per_instance = "@" in os.path.basename(path)
    timers, burst = (hosts * instances, 1) if per_instance else (hosts, instances)
    counts = day_of_requests(delay, timers, burst, window, seed)
    if reboot is not None:
        add_reboot(counts, hosts, instances, reboot, window, seed)
    return hosts * instances / DAY, max(counts) / window


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--instances", type=int, default=20)
    parser.add_argument("--window", type=int, default=300, help="seconds (default 300)")
    parser.add_argument("--reboot", type=float, nargs="*", default=[],
                        help="also a fleet-wide reboot, the hosts up over these seconds")
    parser.add_argument("timers", nargs="*", default=TIMERS)
    args = parser.parse_args(argv)
    print(f"| timer | RandomizedDelaySec | FixedRandomDelay | hosts | instances each "
          f"| reboot over | mean req/s | peak req/s ({args.window} s) | peak / mean |")
    print("|---|---|---|---|---|---|---|---|---|")
    for path in args.timers:
        delay, fixed = read_timer(path)
        for hosts in args.hosts:
            for reboot in [None, *args.reboot]:
                mean, peak = rates(path, hosts, args.instances, args.window, reboot=reboot)
                print(f"| {os.path.basename(path)} | {delay:g} s | {'yes' if fixed else 'no'} "
                      f"| {hosts:,} | {args.instances} "
                      f"| {'-' if reboot is None else f'{reboot:g} s'} | {mean:.2f} "
                      f"| {peak:.2f} | {peak / mean:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
