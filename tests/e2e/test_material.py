"""The reply's key and certificate are judged before they can replace a working pair.

Real keys and certificates, made here with openssl: EC, RSA and Ed25519 pairs, a
chain, encrypted keys. A refused reply writes nothing, makes no directory and
runs no command; an accepted one is installed byte for byte.
"""
import base64
import os
import shutil
import tempfile
import unittest

from harness import (MISMATCH, SUCCESS, UNREADABLE_KEY, UNREADABLE_PEM, ServiceTestCase, openssl,
                     read, write)


def text(directory, name):
    with open(os.path.join(directory, name), encoding="ascii") as source:
        return source.read()


class Material(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.material_dir = tempfile.mkdtemp(prefix="certpull-material-")
        algorithms = {
            "ec": ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"),
            "rsa": ("-newkey", "rsa:2048"),
            "ed25519": ("-newkey", "ed25519"),
        }
        cls.pairs = {}
        for name, algorithm in algorithms.items():
            openssl("req", "-x509", *algorithm, "-nodes", "-days", "2", "-subj",
                    f"/CN={name}.test", "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=d)
            cls.pairs[name] = (text(d, f"{name}.key"), text(d, f"{name}.pem"))
        # A chain: leaf, intermediate, root, the way a server sends it.
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "2", "-subj", "/CN=root", "-addext",
                "basicConstraints=critical,CA:TRUE", "-keyout", "root.key", "-out", "root.pem", cwd=d)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-subj", "/CN=intermediate", "-keyout", "mid.key", "-out", "mid.csr", cwd=d)
        with open(os.path.join(d, "ca.ext"), "w") as ext:
            ext.write("basicConstraints=critical,CA:TRUE\n")
        openssl("x509", "-req", "-in", "mid.csr", "-CA", "root.pem", "-CAkey", "root.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ca.ext", "-out", "mid.pem", cwd=d)
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=leaf.test",
                "-keyout", "leaf.key", "-out", "leaf.csr", cwd=d)
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "mid.pem", "-CAkey", "mid.key",
                "-CAcreateserial", "-days", "2", "-out", "leaf.pem", cwd=d)
        cls.leaf_key = text(d, "leaf.key")
        cls.chain = text(d, "leaf.pem") + text(d, "mid.pem") + text(d, "root.pem")
        # The intermediate with a point no P-256 key has: it still reads as a certificate,
        # as a server's chain reader takes it, though its key does not decode.
        mid = base64.b64decode("".join(text(d, "mid.pem").splitlines()[1:-1]))
        point = mid.index(bytes.fromhex("2a8648ce3d030107" "03420004")) + 11
        broken_mid = mid[:point] + b"\x07" + mid[point + 1:]
        cls.chain_broken_mid_key = (text(d, "leaf.pem") + "-----BEGIN CERTIFICATE-----\n"
                                    + base64.encodebytes(broken_mid).decode("ascii")
                                    + "-----END CERTIFICATE-----\n" + text(d, "root.pem"))
        # Keys a server opens with a password file: PKCS#8 and the traditional form.
        openssl("pkcs8", "-topk8", "-in", "ec.key", "-passout", "pass:secret",
                "-out", "ec-pkcs8-encrypted.key", cwd=d)
        openssl("rsa", "-in", "rsa.key", "-traditional", "-aes128", "-passout", "pass:secret",
                "-out", "rsa-traditional-encrypted.key", cwd=d)
        cls.encrypted = {"pkcs8": text(d, "ec-pkcs8-encrypted.key"),
                         "traditional": text(d, "rsa-traditional-encrypted.key")}
        # The legacy EC form that `openssl ecparam -genkey` writes, parameters block first.
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-out", "ecparam.key", cwd=d)
        openssl("req", "-x509", "-key", "ecparam.key", "-days", "2", "-subj", "/CN=ecparam",
                "-out", "ecparam.pem", cwd=d)
        cls.ecparam = (text(d, "ecparam.key"), text(d, "ecparam.pem"))
        # The form `openssl x509 -trustout` writes, which a server's leaf reader also takes.
        cls.trusted = {}
        for name in ("ec", "rsa"):
            openssl("x509", "-in", f"{name}.pem", "-trustout", "-addtrust", "serverAuth",
                    "-out", f"{name}-trusted.pem", cwd=d)
            cls.trusted[name] = text(d, f"{name}-trusted.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.material_dir, ignore_errors=True)
        super().tearDownClass()

    def test_replies_accepted_and_refused(self):
        ec_key, ec_pem = self.pairs["ec"]
        rsa_key, rsa_pem = self.pairs["rsa"]
        ed_key, ed_pem = self.pairs["ed25519"]
        cut = ec_pem.index("-----END CERTIFICATE-----") // 2
        body_start = ec_pem.index("\n") + 1
        bad_base64 = ec_pem[:body_start] + "!!!!" + ec_pem[body_start + 4:]
        crlf = lambda t: t.replace("\n", "\r\n")
        mid_and_root = self.chain[self.chain.index("-----END CERTIFICATE-----") + 26:]
        cases = [
            ("an EC pair", ec_key, ec_pem, SUCCESS),
            ("an RSA pair", rsa_key, rsa_pem, SUCCESS),
            ("an Ed25519 pair", ed_key, ed_pem, SUCCESS),
            ("a leaf key with its chain", self.leaf_key, self.chain, SUCCESS),
            ("a chain whose intermediate's key does not decode", self.leaf_key,
             self.chain_broken_mid_key, SUCCESS),
            ("an encrypted PKCS#8 key", self.encrypted["pkcs8"], rsa_pem, SUCCESS),
            ("an encrypted traditional key", self.encrypted["traditional"], ec_pem, SUCCESS),
            ("an EC key after its parameters block", *self.ecparam, SUCCESS),
            ("CRLF line ends, comments and blocks of other kinds",
             crlf("# issued for www\n" + ec_key),
             crlf("subject=CN = ec.test\n\n" + ec_pem + "\n-----BEGIN X509 CRL-----\n"
                  "MA==\n-----END X509 CRL-----\n# end\n"), SUCCESS),
            ("no key block at all", "not a key\n", ec_pem, UNREADABLE_KEY),
            ("a certificate as the key", ec_pem, ec_pem, UNREADABLE_KEY),
            ("a key cut off half way", ec_key[:len(ec_key) // 2], ec_pem, UNREADABLE_KEY),
            ("no certificate block at all", ec_key, "not a certificate\n", UNREADABLE_PEM),
            ("only the key as the certificate", ec_key, ec_key, UNREADABLE_PEM),
            ("a certificate cut off half way", ec_key, ec_pem[:cut], UNREADABLE_PEM),
            ("a certificate block of bad base64", ec_key, bad_base64, UNREADABLE_PEM),
            ("a chain whose second certificate is cut off",
             self.leaf_key, self.chain[:len(self.chain) - 200], UNREADABLE_PEM),
            ("key of one issuance, certificate of another", ec_key, rsa_pem, MISMATCH),
            ("the same algorithm, another issuance", ec_key, self.ecparam[1], MISMATCH),
            ("a chain in the wrong order", self.leaf_key, mid_and_root + self.chain, MISMATCH),
            # A server takes a leading trusted certificate as its leaf, whatever follows.
            ("a trusted certificate of the key", ec_key, self.trusted["ec"], SUCCESS),
            ("the key's certificate, then a trusted one of another key",
             ec_key, ec_pem + self.trusted["rsa"], SUCCESS),
            ("a trusted certificate of another key before the key's own",
             ec_key, self.trusted["rsa"] + ec_pem, MISMATCH),
            ("a trusted certificate cut off half way", ec_key,
             self.trusted["ec"][:len(self.trusted["ec"]) // 2] + ec_pem, UNREADABLE_PEM),
        ]
        for name, key, pem, outcome in cases:
            with self.subTest(name):
                ssl_dir = os.path.join(self.work, name.replace(" ", "-"))
                marker = os.path.join(self.work, "reloaded")
                key_path, pem_path = os.path.join(ssl_dir, "site.key"), os.path.join(ssl_dir, "site.pem")
                run = self.renew(key_path, pem_path, key=key, pem=pem,
                                 extra=("-cmd", f"touch {marker}"))
                self.assertEqual(run.stdout, outcome)
                if outcome == SUCCESS:
                    self.assertEqual((read(key_path, "rb"), read(pem_path, "rb")),
                                     (key.encode(), pem.encode()))
                    os.remove(marker)
                else:
                    self.assertFalse(os.path.exists(ssl_dir), "a directory was made")
                    self.assertFalse(os.path.exists(marker), "a reload command ran")

    def test_a_refused_reply_leaves_the_installed_pair(self):
        key_path, pem_path = os.path.join(self.work, "site.key"), os.path.join(self.work, "site.pem")
        ec_key, ec_pem = self.pairs["ec"]
        write(key_path, ec_key, 0o600)
        write(pem_path, ec_pem)
        run = self.renew(key_path, pem_path, key=self.pairs["rsa"][0], pem=ec_pem)
        self.assertEqual(run.stdout, MISMATCH)
        self.assertEqual((read(key_path), read(pem_path)), (ec_key, ec_pem))
        self.assertEqual(sorted(os.listdir(self.work)), ["site.key", "site.pem"])

    def test_one_file_named_twice_holds_key_then_certificate(self):
        ec_key, ec_pem = self.pairs["ec"]
        both = os.path.join(self.work, "ssl", "both.pem")
        link = os.path.join(self.work, "link.pem")
        cases = [
            ("the same path", both, both, ec_key),
            ("a link and its target", link, both, ec_key),
            ("a key without its last newline", both, both, ec_key.rstrip("\n")),
        ]
        for name, key_path, pem_path, key in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.work, "ssl"), ignore_errors=True)
                os.mkdir(os.path.join(self.work, "ssl"))  # a link's target directory is not made
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(both, link)
                run = self.renew(key_path, pem_path, key=key, pem=ec_pem)
                self.assertEqual(run.stdout, SUCCESS)
                self.assertEqual(read(both), ec_key + ec_pem)
                self.assertEqual(os.stat(both).st_mode & 0o777, 0o600)
                self.assertEqual(os.listdir(os.path.join(self.work, "ssl")), ["both.pem"])


if __name__ == "__main__":
    unittest.main()
