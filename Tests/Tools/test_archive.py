# SPDX-License-Identifier: BSD-2-Clause-Patent
"""kavu.model.archive without the network: the system's sources read as
apt reads them (one-line and deb822), the releases made of them, a source
package's stanza as apt-cache showsrc prints it, a .dsc assembled from it
that Debian's own dpkg-source unpacks (its patches applied), files that
are not the ones the index lists refused, and a cache folder whole or
absent."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "Tools"))

from kavu.model import archive  # noqa: E402

ONE_LINE = """# the archive
deb http://deb.example/debian bookworm main contrib
deb-src http://deb.example/debian bookworm main
deb [arch=amd64 signed-by=/k/archive.gpg] http://deb.example/debian bookworm-updates main
deb http://security.example/debian-security bookworm-security main # security
"""
DEB822 = """Types: deb deb-src
URIs: http://deb.example/debian
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example/debian-security
Suites: trixie-security
Components: main
Enabled: yes

Types: deb
URIs: http://off.example/debian
Suites: sid
Components: main
Enabled: no
"""


class Sources(unittest.TestCase):
    def test_entries_as_apt_reads_them(self):
        self.assertEqual(list(archive._one_line_entries(ONE_LINE)), [
            archive.Entry("http://deb.example/debian", "bookworm", ""),
            archive.Entry("http://deb.example/debian", "bookworm-updates", "/k/archive.gpg"),
            archive.Entry("http://security.example/debian-security", "bookworm-security", "")])
        key = "/usr/share/keyrings/debian-archive-keyring.gpg"
        self.assertEqual(list(archive._deb822_entries(DEB822)), [
            archive.Entry("http://deb.example/debian", "trixie", key),
            archive.Entry("http://deb.example/debian", "trixie-updates", key),
            archive.Entry("http://security.example/debian-security", "trixie-security", "")])

    def test_a_release_is_its_suites_on_the_systems_hosts(self):
        entries = list(archive._deb822_entries(DEB822))
        main, security = "http://deb.example/debian", "http://security.example/debian-security"
        cases = [("bookworm", [(main, "bookworm"), (main, "bookworm-updates"), (security, "bookworm-security")]),
                 ("sid", [(main, "sid")]), ("unstable", [(main, "unstable")])]
        for release, suites in cases:
            with self.subTest(release):
                self.assertEqual(archive.suites(release, entries), suites)
        self.assertEqual(archive.system_release(entries), "trixie")
        # Without a -security or -updates suite on the system, a release has none.
        self.assertEqual(archive.suites("trixie", entries[:1]), [(main, "trixie")])
        # A keyring given inline, not as a file: the archive's own.
        self.assertEqual(archive.hosts([archive.Entry(main, "trixie", "-----BEGIN PGP")])[2], archive.KEYRING)
        with self.assertRaisesRegex(archive.ArchiveError, "^no Debian archive in "):
            archive.hosts([archive.Entry(security, "trixie-security", "")])

    def test_bad_names_refused_in_one_line(self):
        for release in ("Trixie", "trixie;ls", "", "../x", "a b"):
            with self.subTest(release=release), self.assertRaisesRegex(archive.cli.UsageError, "not a Debian release"):
                archive.apt(release, tempfile.gettempdir())


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def md5(data):
    return hashlib.md5(data).hexdigest()


class SourcePackage(unittest.TestCase):
    """A 3.0 (quilt) source package made here, its stanza as the Sources
    index has it, and dpkg-source on the .dsc assembled from that stanza."""

    def make(self, tmp):
        """The package's files in tmp/pool: {name: bytes}, and its stanza."""
        src = os.path.join(tmp, "src")
        os.makedirs(os.path.join(src, "hello-1.0"))
        with open(os.path.join(src, "hello-1.0", "greeting"), "w") as f:
            f.write("hello\n")
        pool = os.path.join(tmp, "pool")
        os.makedirs(pool)
        subprocess.run(["tar", "-C", src, "-cJf", os.path.join(pool, "hello_1.0.orig.tar.xz"), "hello-1.0"], check=True)
        debian = os.path.join(src, "debian")
        os.makedirs(os.path.join(debian, "patches"))
        os.makedirs(os.path.join(debian, "source"))
        with open(os.path.join(debian, "source", "format"), "w") as f:
            f.write("3.0 (quilt)\n")
        with open(os.path.join(debian, "patches", "series"), "w") as f:
            f.write("greet.patch\n")
        with open(os.path.join(debian, "patches", "greet.patch"), "w") as f:
            f.write("--- a/greeting\n+++ b/greeting\n@@ -1 +1 @@\n-hello\n+hello, patched\n")
        subprocess.run(["tar", "-C", src, "-cJf", os.path.join(pool, "hello_1.0-1.debian.tar.xz"), "debian"],
                       check=True)
        files = {}
        for name in sorted(os.listdir(pool)):
            with open(os.path.join(pool, name), "rb") as f:
                files[name] = f.read()
        dsc = b"Format: 3.0 (quilt)\nSource: hello\nVersion: 1.0-1\n"  # as served, where it is
        files["hello_1.0-1.dsc"] = dsc
        listed = sorted(files.items())
        stanza = ("Package: hello\nBinary: hello\nVersion: 1.0-1\nMaintainer: A <a@example.org>\n"
                  "Build-Depends: debhelper-compat (= 13),\n make\nArchitecture: all\nFormat: 3.0 (quilt)\nFiles:\n" +
                  "".join(f" {md5(d)} {len(d)} {n}\n" for n, d in listed) + "Checksums-Sha256:\n" +
                  "".join(f" {sha256(d)} {len(d)} {n}\n" for n, d in listed) + "Directory: pool/main/h/hello\n")
        return files, stanza

    def record(self, stanza):
        fields = archive.fields(stanza)
        return archive.Source("hello", fields["Version"], fields["Format"], archive._files(fields, "hello"), stanza)

    def test_an_assembled_dsc_unpacks_with_its_patches(self):
        with tempfile.TemporaryDirectory() as tmp:
            files, stanza = self.make(tmp)
            record = self.record(stanza)
            self.assertEqual([f.name for f in record.files],
                             ["hello_1.0-1.debian.tar.xz", "hello_1.0-1.dsc", "hello_1.0.orig.tar.xz"])
            self.assertEqual(record.dsc.name, "hello_1.0-1.dsc")
            download = os.path.join(tmp, "download")
            os.makedirs(download)
            for name, data in files.items():
                if not name.endswith(".dsc"):  # not served
                    with open(os.path.join(download, name), "wb") as f:
                        f.write(data)
            archive.checked(download, record, skip={record.dsc.name})
            dsc = os.path.join(download, "hello_1.0-1.dsc")
            with open(dsc, "w") as f:
                f.write(archive.assembled_dsc(record))
            tree = os.path.join(tmp, "hello")
            done = subprocess.run(["dpkg-source", "--no-check", "-x", dsc, tree], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            self.assertEqual(done.returncode, 0, done.stdout)
            with open(os.path.join(tree, "greeting")) as f:
                self.assertEqual(f.read(), "hello, patched\n")
            self.assertIn("Build-Depends: debhelper-compat (= 13),\n make\n", archive.assembled_dsc(record))

    def test_a_file_not_the_one_listed_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            files, stanza = self.make(tmp)
            record = self.record(stanza)
            orig = "hello_1.0.orig.tar.xz"
            good = files[orig]
            cases = [("a byte changed", good[:-1] + bytes([good[-1] ^ 1]), "is not the file the archive's index"),
                     ("cut short", good[:-1], "is not the file the archive's index"),
                     ("missing", None, "was not downloaded")]
            for what, data, said in cases:
                with self.subTest(what), tempfile.TemporaryDirectory() as download:
                    for name, d in files.items():
                        if name == orig:
                            d = data
                        if d is not None:
                            with open(os.path.join(download, name), "wb") as f:
                                f.write(d)
                    with self.assertRaisesRegex(archive.ArchiveError, f"^hello 1.0-1: {orig} {said}"):
                        archive.checked(download, record)

    def test_a_stanza_without_checksums_is_refused(self):
        with self.assertRaisesRegex(archive.ArchiveError, "^hello: the Sources index lists no .dsc"):
            archive._files(archive.fields("Package: hello\nVersion: 1\nFiles:\n 00 1 hello_1.dsc\n"), "hello")
        with self.assertRaisesRegex(archive.ArchiveError, "^hello: a file line in the Sources index that is not"):
            archive._files(archive.fields(f"Checksums-Sha256:\n {'0' * 64} 1 ../hello_1.dsc\n"), "hello")


class Versions(unittest.TestCase):
    def test_dpkgs_order(self):
        for lower, higher in [("2022.11-6", "2022.11-6+deb12u2"), ("2025.02-8+deb13u1", "2026.08+ds-2"),
                              ("1.0~rc1-1", "1.0-1"), ("2.0-1", "1:0.1-1")]:
            with self.subTest(lower=lower, higher=higher):
                self.assertEqual(archive.compare_versions(lower, higher), -1)
                self.assertEqual(archive.compare_versions(higher, lower), 1)
        self.assertEqual(archive.compare_versions("1.0-1", "1.0-1"), 0)


class Making(unittest.TestCase):
    def test_whole_or_absent(self):
        with tempfile.TemporaryDirectory() as cache:
            final = os.path.join(cache, "thing")
            with self.assertRaises(RuntimeError):
                with archive.making(final) as part:
                    with open(os.path.join(part, "half"), "w") as f:
                        f.write("half")
                    raise RuntimeError("cut short")
            self.assertEqual(sorted(os.listdir(cache)), ["thing.lock"])
            with archive.making(final) as part:
                with open(os.path.join(part, "whole"), "w") as f:
                    f.write("whole")
            self.assertEqual(sorted(os.listdir(final)), ["kavu-kit-made", "whole"])
            with archive.making(final) as part:
                self.assertIsNone(part)  # made: nothing to do


if __name__ == "__main__":
    unittest.main()
