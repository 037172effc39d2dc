"""Target paths on the real binary: a path that another user could redirect is
refused before anything is made, written or run; the ordinary layouts keep
working; nothing made is writable by group or others whatever the umask;
immutable and append-only targets are refused before either file changes;
a descriptor's link such as /dev/stdout on a pipe is refused plainly.
"""
import os
import re
import shutil
import signal
import stat
import subprocess
import unittest

from harness import (BIN, KEY, NOBODY, OLD_KEY, OLD_PEM, PEM, QUICK_SECONDS, SUCCESS, WRITE,
                     ServiceTestCase, Started, ThrowawayUser, http_response, old_pair, read,
                     reply_json, run_env, wait_until, write)
from hostile import Ext4, hung_fuse_prefix, unprotected_hard_links, user_fuse_prefix


def snapshot(root):
    """Every entry under root with its type, owner, mode and content or link text."""
    seen = {}
    for directory, subdirs, files in os.walk(root):
        for name in subdirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode):
                body = read(path, "rb")
            elif stat.S_ISLNK(info.st_mode):
                body = os.readlink(path)
            else:
                body = None
            seen[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, body)
    return seen


def links(root):
    """The text of every link under root: a link as the target must stay."""
    return {path: body for path, (mode, _, body) in snapshot(root).items() if stat.S_ISLNK(mode)}


def own(path, uid=NOBODY):
    os.lchown(path, uid, uid)


class PathTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("these cases need root: files of another user")
        os.chmod(self.work, 0o755)
        self.marker = os.path.join(self.work, "command-ran")

    def renew_in(self, key_path, pem_path, **kw):
        return self.renew(key_path, pem_path, extra=("-cmd", f"touch {self.marker}"), **kw)


class Redirectable(PathTestCase):
    def test_a_path_another_user_could_redirect_is_refused_with_nothing_done(self):
        # Each layout builds its tree under d and gives the key and certificate
        # paths, the one refused and the cause; the run must end with that
        # cause, the tree as it was, no directory made and the command not run.
        def foreign_directory(d):
            old_pair(f"{d}/ssl")
            own(f"{d}/ssl")
            return (f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/ssl/site.key",
                    f"directory {d}/ssl is owned by uid {NOBODY}")

        def mode_directory(mode, who):
            def layout(d):
                old_pair(f"{d}/ssl")
                os.chmod(f"{d}/ssl", mode)
                return (f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/ssl/site.key",
                        f"directory {d}/ssl is writable by {who} (mode {mode:04o})")
            return layout

        def foreign_level_above(d):
            # The key's directory is still to be made; the certificate's
            # parent's parent belongs to the deploy user: nothing is made.
            old_pair(f"{d}/deploy/ssl")
            own(f"{d}/deploy")
            return (f"{d}/new/site.key", f"{d}/deploy/ssl/site.pem", f"{d}/deploy/ssl/site.pem",
                    f"directory {d}/deploy is owned by uid {NOBODY}")

        def planted_link(d):
            # The decoy stands for /etc/shadow: a root file the link leads to.
            os.makedirs(f"{d}/tmp")
            os.chmod(f"{d}/tmp", 0o1777)
            old_pair(f"{d}/ssl")
            write(f"{d}/decoy", "root's secret\n", 0o600)
            os.symlink(f"{d}/decoy", f"{d}/tmp/site.key")
            own(f"{d}/tmp/site.key")
            return (f"{d}/tmp/site.key", f"{d}/ssl/site.pem", f"{d}/tmp/site.key",
                    f"link {d}/tmp/site.key is owned by uid {NOBODY}")

        def link_to_foreign_directory(d):
            old_pair(f"{d}/deploy")
            own(f"{d}/deploy")
            os.symlink("deploy", f"{d}/ssl")
            return (f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/ssl/site.key",
                    f"directory {d}/deploy is owned by uid {NOBODY}")

        def sticky_foreign_file(d):
            old_pair(f"{d}/tmp", owner=NOBODY)
            os.chmod(f"{d}/tmp", 0o1777)
            return (f"{d}/tmp/site.key", f"{d}/tmp/site.pem", f"{d}/tmp/site.key",
                    f"file {d}/tmp/site.key in sticky directory {d}/tmp is owned by uid {NOBODY}")

        def sticky_foreign_certificate(d):
            # The key is root's, the certificate another user's: neither changes.
            old_pair(f"{d}/tmp")
            os.chmod(f"{d}/tmp", 0o1777)
            own(f"{d}/tmp/site.pem")
            return (f"{d}/tmp/site.key", f"{d}/tmp/site.pem", f"{d}/tmp/site.pem",
                    f"file {d}/tmp/site.pem in sticky directory {d}/tmp is owned by uid {NOBODY}")

        def hard_link_in_sticky_directory(d):
            # Where protected_hardlinks is off (as the run is told below)
            # anyone can link a root file into a sticky directory; root
            # makes the link here to stand for that.
            os.makedirs(f"{d}/tmp")
            os.chmod(f"{d}/tmp", 0o1777)
            old_pair(f"{d}/ssl")
            write(f"{d}/decoy", "root's secret\n", 0o600)
            os.link(f"{d}/decoy", f"{d}/tmp/site.key")
            return (f"{d}/tmp/site.key", f"{d}/ssl/site.pem", f"{d}/tmp/site.key",
                    f"file {d}/tmp/site.key in sticky directory {d}/tmp has 2 links")

        def hard_link_to_roots_link(target):
            # The same, of one of root's links (as /usr/lib/ssl/openssl.cnf
            # is), linked under a name the run writes: as the target, or as
            # a level on the way.
            def layout(d):
                os.makedirs(f"{d}/tmp")
                os.chmod(f"{d}/tmp", 0o1777)
                old_pair(f"{d}/real")
                os.symlink(f"{d}/real/site.key" if target else f"{d}/real", f"{d}/roots-link")
                linked = f"{d}/tmp/site.key" if target else f"{d}/tmp/ssl"
                os.link(f"{d}/roots-link", linked, follow_symlinks=False)
                key_path = linked if target else f"{linked}/site.key"
                pem_path = f"{d}/real/site.pem" if target else f"{linked}/site.pem"
                return (key_path, pem_path, key_path,
                        f"link {linked} in sticky directory {d}/tmp has 2 links")
            return layout

        cases = [
            ("another user's directory", foreign_directory),
            ("a hard link in a sticky directory", hard_link_in_sticky_directory),
            ("a hard link to root's link as the target", hard_link_to_roots_link(True)),
            ("a hard link to root's link as a level", hard_link_to_roots_link(False)),
            ("a group-writable directory", mode_directory(0o775, "group")),
            ("a world-writable directory", mode_directory(0o777, "others")),
            ("another user's directory above the certificate's", foreign_level_above),
            ("a planted link in a sticky directory", planted_link),
            ("a link to another user's directory", link_to_foreign_directory),
            ("another user's files in a sticky directory", sticky_foreign_file),
            ("another user's certificate in a sticky directory", sticky_foreign_certificate),
        ]
        for n, (name, layout) in enumerate(cases):
            with self.subTest(name):
                d = os.path.join(self.work, str(n))
                os.makedirs(d)
                key_path, pem_path, refused, cause = layout(d)
                before = snapshot(d)
                run = self.renew_in(key_path, pem_path, prefix=unprotected_hard_links(self.work))
                self.assertEqual(run.stdout, f"{WRITE}open {refused}: {cause}\n")
                self.assertEqual(snapshot(d), before)
                self.assertFalse(os.path.exists(self.marker))

    def test_a_fifo_another_user_planted_is_not_opened(self):
        # With a reader waiting, a FIFO in place of the key would hand it the key.
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(tmp)
        os.chmod(tmp, 0o1777)
        old_pair(tmp)
        key_path = os.path.join(tmp, "site.key")
        os.unlink(key_path)
        os.mkfifo(key_path, 0o666)
        own(key_path)
        reader = os.open(key_path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            run = self.renew_in(key_path, os.path.join(tmp, "site.pem"))
            try:
                got = os.read(reader, 65536)
            except BlockingIOError:
                got = b""
        finally:
            os.close(reader)
        self.assertEqual(run.stdout, f"{WRITE}open {key_path}: file {key_path} in sticky "
                         f"directory {tmp} is owned by uid {NOBODY}\n")
        self.assertEqual(got, b"")
        self.assertEqual(read(os.path.join(tmp, "site.pem")), OLD_PEM)
        self.assertFalse(os.path.exists(self.marker))

    def test_a_users_fuse_mount_that_claims_to_be_roots_is_judged_by_its_owner(self):
        # The user owns a directory on the path and mounts there a view of
        # their own files that reports root's 0755: the walk judges who made
        # the mount, and the key is not written into the user's file.
        if not shutil.which("bindfs"):
            self.skipTest("needs bindfs")
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        theirs = os.path.join(self.work, "theirs")
        os.makedirs(theirs)
        write(f"{theirs}/site.key", OLD_KEY)
        own(theirs, user.uid)
        own(f"{theirs}/site.key", user.uid)
        mounted = os.path.join(self.work, "deploy")
        os.makedirs(mounted)
        own(mounted, user.uid)
        old_pair(os.path.join(self.work, "ssl"))
        prefix = user_fuse_prefix(os.path.join(self.work, "fuse"), user.uid, theirs, mounted)
        run = self.renew_in(f"{mounted}/site.key", f"{self.work}/ssl/site.pem", prefix=prefix)
        self.assertEqual(run.stdout, f"{WRITE}open {mounted}/site.key: directory {mounted} is on "
                         f"a FUSE mount of uid {user.uid}\n")
        self.assertEqual(read(f"{theirs}/site.key"), OLD_KEY)
        self.assertFalse(os.path.exists(self.marker))

    def test_a_users_fuse_mount_that_never_answers_is_refused_untouched(self):
        # Asked anything, the mount's daemon would hold the run for ever: the
        # walk learns whose mount it is from the mount table alone, for a
        # directory on the way and for the target itself.
        user = ThrowawayUser()
        self.addCleanup(user.remove)
        ssl = os.path.join(self.work, "ssl")
        old_pair(ssl)
        deploy = os.path.join(self.work, "deploy")
        os.makedirs(deploy)
        own(deploy, user.uid)
        own(f"{ssl}/site.pem", user.uid)  # another user's file in root's directory passes
        cases = [
            ("a directory on the way", deploy, f"{deploy}/site.key", f"{ssl}/site.pem",
             f"open {deploy}/site.key: directory {deploy} is on a FUSE mount of uid {user.uid}"),
            ("the target", f"{ssl}/site.pem", f"{ssl}/site.key", f"{ssl}/site.pem",
             f"open {ssl}/site.pem: file {ssl}/site.pem is on a FUSE mount of uid {user.uid}"),
        ]
        for n, (name, mountpoint, key_path, pem_path, refusal) in enumerate(cases):
            with self.subTest(name):
                prefix = hung_fuse_prefix(os.path.join(self.work, f"fuse{n}"), user.uid,
                                          mountpoint)
                run = self.renew_in(key_path, pem_path, prefix=prefix, timeout=QUICK_SECONDS)
                self.assertEqual(run.stdout, f"{WRITE}{refusal}\n")
                self.assertEqual((read(f"{ssl}/site.key"), read(f"{ssl}/site.pem")),
                                 (OLD_KEY, OLD_PEM))
                self.assertFalse(os.path.exists(self.marker))

    def test_a_stop_signal_ends_a_run_that_a_mount_holds(self):
        # Root's own FUSE mount passes the rules, and the walk then waits on
        # its daemon, which never answers. Nothing has changed yet, so a stop
        # signal ends the run at once rather than being held.
        held = os.path.join(self.work, "held")
        os.makedirs(held)
        self.serve(lambda r: http_response(200, reply_json()))
        started = Started(["-domain", "d", "-key", f"{held}/site.key", "-pem", f"{held}/site.pem"],
                          env=self.trust_env(), prefix=hung_fuse_prefix(
                              os.path.join(self.work, "fuse"), 0, held))
        waiting = []

        def waits_on_the_mount():
            # The binary is the shell's child; its kernel stack shows the wait.
            try:
                children = read(f"/proc/{started.proc.pid}/task/{started.proc.pid}/children")
                waiting[:] = [int(pid) for pid in children.split()
                              if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(BIN) and
                              "fuse" in read(f"/proc/{pid}/stack")]
            except OSError:
                return False
            return waiting

        wait_until(waits_on_the_mount)
        os.kill(waiting[0], signal.SIGTERM)
        run = started.finish(QUICK_SECONDS)
        self.assertEqual((run.code, run.stdout), (128 + signal.SIGTERM, ""))

    def test_a_proc_root_link_leads_where_the_kernel_resolves_it(self):
        # A process in a mount namespace of its own, with a tmpfs over a
        # directory: through /proc/<pid>/root the path reaches that tmpfs,
        # as the kernel resolves it, and never the host's directory of that name.
        over = os.path.join(self.work, "over")
        os.makedirs(over)
        child = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                  f"mount -t tmpfs -o mode=0755 certpull-test {over} && "
                                  f"touch {over}/ready && exec sleep 60"])
        self.addCleanup(child.wait, 10)
        self.addCleanup(child.kill)
        root = f"/proc/{child.pid}/root"
        wait_until(lambda: os.path.exists(f"{root}{over}/ready"))
        run = self.renew_in(f"{root}{over}/site.key", f"{root}{over}/site.pem")
        self.assertEqual(run.stdout, SUCCESS)
        self.assertEqual((read(f"{root}{over}/site.key"), read(f"{root}{over}/site.pem")),
                         (KEY, PEM))
        self.assertEqual(os.listdir(over), [])

    def test_a_relative_path_is_checked_from_the_root(self):
        # The working directory's own parent belongs to another user.
        deploy = os.path.join(self.work, "deploy")
        old_pair(os.path.join(deploy, "ssl"))
        own(deploy)
        run = self.renew_in("site.key", "site.pem", cwd=os.path.join(deploy, "ssl"))
        self.assertEqual(run.stdout, f"{WRITE}open site.key: directory {deploy} is owned by uid "
                         f"{NOBODY}\n")
        self.assertEqual(read(os.path.join(deploy, "ssl", "site.key")), OLD_KEY)
        self.assertFalse(os.path.exists(self.marker))

    def test_stdout_on_a_pipe_is_refused_plainly(self):
        d = os.path.join(self.work, "ssl")
        old_pair(d)
        run = self.renew_in(os.path.join(d, "site.key"), "/dev/stdout")
        self.assertRegex(run.stdout, "^" + re.escape(f"{WRITE}open /dev/stdout: /proc/")
                         + r"\d+/fd/1 is pipe:\[\d+\], not a file\n$")
        self.assertEqual(read(os.path.join(d, "site.key")), OLD_KEY)
        self.assertFalse(os.path.exists(self.marker))


class Ordinary(PathTestCase):
    def test_ordinary_layouts_keep_working(self):
        # Each layout gives the key and certificate paths and the files that
        # must then hold the new key and certificate; every link stays.
        def root_tree(d):
            old_pair(f"{d}/ssl")
            return f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/ssl/site.key", f"{d}/ssl/site.pem"

        def linked_targets(d):
            old_pair(f"{d}/real")
            os.makedirs(f"{d}/ssl")
            os.symlink("../real/site.key", f"{d}/ssl/site.key")
            os.symlink(f"{d}/real/site.pem", f"{d}/ssl/site.pem")
            return f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/real/site.key", f"{d}/real/site.pem"

        def linked_directory(d):
            old_pair(f"{d}/real")
            os.symlink("real", f"{d}/ssl")
            return f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/real/site.key", f"{d}/real/site.pem"

        def sticky_own_entries(d):
            # Root's old key, a new certificate, and another user's file beside them.
            os.makedirs(f"{d}/tmp")
            os.chmod(f"{d}/tmp", 0o1777)
            write(f"{d}/tmp/site.key", OLD_KEY, 0o600)
            write(f"{d}/tmp/theirs", "x")
            own(f"{d}/tmp/theirs")
            return f"{d}/tmp/site.key", f"{d}/tmp/site.pem", f"{d}/tmp/site.key", f"{d}/tmp/site.pem"

        def foreign_file_in_own_directory(d):
            # Only directories and links decide; the web server's own file is fine.
            old_pair(f"{d}/ssl", owner=NOBODY)
            return f"{d}/ssl/site.key", f"{d}/ssl/site.pem", f"{d}/ssl/site.key", f"{d}/ssl/site.pem"

        def dot_dot_after_a_link(d):
            # ".." is the real directory's parent, as for the kernel.
            os.makedirs(f"{d}/real/inner")
            old_pair(f"{d}/real")
            os.symlink("real/inner", f"{d}/link")
            return (f"{d}/link/../site.key", f"{d}/link/../site.pem", f"{d}/real/site.key",
                    f"{d}/real/site.pem")

        cases = [
            ("a root-owned tree", root_tree),
            ("targets that are links", linked_targets),
            ("a directory that is a link", linked_directory),
            ("a sticky directory with root's entries", sticky_own_entries),
            ("another user's files in root's directory", foreign_file_in_own_directory),
            ("dot dot after a link", dot_dot_after_a_link),
        ]
        for n, (name, layout) in enumerate(cases):
            with self.subTest(name):
                d = os.path.join(self.work, str(n))
                os.makedirs(d)
                key_path, pem_path, key_file, pem_file = layout(d)
                links_before = links(d)
                run = self.renew_in(key_path, pem_path)
                self.assertEqual(run.stdout, SUCCESS)
                self.assertEqual((read(key_file), read(pem_file)), (KEY, PEM))
                self.assertEqual(links(d), links_before)
                self.assertTrue(os.path.exists(self.marker))
                os.unlink(self.marker)

    def test_nothing_made_is_writable_by_group_or_others(self):
        for mask in (0o000, 0o002, 0o022, 0o077):
            with self.subTest(umask=f"{mask:03o}"):
                d = os.path.join(self.work, f"{mask:03o}")
                key_path, pem_path = f"{d}/keys/private/site.key", f"{d}/certs/site.pem"
                run = self.renew_in(key_path, pem_path, umask=mask)
                self.assertEqual(run.stdout, SUCCESS)
                modes = {path: stat.S_IMODE(os.stat(path).st_mode)
                         for path in (d, f"{d}/keys", f"{d}/keys/private", f"{d}/certs",
                                      key_path, pem_path)}
                self.assertEqual(modes, {
                    d: 0o755 & ~mask, f"{d}/keys": 0o755 & ~mask,
                    f"{d}/keys/private": 0o755 & ~mask, f"{d}/certs": 0o755 & ~mask,
                    key_path: 0o600 & ~mask, pem_path: 0o644 & ~mask})

    def test_a_run_as_another_user_in_its_own_tree(self):
        for directory in (self.pki_dir, self.empty_dir):
            os.chmod(directory, 0o755)  # the trust settings, for that user to read
        # A copy that user can reach: the build tree may sit under a private directory.
        binary = shutil.copy2(BIN, os.path.join(self.work, "certpull"))
        env = run_env(self.trust_env())
        user = ThrowawayUser()
        self.addCleanup(user.remove)

        def run_as_user(directory):
            self.serve(lambda r: http_response(200, reply_json()))
            proc = subprocess.run([binary, "-domain", "d", "-key", f"{directory}/site.key",
                                   "-pem", f"{directory}/site.pem"], env=env, user=user.uid,
                                  group=user.gid, extra_groups=[], capture_output=True, timeout=60)
            self.stop_servers()
            self.assertEqual(proc.stderr, b"")
            return proc.stdout.decode()

        home = os.path.join(self.work, "home")
        old_pair(os.path.join(home, "ssl"), owner=user.uid)
        own(home, user.uid)
        own(os.path.join(home, "ssl"), user.uid)
        self.assertEqual(run_as_user(f"{home}/ssl"), SUCCESS)
        self.assertEqual((read(f"{home}/ssl/site.key"), read(f"{home}/ssl/site.pem")), (KEY, PEM))
        self.assertEqual(os.stat(f"{home}/ssl/site.key").st_uid, user.uid)
        # For that user, root's directories are safe and another user's are not.
        third = os.path.join(self.work, "third")
        old_pair(third, owner=user.uid)
        os.chown(third, NOBODY, NOBODY)
        self.assertEqual(run_as_user(third),
                         f"{WRITE}open {third}/site.key: directory {third} is owned by uid {NOBODY}\n")
        self.assertEqual(read(f"{third}/site.key"), OLD_KEY)


class Attributes(PathTestCase):
    def setUp(self):
        super().setUp()
        try:
            self.fs = Ext4(os.path.join(self.work, "ext4"))
        except (subprocess.CalledProcessError, OSError) as error:
            self.skipTest(f"no ext4 on a loop device here: {error}")
        self.locked = []

    def tearDown(self):
        for path in self.locked:
            subprocess.run(["chattr", "-i", "-a", path], capture_output=True)
        self.fs.unmount()
        super().tearDown()

    def chattr(self, flag, path):
        subprocess.run(["chattr", flag, path], check=True, capture_output=True)
        self.locked.append(path)

    def test_an_immutable_or_append_only_target_is_refused_before_either_file_changes(self):
        cases = [("+i", "site.pem", "file {p} is immutable"),
                 ("+a", "site.pem", "file {p} is append-only"),
                 ("+i", "site.key", "file {k} is immutable"),
                 ("+i", "", "directory {d} is immutable"),
                 ("+a", "", "directory {d} is append-only")]
        for n, (flag, name, cause) in enumerate(cases):
            with self.subTest(f"chattr {flag} {name or 'the directory'}"):
                d = os.path.join(self.fs.path, str(n))
                old_pair(d)
                # The key in another directory, so only the pair's split would show.
                keys = os.path.join(self.fs.path, f"keys{n}")
                old_pair(keys)
                key_path = os.path.join(d if name == "site.key" else keys, "site.key")
                pem_path = os.path.join(d, "site.pem")
                self.chattr(flag, os.path.join(d, name) if name else d)
                before = snapshot(self.fs.path)
                run = self.renew_in(key_path, pem_path)
                failed = key_path if name == "site.key" else pem_path
                self.assertEqual(run.stdout, f"{WRITE}open {failed}: "
                                 + cause.format(p=pem_path, k=key_path, d=d) + "\n")
                self.assertEqual(snapshot(self.fs.path), before)
                self.assertFalse(os.path.exists(self.marker))


if __name__ == "__main__":
    unittest.main()
