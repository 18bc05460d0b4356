"""What the running application's WebKit helpers start with, judged against
the libraries the application really loaded: the build's search order where
those are the builds it was worked out on and none where one differs (a
distribution update, another machine), LLVM named for the web process
without a GPU, and nothing of it with the switch set or a preload of the
user's."""

import os
import subprocess
import unittest

import elf_facts
from harness import E2E_APP, Rig, wait_until

FRONT = [s for s in os.environ.get("QUILLMET_FRONT_SONAMES", "").split(":") if s]
FRONT_ORDER = [tuple(e.split("=", 1)) for e in os.environ.get("QUILLMET_FRONT_ORDER", "").split(":") if "=" in e]
DRIVER = os.environ.get("QUILLMET_SOFTWARE_GL_DRIVER", "")
DRIVER_LIBRARIES = os.environ.get("QUILLMET_GL_DRIVER_LIBRARIES", "")
GPU = any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
# A small library of WebKit's tree that every build of it loads.
OTHER_BUILD_OF = "libbrotlicommon.so.1"


def helper_environments(pid):
    found = {}
    for child in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split():
        try:
            with open(f"/proc/{child}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{child}/environ", "rb") as f:
                found[name] = dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
        except OSError:
            pass
    return found


def applicable(order, loaded):
    """The sonames of `order` ("soname", "build id" pairs) the program should
    preload given what it `loaded` (elf_facts.loaded_libraries): those loaded,
    in order, when WebKit and every one of them is the build named; else none."""
    named, anchor = [], False
    for soname, build_id in order:
        if soname not in loaded:
            continue
        if loaded[soname][1] != build_id:
            return []
        anchor = anchor or soname.startswith("libwebkit2gtk-4.1.so")
        named.append(soname)
    return named if anchor else []


class StartupTuning(Rig):
    def start_and_read(self, env=None, until=None, args=(), binary=None):
        """(the web process's environment, what the UI process has loaded);
        the application runs until `until` holds."""
        self.server.route("/", "<p>origin</p>")
        app = self.start(*args, env=env or {}, binary=binary).ready()
        app.wait_loaded(self.origin_url)
        web = wait_until(lambda: helper_environments(app.proc.pid).get("WebKitWebProces"), what="the web process")
        loaded = elf_facts.loaded_libraries(app.proc.pid)
        if until:
            wait_until(until, 240, what="the order worked out after the start")
        # One instance per session: the next start must not hand over to this one.
        app.stop()
        return web, loaded

    def assert_preload_follows(self, web, order, loaded):
        expected = applicable(order, loaded)
        preload = [os.path.basename(p) for p in web.get("LD_PRELOAD", "").split(":") if p]
        ordered = [name for name in preload if name in dict(order)]
        self.assertEqual(ordered, expected, preload)
        self.assertEqual(preload[:len(ordered)], ordered)
        # LLVM goes to the web process where the driver installed now needs the one recorded.
        if DRIVER_LIBRARIES and not GPU and all(elf_facts.links_library(DRIVER, library)
                                                for library in DRIVER_LIBRARIES.split(":")):
            self.assertEqual(web.get("QUILLMET_WEB_PROCESS_LIBRARIES"), DRIVER_LIBRARIES)
            self.assertEqual(preload[len(ordered):], ["libquillmet-web-process.so"])
        else:
            self.assertNotIn("QUILLMET_WEB_PROCESS_LIBRARIES", web)
            self.assertEqual(preload[len(ordered):], [])
        return expected

    @unittest.skipUnless(len(FRONT_ORDER) > 2, "this build orders no library tree")
    def test_the_web_process_gets_the_builds_order_exactly_where_the_loaded_libraries_are_its_builds(self):
        web, loaded = self.start_and_read()
        expected = self.assert_preload_follows(web, FRONT_ORDER, loaded)
        if expected:
            self.assertGreater(len(expected), 100)

    def kept_order(self):
        """The order the application keeps for the next start, as pairs; [] without one."""
        try:
            with open(os.path.join(self.home, ".cache", "com.quillmet.desktopapp", "library-order")) as f:
                line = next((line for line in f if line.startswith("order ")), "")
        except OSError:
            return []
        return [tuple(entry.split("=", 1)) for entry in line[len("order "):].strip().split(":") if "=" in entry]

    def other_build(self, key):
        directory = os.path.join(self.tmp, f"other-build-{key}")
        os.makedirs(directory)
        original = next(p for p in (f"/usr/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}",
                                    f"/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}") if os.path.exists(p))
        copy, build_id = elf_facts.copy_as_other_build(original, directory, key)
        return directory, copy, build_id

    def test_where_a_library_is_another_build_the_order_is_worked_out_after_the_start_and_used_at_the_next(self):
        directory, copy, build_id = self.other_build(0x5A)
        env = {"LD_LIBRARY_PATH": directory}
        web, loaded = self.start_and_read(env, until=self.kept_order)
        # The difference is real: the UI process loaded the copy, and neither order fits it yet.
        self.assertEqual(loaded[OTHER_BUILD_OF], (copy, build_id))
        self.assertEqual(self.assert_preload_follows(web, FRONT_ORDER, loaded), [])
        kept = self.kept_order()
        self.assertIn((OTHER_BUILD_OF, build_id), kept)
        self.assertEqual(applicable(kept, loaded), [soname for soname, _ in kept if soname in loaded])

        web, loaded = self.start_and_read(env)
        expected = self.assert_preload_follows(web, kept, loaded)
        self.assertGreater(len(expected), 100)
        self.assertIn(copy, web["LD_PRELOAD"].split(":"))

        # The distribution updates it again: the kept order is stale, never applied, and replaced.
        directory, copy, build_id = self.other_build(0x33)
        env = {"LD_LIBRARY_PATH": directory}
        web, loaded = self.start_and_read(env, until=lambda: (OTHER_BUILD_OF, build_id) in self.kept_order())
        self.assertEqual(loaded[OTHER_BUILD_OF], (copy, build_id))
        self.assertEqual(self.assert_preload_follows(web, kept, loaded), [])
        self.assertEqual(self.assert_preload_follows(web, FRONT_ORDER, loaded), [])

    def test_a_read_only_cache_directory_leaves_the_application_untuned_and_working(self):
        directory, copy, _ = self.other_build(0x5A)
        cache = os.path.join(self.home, ".cache")
        os.makedirs(cache)
        # Root writes through permission bits: a read-only mount of it, seen by the application alone.
        if os.geteuid() == 0:
            binary, args = "/usr/bin/unshare", ("-m", "--propagation", "private", "/bin/sh", "-c",
                                                f'mount --bind "{cache}" "{cache}" && '
                                                f'mount -o remount,bind,ro "{cache}" && exec "{E2E_APP}"')
        else:
            os.chmod(cache, 0o500)
            binary, args = None, ()
        for _ in range(2):
            web, loaded = self.start_and_read({"LD_LIBRARY_PATH": directory}, args=args, binary=binary)
            self.assertEqual(loaded[OTHER_BUILD_OF][0], copy)
            self.assertEqual(self.assert_preload_follows(web, FRONT_ORDER, loaded), [])
        self.assertEqual(os.listdir(cache), [])

    def test_the_switch_and_a_preload_of_the_users_leave_the_helpers_alone(self):
        user = next(p for p in ("/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1")
                    if os.path.exists(p))
        cases = [("switched off", {"QUILLMET_NO_STARTUP_TUNING": "1"}, None),
                 ("the user's preload", {"LD_PRELOAD": user}, user)]
        for what, env, preload in cases:
            with self.subTest(what):
                web, _ = self.start_and_read(env)
                self.assertEqual(web.get("LD_PRELOAD"), preload)
                self.assertNotIn("QUILLMET_WEB_PROCESS_LIBRARIES", web)
                if what == "switched off":
                    self.assertNotIn("WEBKIT_DISABLE_COMPOSITING_MODE", web)


if __name__ == "__main__":
    unittest.main()
