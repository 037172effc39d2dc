"""Which trust stores verify the service: every case must get the answer of the whole set,
however little of it a run reads."""
import os
import tempfile
import unittest

from harness import CLIENT, SUCCESS, ServiceTestCase, ok_reply, openssl, read, subject_hash, write

UNTRUSTED = CLIENT + "SSL certificate problem: unable to get local issuer certificate\n"
BROKEN_BLOCK = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n"


class TrustStore(ServiceTestCase):
    """A root, an intermediate under it and a leaf under that; the server sends leaf and
    intermediate, so only the root decides (any certificate of the set is an anchor)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        pki = cls.pki
        cls.root = pki.other_ca("root")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "inter.key", "-out", "inter.csr", "-subj", "/CN=certpull intermediate",
                cwd=pki.dir)
        with open(pki.path("inter.ext"), "w") as ext:
            ext.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n"
                      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        openssl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
                "-CAcreateserial", "-days", "30", "-extfile", "inter.ext", "-out", "inter.pem",
                cwd=pki.dir)
        cls.inter = pki.path("inter.pem")
        leaf, key = pki.issue("leaf", "IP:127.0.0.1,DNS:localhost", ca="inter")
        with open(pki.path("chain.pem"), "w") as chain:
            chain.write(read(leaf) + read(cls.inter))
        cls.chain = (pki.path("chain.pem"), key)
        cls.other = pki.other_ca("other")
        # The test CA's own key and name, but not a CA: found as the issuer, then refused.
        openssl("req", "-new", "-key", "ca.key", "-subj", "/CN=certpull test CA",
                "-out", "twin.csr", cwd=pki.dir)
        with open(pki.path("twin.ext"), "w") as ext:
            ext.write("basicConstraints=critical,CA:false\nsubjectKeyIdentifier=hash\n")
        openssl("x509", "-req", "-in", "twin.csr", "-signkey", "ca.key", "-extfile", "twin.ext",
                "-days", "30", "-out", "twin.pem", cwd=pki.dir)
        cls.twin = pki.path("twin.pem")
        openssl("x509", "-in", "root.pem", "-trustout", "-out", "root-trusted.pem", cwd=pki.dir)
        cls.root_trusted = pki.path("root-trusted.pem")

    def anchors(self, hashed=(), plain=(), fifo=(), named=None):
        """A directory with certificate files under their hash names and under other names;
        a plain item is a certificate file or PEM text; named maps a file name to its text."""
        directory = tempfile.mkdtemp(dir=self.work)
        for name, text in (named or {}).items():
            write(os.path.join(directory, name), text)
        for cert in hashed:
            index = 0
            while os.path.exists(os.path.join(directory, f"{subject_hash(cert)}.{index}")):
                index += 1
            write(os.path.join(directory, f"{subject_hash(cert)}.{index}"), read(cert))
        for index, content in enumerate(plain):
            write(os.path.join(directory, f"anchor-{index}.pem"),
                  content if "BEGIN" in content else read(content))
        for cert in fifo:
            os.mkfifo(os.path.join(directory, subject_hash(cert) + ".0"))
        return directory

    def run_with(self, bundle, directories):
        """bundle: the certificates of SSL_CERT_FILE, or None for a missing file;
        directories: the anchors() arguments of each SSL_CERT_DIR entry, or "" for an empty one."""
        path = os.path.join(self.work, "bundle.pem")
        if bundle is None:
            path = os.path.join(self.work, "missing")
        else:
            write(path, "".join(read(cert) for cert in bundle))
        entries = [self.anchors(**layout) if layout != "" else "" for layout in directories]
        env = {"SSL_CERT_FILE": path, "SSL_CERT_DIR": ":".join(entries)}
        return self.certpull("-domain", "d", *self.paths(), env=env, timeout=60)

    def check_cases(self, cases, outcome):
        for name, bundle, directories in cases:
            with self.subTest(name):
                run = self.run_with(bundle, directories)
                self.assertEqual((run.stdout, run.stderr), (outcome, ""))

    def test_the_services_ca_through_each_source(self):
        # The service's certificate is signed by the test CA directly.
        self.serve(ok_reply)
        ca, other = self.pki.path("ca.pem"), self.other
        renamed = dict(named={"not-a-hash-name.txt": read(ca), "README": "not a certificate\n"})
        self.check_cases([
            ("in the bundle", [ca], [dict()]),
            ("under another name, beside a file that is no certificate", [other], [renamed]),
            ("in a directory after an empty one", [other], [dict(), renamed]),
        ], SUCCESS)

    def test_no_source_holds_the_services_ca(self):
        self.serve(ok_reply)
        self.check_cases([
            ("another CA only", [self.other], [dict()]),
            ("a missing bundle", None, [dict()]),
        ], UNTRUSTED)

    def test_chains_through_the_store(self):
        self.serve(ok_reply, cert=self.chain)
        junk = "junk\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
        root, other = self.root, self.other
        self.check_cases([
            ("root under its hash name", [other], [dict(hashed=[other, root])]),
            ("root only under another name", [other], [dict(hashed=[other], plain=[junk, root])]),
            ("root only in the bundle", [other, root], [dict(hashed=[other])]),
            ("root in a later directory", [other], [dict(hashed=[other]), dict(plain=[root])]),
            ("a broken block before the root", [other], [dict(plain=[BROKEN_BLOCK + read(root)])]),
            ("a FIFO under the root's hash name", [other], [dict(plain=[root], fifo=[root])]),
        ], SUCCESS)

    def test_chains_the_store_cannot_complete(self):
        self.serve(ok_reply, cert=self.chain)
        other = self.other
        self.check_cases([
            ("no root", [other], [dict(hashed=[other], plain=[other])]),
            # Not a plain certificate block, so not in the set, whatever its file's name.
            ("root only as a trusted-certificate block", [other],
             [dict(hashed=[self.root_trusted])]),
            ("a missing bundle and an empty directory entry", None, ["", dict(hashed=[other])]),
        ], UNTRUSTED)

    def test_failure_names_the_whole_sets_fault(self):
        # The hashed names hold no issuer; the whole set holds one that is no CA.
        self.serve(ok_reply)
        other, twin = self.other, self.twin
        self.check_cases([
            ("under another name", [other], [dict(hashed=[other], plain=[twin])]),
            ("under its hash name", [other], [dict(hashed=[other, twin])]),
        ], CLIENT + "SSL certificate problem: invalid CA certificate\n")


if __name__ == "__main__":
    unittest.main()
