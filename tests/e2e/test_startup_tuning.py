"""What the running application's WebKit helpers start with: the build's
search order (on this machine's libraries, the ones it was worked out on),
LLVM named for the web process without a GPU, and nothing of it with the
switch set or a preload of the user's."""

import os
import subprocess
import unittest

from harness import Rig, wait_until

FRONT = [s for s in os.environ.get("QUILLMET_FRONT_SONAMES", "").split(":") if s]
DRIVER_LIBRARIES = os.environ.get("QUILLMET_GL_DRIVER_LIBRARIES", "")
GPU = any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))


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


class StartupTuning(Rig):
    def web_process_environment(self, env=None):
        self.server.route("/", "<p>origin</p>")
        app = self.start(env=env or {}).ready()
        app.wait_loaded(self.origin_url)
        web = wait_until(lambda: helper_environments(app.proc.pid).get("WebKitWebProces"), what="the web process")
        # One instance per session: the next start must not hand over to this one.
        app.stop()
        return web

    @unittest.skipUnless(len(FRONT) > 2, "this build orders no library tree")
    def test_the_web_process_gets_the_builds_order_on_the_libraries_it_was_worked_out_on(self):
        web = self.web_process_environment()
        preload = [os.path.basename(p) for p in web.get("LD_PRELOAD", "").split(":") if p]
        ordered = [name for name in preload if name in FRONT]
        self.assertGreater(len(ordered), 100, preload)
        self.assertEqual(ordered, [name for name in FRONT if name in ordered])
        self.assertEqual(preload[:len(ordered)], ordered)
        if DRIVER_LIBRARIES and not GPU:
            self.assertEqual(web.get("QUILLMET_WEB_PROCESS_LIBRARIES"), DRIVER_LIBRARIES)

    def test_the_switch_and_a_preload_of_the_users_leave_the_helpers_alone(self):
        user = next(p for p in ("/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1")
                    if os.path.exists(p))
        cases = [("switched off", {"QUILLMET_NO_STARTUP_TUNING": "1"}, None),
                 ("the user's preload", {"LD_PRELOAD": user}, user)]
        for what, env, preload in cases:
            with self.subTest(what):
                web = self.web_process_environment(env)
                self.assertEqual(web.get("LD_PRELOAD"), preload)
                self.assertNotIn("QUILLMET_WEB_PROCESS_LIBRARIES", web)
                if what == "switched off":
                    self.assertNotIn("WEBKIT_DISABLE_COMPOSITING_MODE", web)


if __name__ == "__main__":
    unittest.main()
