"""The AppDir that packaging/build-appdir.sh lays out: its files, the marker,
the libraries it bundles and those it leaves to the host, and a start through
AppRun."""

import filecmp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support

SCRIPT = os.path.join(support.SOURCE_DIR, "packaging", "build-appdir.sh")


def resolved_libraries(path):
    """soname -> resolved path (or None when not found), as the loader sees it."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    libraries = {}
    for line in out.splitlines():
        match = re.match(r"\s*(\S+) => (not found|(\S+))", line)
        if match:
            libraries[match.group(1)] = match.group(3)
    return libraries


class AppDir(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_tool("patchelf", "patchelf")
        cls.tmp = tempfile.mkdtemp(prefix="packaging-appdir-")
        cls.appdir = os.path.join(cls.tmp, "Quillmet.AppDir")
        result = subprocess.run([SCRIPT, support.BINARY, cls.appdir], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        cls.exe = os.path.join(cls.appdir, "usr/bin/quillmet")
        cls.lib = os.path.join(cls.appdir, "usr/lib")
        webkit = resolved_libraries(support.BINARY)["libwebkit2gtk-4.1.so.0"]
        cls.platform = set(resolved_libraries(webkit)) | {"libwebkit2gtk-4.1.so.0"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_layout(self):
        self.assertTrue(os.access(os.path.join(self.appdir, "AppRun"), os.X_OK))
        self.assertTrue(os.access(self.exe, os.X_OK))
        self.assertTrue(filecmp.cmp(os.path.join(self.appdir, "quillmet.desktop"),
                                    os.path.join(support.SOURCE_DIR, "packaging", "quillmet.desktop"), shallow=False))
        self.assertEqual(os.readlink(os.path.join(self.appdir, ".DirIcon")), "quillmet.png")
        self.assertTrue(filecmp.cmp(os.path.join(self.appdir, "quillmet.png"),
                                    os.path.join(support.SOURCE_DIR, "packaging", "icons", "128x128@2x.png"),
                                    shallow=False))
        # The entry's Icon names the picture at the AppDir's top.
        self.assertEqual(support.desktop_entry(os.path.join(self.appdir, "quillmet.desktop"))["Icon"], "quillmet")
        for size in ["32x32", "64x64", "128x128", "256x256"]:
            with self.subTest(size=size):
                self.assertTrue(os.path.isfile(
                    os.path.join(self.appdir, f"usr/share/icons/hicolor/{size}/apps/quillmet.png")))

    def test_metainfo_and_the_record_of_bundled_libraries(self):
        support.require_tool("appstreamcli", "appstream")
        metainfo = os.path.join(self.appdir, "usr/share/metainfo/com.quillmet.desktopapp.metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"^project\(quillmet VERSION ([0-9.]+) ", f.read(), re.M).group(1)
        with open(metainfo) as f:
            self.assertIn(f'<release version="{version}" date="', f.read())
        # Each bundled library, with the package and version it came from.
        with open(os.path.join(self.appdir, "usr/share/doc/quillmet/bundled-libraries")) as f:
            recorded = {line.split()[0]: line.split()[1:] for line in f}
        bundled = {name for name in os.listdir(self.lib) if os.path.isfile(os.path.join(self.lib, name))}
        self.assertEqual(set(recorded), bundled)
        for name in ("libcurl.so.4", "libssl.so.3"):
            with self.subTest(name):
                package, version = recorded[name]
                installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                                           text=True).stdout
                self.assertEqual(version, installed)

    def test_marker_is_app_and_build_tree_keeps_unk(self):
        self.assertEqual(support.bundle_marker(self.exe), b"APP")
        self.assertEqual(support.bundle_marker(support.BINARY), b"UNK")

    def test_own_libraries_come_from_the_appdir(self):
        libraries = resolved_libraries(self.exe)
        self.assertNotIn(None, libraries.values(), libraries)
        for soname in ["libsodium.so.23", "libarchive.so.13"]:
            with self.subTest(soname=soname):
                self.assertEqual(os.path.dirname(os.path.realpath(libraries[soname])), os.path.realpath(self.lib))
        # libcurl is loaded by the updater at its first transfer: the binary's
        # run path, which dlopen searches too, leads to the bundled copy.
        self.assertNotIn("libcurl.so.4", libraries)
        self.assertTrue(os.path.isfile(os.path.join(self.lib, "libcurl.so.4")))
        dynamic = subprocess.run(["readelf", "-d", self.exe], capture_output=True, text=True, check=True).stdout
        self.assertIn("Library runpath: [$ORIGIN/../lib]", dynamic)
        # Bundled libraries find their bundled neighbours, not the host's.
        curl = resolved_libraries(os.path.join(self.lib, "libcurl.so.4"))
        for soname in ["libssh2.so.1", "libssl.so.3"]:
            with self.subTest(soname=soname):
                self.assertEqual(os.path.dirname(os.path.realpath(curl[soname])), os.path.realpath(self.lib))

    def test_web_process_library_sits_where_the_binary_looks(self):
        # ../lib/quillmet from usr/bin (src/startup/web_process/web_process_libraries.h); it
        # runs inside WebKit's processes, so it needs the C library only.
        helper = os.path.join(self.lib, "quillmet", "libquillmet-web-process.so")
        self.assertTrue(os.path.isfile(helper))
        self.assertTrue(filecmp.cmp(helper, os.path.join(os.path.dirname(support.BINARY), "lib", "quillmet",
                                                         "libquillmet-web-process.so"), shallow=False))
        self.assertEqual(set(resolved_libraries(helper)), {"libc.so.6"})

    def test_platform_libraries_stay_with_the_host(self):
        bundled = {name for name in os.listdir(self.lib) if os.path.isfile(os.path.join(self.lib, name))}
        self.assertTrue(bundled)
        self.assertEqual(bundled & self.platform, set())
        # Loaded by the host's TLS module for GIO at run time: a bundled copy would be bound to it.
        for soname in ["libgnutls.so.30", "libc.so.6", "libstdc++.so.6", "libglib-2.0.so.0"]:
            with self.subTest(soname=soname):
                self.assertNotIn(soname, bundled)
        webkit = resolved_libraries(self.exe)["libwebkit2gtk-4.1.so.0"]
        self.assertFalse(os.path.realpath(webkit).startswith(os.path.realpath(self.appdir)))

    def test_starts_through_a_link_to_apprun(self):
        # Desktops run AppRun through links; it must find the AppDir from its real path.
        link_dir = os.path.join(self.tmp, "bin")
        os.makedirs(link_dir, exist_ok=True)
        link = os.path.join(link_dir, "quillmet-app")
        if not os.path.lexists(link):
            os.symlink(os.path.join(self.appdir, "AppRun"), link)
        entry = support.desktop_entry(os.path.join(self.appdir, "quillmet.desktop"))
        self.assertEqual(support.window_class_of([link]), ("quillmet", entry["StartupWMClass"]))

    def test_refuses_a_directory_that_is_not_empty(self):
        target = os.path.join(self.tmp, "occupied")
        os.makedirs(target)
        with open(os.path.join(target, "keep"), "w") as handle:
            handle.write("mine")
        result = subprocess.run([SCRIPT, support.BINARY, target], capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("is not empty", result.stderr)
        self.assertEqual(os.listdir(target), ["keep"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
