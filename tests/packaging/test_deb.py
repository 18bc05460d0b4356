"""The Debian package as CPack builds it: contents, control data, the marker of
the packaged binary, the desktop entry, and an install and removal with dpkg
into a private root (never the machine's own)."""

import email.utils
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from xml.etree import ElementTree

import support

ICON_DIRS = ["32x32", "64x64", "128x128", "128x128@2", "256x256"]
UPDATE_ACTION = "com.quillmet.desktop.install-update"
PUBLISH = os.environ.get("QUILLMET_PUBLISH", os.path.join(support.SOURCE_DIR, "tools", "release", "publish"))


def project_version():
    with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as handle:
        return re.search(r"^project\(quillmet VERSION ([0-9.]+) ", handle.read(), re.M).group(1)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_tool("dpkg-deb", "dpkg")
        cls.tmp = tempfile.mkdtemp(prefix="packaging-deb-")
        result = subprocess.run(["cpack", "-G", "DEB", "-B", cls.tmp], cwd=support.BUILD_DIR,
                                capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, result.stdout + result.stderr
        debs = [name for name in os.listdir(cls.tmp) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.extracted = os.path.join(cls.tmp, "extracted")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.extracted], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_file_list(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        entries = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
        expected = {"./usr/bin/quillmet": "-rwxr-xr-x",
                    "./usr/lib/quillmet/libquillmet-web-process.so": "-rw-r--r--",
                    "./usr/share/applications/quillmet.desktop": "-rw-r--r--",
                    "./usr/share/metainfo/com.quillmet.desktopapp.metainfo.xml": "-rw-r--r--",
                    "./usr/share/doc/quillmet/copyright": "-rw-r--r--",
                    "./usr/share/doc/quillmet/changelog.gz": "-rw-r--r--",
                    "./usr/share/man/man1/quillmet.1.gz": "-rw-r--r--",
                    "./usr/share/lintian/overrides/quillmet": "-rw-r--r--"}
        for size in ICON_DIRS:
            expected[f"./usr/share/icons/hicolor/{size}/apps/quillmet.png"] = "-rw-r--r--"
        # The update's privileged helper and its polkit action.
        expected["./usr/libexec/quillmet/install-update"] = "-rwxr-xr-x"
        expected[f"./usr/share/polkit-1/actions/{UPDATE_ACTION}.policy"] = "-rw-r--r--"
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(entries.get(path), mode)
        files = sorted(path for path, mode in entries.items() if not mode.startswith("d"))
        self.assertEqual(files, sorted(expected))

    def test_the_update_action_names_quillmet_and_its_helper(self):
        policy = ElementTree.parse(os.path.join(self.extracted, f"usr/share/polkit-1/actions/{UPDATE_ACTION}.policy"))
        action = policy.find(f"action[@id='{UPDATE_ACTION}']")
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations, {"org.freedesktop.policykit.exec.path": "/usr/libexec/quillmet/install-update"})
        # The prompt names Quillmet, and the command line carries the version.
        self.assertIn("Quillmet", action.find("message").text)
        self.assertIn("$(command_line)", action.find("message").text)
        # Asked every time: a kept authorisation would serve any program of the user.
        self.assertEqual({d.tag: d.text for d in action.find("defaults")},
                         {"allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin"})

    def test_icons_are_the_pictures_of_their_size(self):
        sources = {"32x32": "32x32.png", "64x64": "64x64.png", "128x128": "128x128.png",
                   "128x128@2": "128x128@2x.png", "256x256": "128x128@2x.png"}
        for size, source in sources.items():
            with self.subTest(size=size):
                with open(os.path.join(support.SOURCE_DIR, "packaging", "icons", source), "rb") as handle:
                    want = handle.read()
                path = os.path.join(self.extracted, f"usr/share/icons/hicolor/{size}/apps/quillmet.png")
                with open(path, "rb") as handle:
                    self.assertEqual(handle.read(), want)

    def test_control_fields(self):
        info = subprocess.run(["dpkg-deb", "-I", self.deb], capture_output=True, text=True, check=True).stdout
        self.assertIn("postinst", info)
        self.assertIn("postrm", info)
        self.assertEqual(self.field("Package"), "quillmet")
        self.assertEqual(self.field("Version"), project_version())
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = self.field("Depends")
        for library in ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libsodium23", "libcurl4", "libarchive13"]:
            with self.subTest(library=library):
                self.assertIn(library, depends)
        # A dictionary for spell checking, any of Debian's.
        self.assertIn("hunspell-en-us | hunspell-dictionary", self.field("Recommends").split(", "))

    def test_program_carries_the_version_and_publish_holds_the_package_to_it(self):
        version = project_version()
        section = subprocess.run(["objcopy", "-O", "binary", "--only-section=.quillmet_version",
                                  os.path.join(self.extracted, "usr/bin/quillmet"), "/dev/stdout"],
                                 capture_output=True, check=True).stdout
        self.assertEqual(section.rstrip(b"\0").decode(), version)
        keys = os.path.join(self.tmp, "keys")
        os.mkdir(keys)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "k.pub"), "-s", os.path.join(keys, "k.sec")],
                       check=True, capture_output=True)
        major, minor, patch = version.split(".")
        for offered, accepted in [(version, True), (f"{major}.{minor}.{int(patch) + 1}", False)]:
            with self.subTest(offered=offered):
                site = os.path.join(self.tmp, "site-" + offered)
                os.mkdir(site)
                published = subprocess.run(
                    [PUBLISH, "--package", self.deb, "--secret-key", os.path.join(keys, "k.sec"), "--version", offered,
                     "--notes", "n", "--url", "https://releases.example.test/q.deb", "--output-dir", site],
                    input="", capture_output=True, text=True, timeout=60)
                self.assertEqual(published.returncode == 0, accepted, published.stderr)
                if not accepted:
                    self.assertIn(f"is version {version}, not {offered}", published.stderr)
                    self.assertEqual(os.listdir(site), [])

    def test_packaged_binary_is_marked_deb_and_build_tree_is_not(self):
        self.assertEqual(support.bundle_marker(os.path.join(self.extracted, "usr/bin/quillmet")), b"DEB")
        self.assertEqual(support.bundle_marker(support.BINARY), b"UNK")

    def test_desktop_entry(self):
        support.require_tool("desktop-file-validate", "desktop-file-utils")
        path = os.path.join(self.extracted, "usr/share/applications/quillmet.desktop")
        validate = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual(validate.returncode, 0, validate.stdout + validate.stderr)
        self.assertEqual(validate.stdout.strip(), "", "no warnings or hints")
        entry = support.desktop_entry(path)
        self.assertEqual(entry["Exec"], "quillmet %u")
        self.assertEqual(entry["Icon"], "quillmet")
        self.assertIn("x-scheme-handler/quillmet", entry["MimeType"].split(";"))
        self.assertTrue(entry["Categories"])
        self.assertEqual(entry["Name"], "Quillmet")

    def test_lintian_finds_no_error_and_no_warning(self):
        support.require_tool("lintian", "lintian")
        result = subprocess.run(["lintian", "--display-info", "--pedantic", "--show-overrides", self.deb],
                                capture_output=True, text=True, timeout=600)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPXO]: ", line)]
        serious = [line for line in tags if line.startswith(("E:", "W:"))]
        self.assertEqual(serious, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Every override is one that docs/packaging.md explains.
        with open(os.path.join(support.SOURCE_DIR, "docs", "packaging.md")) as f:
            docs = f.read()
        for line in tags:
            if line.startswith("O:"):
                with self.subTest(override=line):
                    self.assertIn(line.split()[2], docs)

    def test_metainfo_names_this_release_and_validates(self):
        support.require_tool("appstreamcli", "appstream")
        path = os.path.join(self.extracted, "usr/share/metainfo/com.quillmet.desktopapp.metainfo.xml")
        # --no-net: the check of each URL would need the network.
        result = subprocess.run(["appstreamcli", "validate", "--explain", "--no-net", path], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")
        component = ElementTree.parse(path).getroot()
        self.assertEqual(component.findtext("id"), "com.quillmet.desktopapp")
        launchable = component.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", "quillmet.desktop"))
        self.assertTrue(os.path.isfile(os.path.join(self.extracted, "usr/share/applications", launchable.text)))
        release = component.find("releases/release")
        self.assertEqual(release.get("version"), project_version())
        self.assertRegex(release.get("date"), r"^\d{4}-\d{2}-\d{2}$")
        self.assertIsNotNone(component.find("content_rating"))
        self.assertTrue(component.findtext("summary") and component.find("description/p") is not None)
        # The same date and version as the changelog's entry.
        with gzip.open(os.path.join(self.extracted, "usr/share/doc/quillmet/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith(f"quillmet ({project_version()}) "), changelog)
        stamp = re.search(r"^ -- .+  (.+)$", changelog, re.M).group(1)
        self.assertEqual(email.utils.parsedate_to_datetime(stamp).strftime("%Y-%m-%d"), release.get("date"))

    def test_summary_description_and_manual_page(self):
        summary = self.field("Description").splitlines()[0]
        self.assertFalse(summary.lower().startswith("quillmet"), summary)
        description = subprocess.run(["dpkg-deb", "-f", self.deb, "Description"], capture_output=True, text=True,
                                     check=True).stdout.splitlines()
        self.assertGreater(len(description), 2)
        for line in description:
            self.assertLessEqual(len(line), 80, line)
        page = os.path.join(self.extracted, "usr/share/man/man1/quillmet.1.gz")
        rendered = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                  env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"), timeout=60)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        text = re.sub(".\b", "", rendered.stdout)  # the terminal's bold and underline
        for heading in ("NAME", "SYNOPSIS", "ENVIRONMENT", "FILES", "EXIT STATUS"):
            self.assertIn("\n" + heading + "\n", text)
        for variable in ("QUILLMET_DEVTOOLS", "QUILLMET_NO_STARTUP_TUNING", "XDG_DATA_HOME"):
            self.assertIn(variable, text)

    def test_packaged_window_class_matches_the_desktop_entry(self):
        entry = support.desktop_entry(os.path.join(self.extracted, "usr/share/applications/quillmet.desktop"))
        wm_class = support.window_class_of([os.path.join(self.extracted, "usr/bin/quillmet")])
        self.assertEqual(wm_class, ("quillmet", entry["StartupWMClass"]))

    def test_install_query_and_remove_in_a_private_root(self):
        root = os.path.join(self.tmp, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for sub in ["updates", "info"]:
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        # A recording stand-in, so the maintainer scripts' call is seen and the
        # machine's own desktop database is never touched.
        stubs = os.path.join(self.tmp, "stubs")
        os.mkdir(stubs)
        calls = os.path.join(self.tmp, "calls")
        with open(os.path.join(stubs, "update-desktop-database"), "w") as handle:
            handle.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{calls}"\n')
        os.chmod(os.path.join(stubs, "update-desktop-database"), 0o755)
        env = dict(os.environ, PATH=stubs + ":" + os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-not-root"]

        def run(*args):
            return subprocess.run(dpkg + list(args), env=env, capture_output=True, text=True, timeout=120)

        def recorded():
            if not os.path.exists(calls):
                return []
            with open(calls) as handle:
                return handle.read().splitlines()

        # Its libraries are the machine's, not the private root's.
        installed = run("--force-depends", "-i", self.deb)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertTrue(os.access(os.path.join(root, "usr/bin/quillmet"), os.X_OK))
        self.assertEqual(support.bundle_marker(os.path.join(root, "usr/bin/quillmet")), b"DEB")
        owner = run("-S", "/usr/bin/quillmet")
        self.assertEqual(owner.returncode, 0, owner.stderr)
        self.assertEqual(owner.stdout.strip(), "quillmet: /usr/bin/quillmet")
        self.assertEqual(recorded(), [f"-q {root}/usr/share/applications"])

        removed = run("--purge", "quillmet")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        left = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(root, "usr")) for f in fs]
        self.assertEqual(left, [])
        self.assertNotEqual(run("-S", "/usr/bin/quillmet").returncode, 0)
        self.assertGreaterEqual(len(recorded()), 2)
        self.assertEqual(set(recorded()), {f"-q {root}/usr/share/applications"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
