#!/usr/bin/env python3
"""Runs a command in a network namespace of its own that has only a loopback, up:
the servers a suite starts there, on the service port compiled into the test
binaries or on any other, meet no other run's, so suites and whole test runs go
side by side. For root it is also a host of its own in root's lock home: a
mount namespace with a fresh tmpfs on /run/certpull, so that another suite's
run holding the host lock (a stalled install waits out its minute under it)
never delays this one's.

    own_network.py COMMAND [ARG...]

Root makes the namespace; anyone else makes it inside a user namespace of their
own that maps only their own ids, so they stay who they are.
"""
import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
ROOT_LOCK_HOME = "/run/certpull"
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH22x"  # struct ifreq: the name, then ifr_flags in the union


LIBC = ctypes.CDLL(None, use_errno=True)


def checked(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def unshare(flags):
    checked(LIBC.unshare(flags), "unshare")


def own_lock_home():
    """A tmpfs of this namespace's own on root's lock home, the host's mounts kept private."""
    os.makedirs(ROOT_LOCK_HOME, mode=0o700, exist_ok=True)
    checked(LIBC.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    checked(LIBC.mount(b"certpull-suite", ROOT_LOCK_HOME.encode(), b"tmpfs", 0, b"mode=0700"),
            f"mount tmpfs {ROOT_LOCK_HOME}")


def map_own_ids(uid, gid):
    with open("/proc/self/uid_map", "w") as uid_map:
        uid_map.write(f"{uid} {uid} 1\n")
    with open("/proc/self/setgroups", "w") as setgroups:
        setgroups.write("deny\n")
    with open("/proc/self/gid_map", "w") as gid_map:
        gid_map.write(f"{gid} {gid} 1\n")


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        asked = fcntl.ioctl(sock, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0))
        flags = struct.unpack(IFREQ, asked)[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def main(command):
    if not command:
        sys.exit("usage: own_network.py COMMAND [ARG...]")
    uid, gid = os.getuid(), os.getgid()
    if uid == 0:
        unshare(CLONE_NEWNET | CLONE_NEWNS)
        own_lock_home()
    else:
        unshare(CLONE_NEWUSER | CLONE_NEWNET)
        map_own_ids(uid, gid)
    loopback_up()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
