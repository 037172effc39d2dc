"""What the role needs to know of the host, read in one step so that a play's
cost does not grow with a module run per instance: the listed instances'
configuration and state files, which directories are missing, the timers'
and units' states, the machine ID the timers' slots derive from and, for removal, the instances found and their metrics
directories. Reads only; prints one JSON object."""
import json
import os
import subprocess
import sys

CONF_DIR = "/etc/certpull"
STATE_DIR = "/var/lib/certpull"
asked = json.loads(sys.argv[1])


def text(path):
    try:
        with open(path, encoding="utf-8") as opened:
            return opened.read()
    except (OSError, UnicodeDecodeError):
        return None


def state(name):
    """The state file as it is, an object the role reads with from_json with the rest;
    None when there is none or it is not one (never renewed, then)."""
    try:
        found = json.loads(text(os.path.join(STATE_DIR, name + ".json")) or "")
    except ValueError:
        return None
    return found if isinstance(found, dict) else None


def metrics_dir(conf):
    """metrics_dir as certpull-run reads it: one pair of quotes dropped."""
    for line in (conf or "").splitlines():
        key, sep, value = line.partition("=")
        if sep and key.strip() == "metrics_dir":
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            return value
    return ""


def units(names):
    """{unit: [UnitFileState, ActiveState]}, from one systemctl call."""
    if not names:
        return {}
    shown = subprocess.run(["systemctl", "show", "-p", "Id,UnitFileState,ActiveState", "--",
                            *names], capture_output=True, text=True, check=False).stdout
    found = {}
    for name, block in zip(names, shown.strip().split("\n\n")):
        fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        found[name] = [fields.get("UnitFileState", ""), fields.get("ActiveState", "")]
    return found


conf_names = []
if os.path.isdir(CONF_DIR):
    conf_names = sorted(entry[:-len(".conf")] for entry in os.listdir(CONF_DIR)
                        if entry.endswith(".conf") and not entry.startswith(".")
                        and entry != "client.conf")  # the host-wide setting, no instance
unlisted = [name for name in conf_names if name not in asked["names"]]
print(json.dumps({
    "installed": os.path.exists("/usr/bin/certpull-run"),
    "machine_id": (text("/etc/machine-id") or "").strip(),
    "confs": {name: text(os.path.join(CONF_DIR, name + ".conf")) for name in asked["names"]},
    "states": {name: state(name) for name in asked["names"]},
    "missing_dirs": [path for path in asked["dirs"] if not os.path.lexists(path)],
    "found": conf_names,
    "metrics_dirs": {name: metrics_dir(text(os.path.join(CONF_DIR, name + ".conf")))
                     for name in unlisted},
    "units": units(asked["units"] + [f"certpull@{name}.{kind}" for name in unlisted
                                     for kind in ("timer", "service")]),
}))
