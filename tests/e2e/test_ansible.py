"""The Ansible role in contrib/ansible, played for real: inside a Debian booted under its own
systemd (container.py), with the package CPack builds from this tree, the stand-in service
answering under the host name the build asks and nginx serving what the role's instances
install. The play is run twice and must change nothing the second time; the role's private CA
task is what makes the stand-in trusted.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import container
from container import Container
from harness import BUILD_DIR, build_package, service_address

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ANSIBLE_DIR = os.path.join(SOURCE, "contrib", "ansible")
ROLE_DIR = "/opt/ansible"
PLAY_DIR = "/opt/play"
DEB_DIR = "/opt/deb"
REPO_DIR = "/opt/repo"
NGINX_PORT = 8443
HAPROXY_PORT = 9443
PLAY_SECONDS = 600
RECAP = re.compile(r"(?m)^localhost\s+:\s+ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+"
                   r"failed=(\d+)")

# The web site nginx serves from a directory under /var/lib/certpull, one the units' sandbox
# lets them write as it is; its configuration is checked line by line below.
WWW = {"name": "www.example.org", "domain": "www.example.org",
       "key": "/var/lib/certpull/www.example.org/site.key",
       "pem": "/var/lib/certpull/www.example.org/site.pem",
       "cmd": "nginx -t && nginx -s reload"}
# A combined file for a server that reads both from one, in a directory the role makes, with
# metrics and no reload command.
MAIL = {"name": "mail.example.org", "domain": "mail.example.org",
        "key": "/srv/certs/mail.example.org.pem", "pem": "/srv/certs/mail.example.org.pem",
        "metrics_dir": "/var/lib/prometheus/node-exporter", "reload": "changed"}
# A site whose files go under /etc/nginx/ssl, missing at first: /etc is read-only in the units'
# sandbox but for the directories the package's generator opens for the instances.
API = {"name": "api.example.org", "domain": "api.example.org",
       "key": "/etc/nginx/ssl/api.example.org.key", "pem": "/etc/nginx/ssl/api.example.org.pem",
       "cmd": "systemctl reload-or-restart nginx"}

# Its key's directory is there already and lets its group write, which certpull-run refuses.
RETRY = {"name": "retry.example.org", "domain": "retry.example.org",
         "key": "/srv/shared/retry.key", "pem": "/srv/shared/retry.pem"}

# Served, and checked, by nginx and HAProxy: the commands of contrib/README.md's first run.
SERVED_WWW = {**WWW, "cmd": "nginx -t && systemctl reload-or-restart nginx",
              "check_address": f"127.0.0.1:{NGINX_PORT}"}
LB = {"name": "lb.example.org", "domain": "lb.example.org",
      "key": "/etc/haproxy/ssl/lb.example.org.pem", "pem": "/etc/haproxy/ssl/lb.example.org.pem",
      "cmd": "haproxy -c -f /etc/haproxy/haproxy.cfg && systemctl reset-failed haproxy && "
             "systemctl reload-or-restart haproxy",
      "check_address": f"127.0.0.1:{HAPROXY_PORT}"}


def haproxy_config():
    """contrib/haproxy.cfg, serving LB's file on the test's port alone (nginx has port 80)."""
    with open(os.path.join(SOURCE, "contrib", "haproxy.cfg"), encoding="utf-8") as shipped:
        text = shipped.read()
    return text.replace("    bind :443 ssl crt /etc/haproxy/ssl/www.example.org.pem\n"
                        "    bind :80\n",
                        f"    bind 127.0.0.1:{HAPROXY_PORT} ssl crt {LB['pem']}\n")


# The order contrib/ansible/README.md gives: the role, then the sites that name its files.
PLAYBOOK = """\
- name: Roll certpull out
  hosts: all
  gather_facts: false
  vars_files: [vars.json]
  roles:
    - role: certpull
  tasks:
    - name: Serve the sites
      ansible.builtin.copy:
        dest: /etc/nginx/sites-enabled/certpull-sites
        content: "{{ nginx_sites }}"
        mode: "0644"
      notify: Reload nginx
    - name: Serve the HAProxy front end
      ansible.builtin.copy:
        dest: /etc/haproxy/haproxy.cfg
        content: "{{ haproxy_cfg }}"
        mode: "0644"
      when: haproxy_cfg is defined
  handlers:
    - name: Reload nginx
      ansible.builtin.systemd:
        name: nginx
        state: reloaded
"""
ANSIBLE_CFG = f"[defaults]\nroles_path = {ROLE_DIR}/roles\nretry_files_enabled = false\n"


def nginx_sites(instances):
    return "".join(f"server {{\n    listen 127.0.0.1:{NGINX_PORT} ssl;\n"
                   f"    server_name {site['domain']};\n"
                   f"    ssl_certificate {site['pem']};\n"
                   f"    ssl_certificate_key {site['key']};\n"
                   f"    return 200 \"{site['name']}\\n\";\n}}\n" for site in instances)


def skip_reason():
    reason = container.skip_reason()
    if reason:
        return reason
    if not os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        return f"no CPack configuration in {BUILD_DIR} (CERTPULL_BIN not set?)"
    return None


class AnsibleRole(unittest.TestCase):
    """Each test plays on a host of its own, fresh from the cached root."""

    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        out = tempfile.TemporaryDirectory(prefix="certpull-ansible-")
        cls.addClassCleanup(out.cleanup)
        cls.deb = build_package(out.name)

    def setUp(self):
        self.box = box = Container("certpull-ansible")
        self.addCleanup(box.stop)
        box.boot()
        box.copy_in(self.deb, f"{DEB_DIR}/{os.path.basename(self.deb)}")
        self.served = [WWW, API]
        for top, _, files in os.walk(ANSIBLE_DIR):
            for name in files:
                path = os.path.join(top, name)
                box.copy_in(path, os.path.join(ROLE_DIR, os.path.relpath(path, ANSIBLE_DIR)))
        box.write(f"{PLAY_DIR}/site.yml", PLAYBOOK)
        box.write(f"{PLAY_DIR}/ansible.cfg", ANSIBLE_CFG)

        # The stand-in answers under the name the package asks, on loopback, with a CA of its
        # own that nothing inside trusts yet.
        box.start_standin(*service_address(),
                          [site["domain"] for site in (WWW, MAIL, API, RETRY, LB)])
        self.ca = box.read(container.STANDIN_CA)
        self.failed_before = self.failed_units()

    def failed_units(self):
        return set(self.box.must("systemctl", "--failed", "--plain", "--no-legend").splitlines())

    def play(self, variables, *options):
        """(exit status, output, (ok, changed, unreachable, failed)) of one play."""
        self.box.write(f"{PLAY_DIR}/vars.json", json.dumps(variables, indent=1))
        done = self.box.sh(f"cd {PLAY_DIR} && HOME=/root ansible-playbook -c local -i localhost, "
                           f"site.yml {' '.join(options)}", timeout=PLAY_SECONDS)
        output = done.stdout + done.stderr
        recap = RECAP.findall(output)
        self.assertEqual(len(recap), 1, output)
        return done.returncode, output, tuple(int(count) for count in recap[0])

    def role_variables(self, instances, **extra):
        """The role's variables for instances, and nginx's sites for those it serves."""
        names = {entry.get("name") for entry in instances}
        return {"certpull_deb": f"{DEB_DIR}/{os.path.basename(self.deb)}",
                "certpull_ca_certificates": [{"name": "standin-ca", "content": self.ca}],
                "certpull_instances": instances,
                "nginx_sites": nginx_sites([site for site in self.served if site["name"] in names]),
                **extra}

    def changed_files(self):
        """What under /etc, /srv and /usr/local changed since the root was made."""
        return self.box.must("find", "/etc", "/srv", "/usr/local", "-newer", "/etc/os-release")

    def subject(self, path):
        return self.box.must("openssl", "x509", "-noout", "-subject", "-in", path).strip()

    def served_fingerprint(self, domain):
        return self.box.sh(f"openssl s_client -connect 127.0.0.1:{NGINX_PORT} -servername {domain}"
                           " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint").stdout

    def fingerprint(self, path):
        return self.box.must("openssl", "x509", "-noout", "-fingerprint", "-in", path)

    def unit_state(self, unit):
        return (self.box.run("systemctl", "is-enabled", unit).stdout.strip(),
                self.box.run("systemctl", "is-active", unit).stdout.strip())

    def test_rollout_renews_enables_serves_then_changes_nothing(self):
        box = self.box
        instances = [WWW, MAIL, API]
        variables = self.role_variables(instances)
        code, output, (_, changed, unreachable, failed) = self.play(variables)
        self.assertEqual((code, unreachable, failed), (0, 0, 0), output)
        self.assertGreater(changed, 0, output)

        # The first renewal was one run of all instances in its unit, with the stand-in trusted
        # through the CA the role added; the timers started after it found nothing to do.
        self.assertEqual(box.must("openssl", "verify", "-CApath", "/etc/ssl/certs", WWW["pem"]),
                         f"{WWW['pem']}: OK\n")
        for site in instances:
            with self.subTest(instance=site["name"]):
                self.assertEqual(self.subject(site["pem"]), f"subject=CN = {site['domain']}")
                self.assertIn(f"{site['name']}: renewed", box.journal("certpull.service"))
                self.assertEqual(self.unit_state(f"certpull@{site['name']}.timer"),
                                 ("enabled", "active"))
                conf = f"/etc/certpull/{site['name']}.conf"
                self.assertEqual(box.must("stat", "-c", "%U %a", conf), "root 644\n")
                for path in (site["key"], site["pem"]):
                    self.assertEqual(box.must("stat", "-c", "%U %a", os.path.dirname(path)),
                                     "root 755\n")
        self.assertEqual(self.unit_state("certpull.timer"), ("disabled", "inactive"))
        # Every value quoted, so certpull-run keeps it as given; absent keys are left out.
        lines = [line for line in box.read(f"/etc/certpull/{WWW['name']}.conf").splitlines()
                 if line and not line.startswith("#")]
        self.assertEqual(lines, [f'{key}="{WWW[key]}"' for key in ("domain", "key", "pem", "cmd")])
        self.assertIn('certpull_last_run_success{certpull_instance="mail.example.org",'
                      'domain="mail.example.org"} 1',
                      box.read(f"{MAIL['metrics_dir']}/certpull-mail.example.org.prom"))
        for site in self.served:
            with self.subTest(served=site["name"]):
                self.assertEqual(self.served_fingerprint(site["domain"]),
                                 self.fingerprint(site["pem"]))

        installed = {site["name"]: self.fingerprint(site["pem"]) for site in instances}
        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, changed, failed), (0, 0, 0), output)
        # No handler ran: the files are the first renewal's.
        self.assertEqual({site["name"]: self.fingerprint(site["pem"]) for site in instances},
                         installed)

        # A dry run of the converged host changes nothing and would change nothing.
        code, output, (_, changed, _, failed) = self.play(variables, "--check", "--diff")
        self.assertEqual((code, changed, failed), (0, 0, 0), output)

        # One run for all instances instead, the web site's configuration changed and the mail
        # instance given up, its unit failed: its configuration, timer, state, metrics and
        # failed unit go before that run, its key and certificate stay.
        box.write("/etc/systemd/system/certpull@mail.example.org.service.d/fail.conf",
                  "[Service]\nExecStart=\nExecStart=/bin/false\n")
        box.must("systemctl", "daemon-reload")
        self.assertNotEqual(box.run("systemctl", "start", "certpull@mail.example.org.service")
                            .returncode, 0)
        box.must("rm", "-r", "/etc/systemd/system/certpull@mail.example.org.service.d")
        # Failed, and waiting to be tried again.
        self.assertEqual(self.unit_state("certpull@mail.example.org.service")[1], "activating")
        journal_before = len(box.journal("certpull.service"))
        www = {**WWW, "reload": "always"}
        variables = self.role_variables([www, API], certpull_timer="all",
                                        certpull_remove_unlisted=True)
        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, failed), (0, 0), output)
        self.assertGreater(changed, 0, output)
        run_of_all = box.journal("certpull.service")[journal_before:]
        self.assertIn(f"{WWW['name']}: renewed", run_of_all)
        self.assertNotIn(MAIL["name"], run_of_all)
        for left in (f"/etc/certpull/{MAIL['name']}.conf", f"/var/lib/certpull/{MAIL['name']}.json",
                     f"{MAIL['metrics_dir']}/certpull-{MAIL['name']}.prom"):
            with self.subTest(removed=left):
                self.assertEqual(box.run("test", "-e", left).returncode, 1)
        self.assertEqual(self.subject(MAIL["pem"]), f"subject=CN = {MAIL['domain']}")
        for site in [MAIL, WWW, API]:
            with self.subTest(stopped=site["name"]):
                self.assertEqual(self.unit_state(f"certpull@{site['name']}.timer"),
                                 ("disabled", "inactive"))
        self.assertEqual(self.unit_state("certpull.timer"), ("enabled", "active"))
        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, changed, failed), (0, 0, 0), output)

        self.assertEqual(self.failed_units() - self.failed_before, set())

    def test_the_documented_order_converges_with_served_checks_on_nginx_and_haproxy(self):
        """The role first, then the sites naming its files: the first renewal and its served
        checks wait for the play's end, when nginx and HAProxy are configured."""
        box = self.box
        self.served = [SERVED_WWW]
        variables = self.role_variables([SERVED_WWW, LB], haproxy_cfg=haproxy_config())
        code, output, (_, changed, _, failed) = self.play(variables, "--check")
        self.assertEqual((code, failed), (0, 0), output)
        self.assertGreater(changed, 0, output)

        code, output, (_, _, _, failed) = self.play(variables)
        self.assertEqual((code, failed), (0, 0), output)
        for site, port in ((SERVED_WWW, NGINX_PORT), (LB, HAPROXY_PORT)):
            with self.subTest(site=site["name"]):
                self.assertRegex(box.journal("certpull.service"), rf"(?m)^{site['name']}: renewed$")
                served = box.sh(f"openssl s_client -connect 127.0.0.1:{port} -servername "
                                f"{site['domain']} </dev/null 2>/dev/null | "
                                "openssl x509 -noout -fingerprint").stdout
                self.assertEqual(served, self.fingerprint(site["pem"]))
                self.assertEqual(self.unit_state(f"certpull@{site['name']}.timer"),
                                 ("enabled", "active"))
        self.assertEqual(self.failed_units() - self.failed_before, set())

        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, changed, failed), (0, 0, 0), output)
        code, output, (_, changed, _, failed) = self.play(variables, "--check")
        self.assertEqual((code, changed, failed), (0, 0, 0), output)

    def apt_repository(self):
        """An apt source on the host offering the package: a flat repository of the .deb,
        its Packages and an unsigned Release, known to apt's lists from now on."""
        name = os.path.basename(self.deb)
        with open(self.deb, "rb") as deb:
            data = deb.read()
        self.box.write(f"{REPO_DIR}/{name}", data)
        control = self.box.must("dpkg-deb", "-f", f"{REPO_DIR}/{name}")
        packages = (f"{control.rstrip()}\nFilename: ./{name}\nSize: {len(data)}\n"
                    f"SHA256: {hashlib.sha256(data).hexdigest()}\n\n")
        self.box.write(f"{REPO_DIR}/Packages", packages)
        self.box.write(f"{REPO_DIR}/Release",
                       f"Origin: certpull\nLabel: certpull\nSHA256:\n"
                       f" {hashlib.sha256(packages.encode()).hexdigest()} {len(packages.encode())}"
                       " Packages\n")
        source = "/etc/apt/sources.list.d/certpull.list"
        self.box.write(source, f"deb [trusted=yes] file:{REPO_DIR} ./\n")
        # Only this source: the container reaches no mirror.
        self.box.must("apt-get", "update", "-q", "-o", f"Dir::Etc::SourceList={source}",
                      "-o", "Dir::Etc::SourceParts=-", "-o", "APT::Get::List-Cleanup=0")

    def test_a_failed_first_renewal_is_renewed_by_the_next_play(self):
        box = self.box
        box.must("install", "-d", "-m", "0775", os.path.dirname(RETRY["key"]))
        # This host has the package from its apt sources, by name.
        self.apt_repository()
        variables = {**self.role_variables([RETRY]), "certpull_deb": ""}
        code, output, (_, _, _, failed) = self.play(variables)
        self.assertRegex(box.must("dpkg-query", "-W", "certpull"), r"^certpull\t\d+\.\d+\.\d+\n$")
        self.assertEqual(box.run("test", "-e", "/var/cache/certpull-deb").returncode, 1)
        self.assertEqual((code != 0, failed), (True, 1), output)
        # The play stops with what the run printed; the role left the directory as it found it.
        self.assertIn(f"{RETRY['name']}: failed at the install:  证书写入文件失败 error:open "
                      f"{RETRY['key']}: directory {os.path.dirname(RETRY['key'])} is writable by group (mode 0775)",
                      output)
        self.assertEqual(box.must("stat", "-c", "%a", os.path.dirname(RETRY["key"])), "775\n")

        # Fixed by hand: the configuration is as before, yet the next play renews.
        box.must("chmod", "0755", os.path.dirname(RETRY["key"]))
        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, failed), (0, 0), output)
        self.assertGreater(changed, 0, output)
        self.assertEqual(self.subject(RETRY["pem"]), f"subject=CN = {RETRY['domain']}")
        code, output, (_, changed, _, failed) = self.play(variables)
        self.assertEqual((code, changed, failed), (0, 0, 0), output)
        self.assertEqual(self.failed_units() - self.failed_before, set())

    def test_faulty_variables_stop_the_play_before_the_host_changes(self):
        before = self.changed_files()
        good = {"domain": "d.example.org", "key": "/srv/d/site.key", "pem": "/srv/d/site.pem"}
        # Caught by the checks Ansible makes of the role's variables, all in one message.
        code, output, (_, changed, _, failed) = self.play(self.role_variables([
            {**good, "name": "typo", "relaod": "changed"},
            {"name": "no-pem", "domain": "d.example.org", "key": "/srv/d/site.key"},
            {**good, "name": "sometimes", "reload": "sometimes"},
        ]))
        self.assertEqual((code != 0, changed, failed), (True, 0, 1), output)
        for fault in ("relaod", "missing required arguments: pem", "got: sometimes"):
            self.assertIn(fault, output)
        # Caught by the role's own checks, each entry named.
        faults = (({**good, "name": "../escape"}, "the name is not a safe file name"),
                  ({**good, "name": ".hidden"}, "the name is not a safe file name"),
                  ({**good, "name": "client"}, "the name is not a safe file name"),
                  ({**good, "name": "twice"}, "the name is given twice"),
                  ({**good, "name": "twice"}, "the name is given twice"),
                  ({**good, "name": "relative", "key": "site.key"},
                   "key is not an absolute path to a file"),
                  ({**good, "name": "slash", "pem": "/srv/d/"},
                   "pem is not an absolute path to a file"),
                  ({**good, "name": "empty", "domain": ""}, "the domain is empty"),
                  ({**good, "name": "injected", "cmd": "true\npem=/etc/shadow"},
                   "a value holds a line break"))
        code, output, (_, changed, _, failed) = self.play(self.role_variables(
            [entry for entry, _ in faults]))
        self.assertEqual((code != 0, changed, failed), (True, 0, 1), output)
        for index, (entry, fault) in enumerate(faults):
            with self.subTest(entry=entry["name"]):
                self.assertIn(f"certpull_instances entry {index} ({entry['name']}): {fault}",
                              output)
        self.assertEqual(self.changed_files(), before)

    def test_a_fresh_host_behind_one_nginx_converges_in_one_play(self):
        """Two instances whose one nginx names both sites: its configuration test passes only
        once both pairs are there, and the service is trusted only through the role's CA."""
        box = self.box
        box.write("/usr/local/bin/count-reload", "#!/bin/sh\necho reload >>/var/lib/reloads\n",
                  0o755)
        shared = "/usr/local/bin/count-reload && nginx -t && systemctl reload-or-restart nginx"
        sites = [{**site, "cmd": shared} for site in (WWW, API)]
        box.write("/etc/nginx/sites-enabled/certpull-sites", nginx_sites(sites))
        # The first play's own check mode, on the fresh host: it says what would change and
        # changes nothing.
        before = self.changed_files()
        code, output, (_, changed, _, failed) = self.play(self.role_variables(sites),
                                                          "--check", "--diff")
        self.assertEqual((code, failed), (0, 0), output)
        self.assertGreater(changed, 0, output)
        self.assertIn("+domain=\"www.example.org\"", output)
        self.assertEqual(self.changed_files(), before)
        self.assertEqual(box.run("dpkg-query", "-W", "certpull").returncode, 1)

        code, output, (_, _, _, failed) = self.play(self.role_variables(sites))
        self.assertEqual((code, failed), (0, 0), output)
        self.assertEqual(box.must("systemctl", "--failed", "--plain", "--no-legend"), "")
        self.assertEqual(box.run("journalctl", "--no-pager", "-o", "cat", "-p", "err",
                                 "-u", "certpull*").stdout, "")
        # The shared command ran once, for both, after both pairs were in place.
        self.assertEqual(box.read("/var/lib/reloads"), "reload\n")
        for site in sites:
            with self.subTest(site=site["name"]):
                self.assertEqual(self.served_fingerprint(site["domain"]),
                                 self.fingerprint(site["pem"]))
                self.assertEqual(self.unit_state(f"certpull@{site['name']}.timer"),
                                 ("enabled", "active"))
        code, output, (_, changed, _, failed) = self.play(self.role_variables(sites))
        self.assertEqual((code, changed, failed), (0, 0, 0), output)


@unittest.skipUnless(shutil.which("ansible-playbook"), "ansible-playbook is not installed")
class SharedMachineIds(unittest.TestCase):
    def test_hosts_of_one_play_that_share_a_machine_id_are_named(self):
        """The role's check over what each host read, run on this machine for an inventory
        whose hosts say which machine ID they have."""
        play = f"""- hosts: all
  gather_facts: false
  vars_files: [{ANSIBLE_DIR}/roles/certpull/vars/main.yml]
  tasks:
    - name: Read the host
      ansible.builtin.set_fact:
        certpull_host_read:
          stdout: "{{{{ {{'machine_id': machine_id}} | to_json }}}}"
    - name: Look
      ansible.builtin.import_tasks: {ANSIBLE_DIR}/roles/certpull/tasks/machine_ids.yml
"""
        hosts = (("web1", "1f"), ("web2", "2e"), ("web3", "1f"), ("web4", "2e"), ("web5", "3d"),
                 ("web6", ""), ("web7", ""))
        with tempfile.TemporaryDirectory(prefix="certpull-ids-") as work:
            with open(os.path.join(work, "play.yml"), "w", encoding="utf-8") as written:
                written.write(play)
            with open(os.path.join(work, "hosts"), "w", encoding="utf-8") as written:
                written.writelines(f"{name} machine_id='{mid}' ansible_connection=local\n"
                                   for name, mid in hosts)
            done = subprocess.run(["ansible-playbook", "-i", "hosts", "play.yml"], cwd=work,
                                  capture_output=True, text=True, timeout=300,
                                  env={**os.environ, "HOME": work, "ANSIBLE_NOCOLOR": "1"})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        warned = re.findall(r"\[WARNING\] ([\w, ]+) share one /etc/machine-id", done.stdout)
        self.assertEqual(sorted(warned), ["web1, web3", "web2, web4"], done.stdout)


@unittest.skipUnless(shutil.which("ansible-lint"), "ansible-lint is not installed")
class AnsibleLint(unittest.TestCase):
    def test_the_role_passes_the_production_profile(self):
        with tempfile.TemporaryDirectory(prefix="certpull-lint-") as work:
            copy = os.path.join(work, "ansible")
            shutil.copytree(ANSIBLE_DIR, copy)
            linted = subprocess.run(["ansible-lint", "--profile", "production", "--nocolor"],
                                    cwd=copy, capture_output=True, text=True, timeout=300,
                                    env={**os.environ, "HOME": work})
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)
        self.assertIn("Passed with production profile", linted.stdout + linted.stderr)


if __name__ == "__main__":
    unittest.main()
