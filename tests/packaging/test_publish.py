"""The release tool: what it writes, and everything it refuses."""

import base64
import datetime
import json
import gzip
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import support

PUBLISH = os.environ.get("QUILLMET_PUBLISH") or os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "release", "publish")
URL = "https://releases.example.test/quillmet_1.0.9_amd64.deb"


def snapshot(directory):
    """Every file below `directory` with its content."""
    files = {}
    for root, _dirs, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                files[os.path.relpath(path, directory)] = handle.read()
    return files


class ReleaseFixture(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="publish-test-")
        self.dir = self._tmp.name
        self.key = os.path.join(self.dir, "release.key")
        self.pub = os.path.join(self.dir, "release.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.key],
                       check=True, capture_output=True)
        self.packages = os.path.join(self.dir, "packages")
        os.mkdir(self.packages)
        self.package = self.package_for("1.0.9")
        self.out = os.path.join(self.dir, "site")
        os.mkdir(self.out)

    def tearDown(self):
        self._tmp.cleanup()

    def package_for(self, version):
        """A real Debian package built as `version` (1.0.9 for texts that are no version)."""
        if not re.fullmatch(r"\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]+)?", version, re.ASCII):
            version = "1.0.9"
        path = os.path.join(self.packages, f"quillmet_{version}_amd64.deb")
        return path if os.path.exists(path) else support.versioned_deb(path, version)

    def publish(self, *extra, version="1.0.9", password="", **overrides):
        package = self.package if version == "1.0.9" else self.package_for(version)
        args = {"--package": package, "--secret-key": self.key, "--version": version,
                "--notes": "Faster start", "--url": URL, "--output-dir": self.out}
        args.update(overrides)
        argv = [PUBLISH]
        for flag, value in args.items():
            if value is not None:
                argv += [flag, value]
        # Standard input is what minisign reads a key's password from.
        return subprocess.run(argv + list(extra), input=password, capture_output=True, text=True, timeout=60)

    def write_previous(self, content):
        with open(os.path.join(self.out, "latest.json"), "w") as handle:
            handle.write(content if isinstance(content, str) else json.dumps(content))

    def manifest(self):
        with open(os.path.join(self.out, "latest.json")) as handle:
            return json.load(handle)


class Outputs(ReleaseFixture):
    def test_manifest_and_signature_verify_with_minisign(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        result = self.publish()
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(result.returncode, 0, result.stderr)

        manifest = self.manifest()
        self.assertEqual(set(manifest), {"version", "notes", "pub_date", "platforms"})
        self.assertEqual(manifest["version"], "1.0.9")
        self.assertEqual(manifest["notes"], "Faster start")
        self.assertEqual(list(manifest["platforms"]), ["linux-x86_64"])
        entry = manifest["platforms"]["linux-x86_64"]
        self.assertEqual(set(entry), {"url", "signature"})
        self.assertEqual(entry["url"], URL)

        published = datetime.datetime.fromisoformat(manifest["pub_date"].replace("Z", "+00:00"))
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertTrue(before <= published <= after, (before, published, after))

        signature = base64.b64decode(entry["signature"], validate=True)
        sig_path = os.path.join(self.out, "quillmet_1.0.9_amd64.deb.minisig")
        with open(sig_path, "rb") as handle:
            self.assertEqual(handle.read(), signature)
        # The second line is the signature itself: "ED" is the prehashed form.
        self.assertEqual(base64.b64decode(signature.splitlines()[1])[:2], b"ED")
        # The trusted comment carries the release's version after minisign's own words.
        comment = signature.splitlines()[2].decode()
        self.assertRegex(comment, r"^trusted comment: timestamp:\d+\tfile:quillmet_1\.0\.9_amd64\.deb\thashed"
                                  r"\tversion:1\.0\.9$")

        decoded = os.path.join(self.dir, "decoded.minisig")
        with open(decoded, "wb") as handle:
            handle.write(signature)
        verify = subprocess.run(["minisign", "-V", "-p", self.pub, "-m", self.package, "-x", decoded],
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        with open(self.package, "ab") as handle:
            handle.write(b"x")
        tampered = subprocess.run(["minisign", "-V", "-p", self.pub, "-m", self.package, "-x", decoded],
                                  capture_output=True, text=True)
        self.assertNotEqual(tampered.returncode, 0)

        # Nothing but the two outputs: no temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.out)), ["latest.json", "quillmet_1.0.9_amd64.deb.minisig"])

    def test_notes_from_file_keep_their_text(self):
        notes = os.path.join(self.dir, "notes.md")
        text = "* Zoom remembers its level\n* \"Quotes\" and ünïcode\n"
        with open(notes, "w", encoding="utf-8") as handle:
            handle.write(text)
        result = self.publish(**{"--notes": None, "--notes-file": notes})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.manifest()["notes"], text)

    def test_encrypted_key_takes_its_password_through_minisign(self):
        key = os.path.join(self.dir, "locked.key")
        pub = os.path.join(self.dir, "locked.pub")
        subprocess.run(["minisign", "-G", "-p", pub, "-s", key], input="s3cret\ns3cret\n",
                       check=True, capture_output=True, text=True)

        wrong = self.publish(password="wrong\n", **{"--secret-key": key})
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn("minisign could not sign", wrong.stderr)
        self.assertEqual(os.listdir(self.out), [])

        right = self.publish(password="s3cret\n", **{"--secret-key": key})
        self.assertEqual(right.returncode, 0, right.stderr)
        self.assertNotIn("s3cret", right.stdout + right.stderr)
        signature = base64.b64decode(self.manifest()["platforms"]["linux-x86_64"]["signature"])
        decoded = os.path.join(self.dir, "decoded.minisig")
        with open(decoded, "wb") as handle:
            handle.write(signature)
        verify = subprocess.run(["minisign", "-V", "-p", pub, "-m", self.package, "-x", decoded],
                                capture_output=True)
        self.assertEqual(verify.returncode, 0)

    def test_force_replaces_signature_and_allow_downgrade_lowers_version(self):
        self.assertEqual(self.publish(version="1.1.0").returncode, 0)
        first = snapshot(self.out)
        again = self.publish("--force", version="1.2.0")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.manifest()["version"], "1.2.0")
        self.assertNotEqual(snapshot(self.out), first)

        lower = self.publish("--force", "--allow-downgrade", version="1.0.0")
        self.assertEqual(lower.returncode, 0, lower.stderr)
        self.assertEqual(self.manifest()["version"], "1.0.0")


class Refusals(ReleaseFixture):
    """Each refusal exits non-zero, says why, and leaves the output directory as it was."""

    def assert_refused(self, result, message, before):
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(message, result.stderr)
        self.assertEqual(snapshot(self.out), before)

    def test_bad_inputs(self):
        directory = os.path.join(self.dir, "a-directory")
        os.mkdir(directory)
        bad_key = os.path.join(self.dir, "not-a-key")
        with open(bad_key, "w") as handle:
            handle.write("this is no minisign key\n")
        cases = [
            ({"--package": os.path.join(self.dir, "missing.deb")}, "missing.deb does not exist"),
            ({"--package": directory}, "is not a regular file"),
            ({"--secret-key": os.path.join(self.dir, "missing.key")}, "missing.key does not exist"),
            ({"--secret-key": directory}, "is not a regular file"),
            ({"--secret-key": bad_key}, "minisign could not sign"),
            ({"--url": "ftp://releases.example.test/q.deb"}, "is not an absolute http(s) URL"),
            ({"--url": "/releases/q.deb"}, "is not an absolute http(s) URL"),
            ({"--url": "https://"}, "is not an absolute http(s) URL"),
            ({"--output-dir": os.path.join(self.dir, "nowhere")}, "does not exist"),
            ({"--notes": None, "--notes-file": os.path.join(self.dir, "none.md")}, "none.md does not exist"),
        ]
        before = snapshot(self.out)
        for overrides, message in cases:
            with self.subTest(overrides=overrides):
                self.assert_refused(self.publish(**overrides), message, before)

    def test_versions_that_are_not_semver(self):
        before = snapshot(self.out)
        for version in ["1.0", "1", "v1.0.9", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                        "1.0.0-rc..1", " 1.0.9", "1.0.9 ", "1.0.9.1", "", "one.two.three", "1.0.0-ä", "1.0.9\n", "١.٠.٩", "1١.0.0"]:
            with self.subTest(version=version):
                self.assert_refused(self.publish(version=version), "is not a SemVer 2.0.0 version", before)

    def test_existing_signature_needs_force(self):
        self.assertEqual(self.publish(version="1.0.9").returncode, 0)
        before = snapshot(self.out)
        # Another build under the same file name.
        os.mkdir(os.path.join(self.dir, "again"))
        again = support.versioned_deb(os.path.join(self.dir, "again", "quillmet_1.0.9_amd64.deb"), "1.0.10")
        self.assert_refused(self.publish(version="1.0.10", **{"--package": again}), "already exists; use --force",
                            before)

    def test_previous_manifest_that_cannot_be_read(self):
        for content, message in [("{not json", "cannot be read"),
                                 ({"notes": "no version"}, "has no valid version"),
                                 ({"version": "latest"}, "has no valid version"),
                                 ([1, 2], "has no valid version")]:
            with self.subTest(content=content):
                self.write_previous(content)
                self.assert_refused(self.publish(version="9.0.0"), "previous manifest", snapshot(self.out))


class EmbeddedVersion(ReleaseFixture):
    """The package must have been built as the version it is published as."""

    def image(self, version, name="Quillmet.AppImage"):
        return support.versioned_program(os.path.join(self.dir, name), version)

    def appimage(self, version, bundled=None):
        """A runtime without the section, then a SquashFS holding the versioned
        program (and the list of bundled libraries, when given)."""
        appdir = os.path.join(self.dir, "AppDir")
        shutil.rmtree(appdir, True)
        os.makedirs(os.path.join(appdir, "usr/bin"))
        support.versioned_program(os.path.join(appdir, "usr/bin/quillmet"), version)
        if bundled is not None:
            os.makedirs(os.path.join(appdir, "usr/share/doc/quillmet"))
            with open(os.path.join(appdir, "usr/share/doc/quillmet/bundled-libraries"), "w") as handle:
                handle.write(bundled)
        squashfs = os.path.join(self.dir, "image.squashfs")
        subprocess.run(["mksquashfs", appdir, squashfs, "-quiet", "-noappend", "-all-root"], check=True,
                       capture_output=True)
        path = os.path.join(self.dir, "Quillmet-x86_64.AppImage")
        with open(path, "wb") as out, open("/bin/true", "rb") as runtime, open(squashfs, "rb") as image:
            out.write(runtime.read() + image.read())
        return path

    def tar_gz(self, member_name, content):
        path = os.path.join(self.dir, f"{os.path.basename(member_name)}-{len(content)}.tar.gz")
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w") as archive:
            info = tarfile.TarInfo(member_name)
            info.size = len(content)
            info.mode = 0o755
            archive.addfile(info, io.BytesIO(content))
        with open(path, "wb") as handle:
            handle.write(gzip.compress(buffer.getvalue()))
        return path

    def test_accepted_forms(self):
        with open(self.image("1.1.0", "inner"), "rb") as handle:
            inner = handle.read()
        cases = [
            ("Debian package", lambda: self.package_for("1.1.0")),
            ("plain image", lambda: self.image("1.1.0")),
            ("gzip tar of an image", lambda: self.tar_gz("dir/Quillmet.AppImage", inner)),
            ("AppImage", lambda: self.appimage("1.1.0")),
        ]
        for name, make in cases:
            with self.subTest(name):
                result = self.publish("--force", "--allow-downgrade", version="1.1.0", **{"--package": make()})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.manifest()["version"], "1.1.0")

    def test_the_notes_of_an_appimage_name_its_bundled_libraries(self):
        listing = "libcurl.so.4 libcurl4 7.88.1-10+deb12u15\nlibssl.so.3 libssl3 3.0.19-1~deb12u2\n"
        cases = [
            # (what, package, notes given, notes published)
            ("AppImage", lambda: self.appimage("1.1.0", listing), "Faster start",
             "Faster start\n\nLibraries this AppImage carries (the update client's TLS among them; the web engine "
             "and its TLS are the system's):\n- libcurl.so.4: libcurl4 7.88.1-10+deb12u15\n"
             "- libssl.so.3: libssl3 3.0.19-1~deb12u2"),
            ("AppImage, no notes", lambda: self.appimage("1.1.0", listing), "",
             "Libraries this AppImage carries (the update client's TLS among them; the web engine and its TLS are "
             "the system's):\n- libcurl.so.4: libcurl4 7.88.1-10+deb12u15\n- libssl.so.3: libssl3 3.0.19-1~deb12u2"),
            ("AppImage that records none", lambda: self.appimage("1.1.0"), "Faster start", "Faster start"),
            ("Debian package", lambda: self.package_for("1.1.0"), "Faster start", "Faster start"),
        ]
        for what, make, given, published in cases:
            with self.subTest(what):
                result = self.publish("--force", "--allow-downgrade", version="1.1.0",
                                      **{"--package": make(), "--notes": given})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.manifest()["notes"], published)

    def test_mismatched_or_missing_versions_are_refused(self):
        with open(self.image("1.0.8", "inner"), "rb") as handle:
            inner = handle.read()
        os.mkdir(os.path.join(self.dir, "mixed"))
        mixed = support.versioned_deb(os.path.join(self.dir, "mixed", "q.deb"), "1.0.9", program_version="1.0.8")
        os.mkdir(os.path.join(self.dir, "bare"))
        bare = support.versioned_deb(os.path.join(self.dir, "bare", "q.deb"), "1.0.9", program_version="")
        script = os.path.join(self.dir, "script.AppImage")
        with open(script, "w") as handle:
            handle.write("#!/bin/sh\necho 1.0.9\n")
        fake_deb = os.path.join(self.dir, "fake.deb")
        with open(fake_deb, "wb") as handle:
            handle.write(b"!<arch>\ndebian-binary" + os.urandom(512))
        cases = [
            ("Debian package of another version", self.package_for("1.0.8"), "is version 1.0.8, not 1.0.9"),
            ("control and program disagree", mixed,
             "says version 1.0.9 in its control data but its program is 1.0.8"),
            ("program without the section", bare, "carries no .quillmet_version section"),
            ("image of another version", self.image("1.0.8"), "is version 1.0.8, not 1.0.9"),
            ("gzip tar of another version", self.tar_gz("Quillmet.AppImage", inner), "is version 1.0.8, not 1.0.9"),
            ("gzip tar without an image", self.tar_gz("README", b"text"), "holds no .AppImage member"),
            ("AppImage of another version", self.appimage("1.0.8"), "is version 1.0.8, not 1.0.9"),
            ("script", script, "carries no version to check"),
            ("Debian magic, not a package", fake_deb, "is not a readable Debian package"),
        ]
        before = snapshot(self.out)
        for name, package, message in cases:
            with self.subTest(name):
                result = self.publish(version="1.0.9", **{"--package": package})
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(snapshot(self.out), before)


# SemVer 2.0.0 precedence, lowest first.
PRECEDENCE = ["0.9.9", "1.0.0-0", "1.0.0-2", "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0",
              "2.0.0"]


class VersionOrder(ReleaseFixture):
    def check(self, previous, version, accepted):
        self.write_previous({"version": previous, "platforms": {}})
        before = snapshot(self.out)
        result = self.publish("--force", version=version)
        if accepted:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.manifest()["version"], version)
        else:
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(f"is not greater than the published {previous}", result.stderr)
            self.assertEqual(snapshot(self.out), before)

    def test_precedence_table(self):
        for lower, higher in zip(PRECEDENCE, PRECEDENCE[1:]):
            with self.subTest(previous=lower, version=higher):
                self.check(lower, higher, True)
            with self.subTest(previous=higher, version=lower):
                self.check(higher, lower, False)

    def test_equal_precedence_and_hand_written_manifests(self):
        cases = [
            ("1.0.9", "1.0.9", False),
            ("1.0.9+build.1", "1.0.9+build.2", False),  # build metadata carries no precedence
            ("1.0.9", "1.0.9+build.7", False),
            ("1.0.9+build.7", "1.0.10", True),
            ("v1.0.9", "1.0.9", False),  # the updater reads a leading "v" as nothing
            ("vv1.0.9", "1.0.10", True),
            ("1.0.10", "1.0.9", False),
        ]
        for previous, version, accepted in cases:
            with self.subTest(previous=previous, version=version):
                self.check(previous, version, accepted)

    def test_name_field_counts_as_version(self):
        self.write_previous({"name": "2.0.0"})
        result = self.publish(version="1.5.0")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("not greater than the published 2.0.0", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
