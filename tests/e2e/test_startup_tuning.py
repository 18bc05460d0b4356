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
from harness import Rig, wait_until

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
    def start_and_read(self, env=None):
        """(the web process's environment, what the UI process has loaded)."""
        self.server.route("/", "<p>origin</p>")
        app = self.start(env=env or {}).ready()
        app.wait_loaded(self.origin_url)
        web = wait_until(lambda: helper_environments(app.proc.pid).get("WebKitWebProces"), what="the web process")
        loaded = elf_facts.loaded_libraries(app.proc.pid)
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

    @unittest.skipUnless(OTHER_BUILD_OF in FRONT, f"{OTHER_BUILD_OF} is not in this build's order")
    def test_one_library_of_another_build_leaves_the_builds_order_out(self):
        directory = os.path.join(self.tmp, "other-build")
        os.makedirs(directory)
        original = next(p for p in (f"/usr/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}",
                                    f"/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}") if os.path.exists(p))
        copy, build_id = elf_facts.copy_as_other_build(original, directory)
        web, loaded = self.start_and_read({"LD_LIBRARY_PATH": directory})
        # The difference is real: the UI process loaded the copy.
        self.assertEqual(loaded[OTHER_BUILD_OF], (copy, build_id))
        self.assertEqual(self.assert_preload_follows(web, FRONT_ORDER, loaded), [])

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
