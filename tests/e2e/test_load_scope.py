"""Where symbols bind in the application's processes, computed from the
libraries on this machine in the processes' real search orders (the preload
the application sets included):

- the GL driver's libraries, opened in their own scope (src/startup/web_process/own_scope.h)
  in the UI process and in WebKit's web process: every symbol they refer to
  must bind to the definition the global search order would have given it;
- the search order the build gives WebKit's library tree
  (cmake/LoadOrder.cmake), and the one the program works out on a machine
  whose libraries are not the build's (src/startup/search_order.h), each
  preloaded in the web process: every symbol must bind where it binds in
  WebKit's own order;

both except where C++ lets any copy serve (the same inline or template
entity defined weak in more than one library) and glibc's libc/libm aliases."""

import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import elf_facts

LIBRARIES = [p for p in os.environ.get("QUILLMET_GL_DRIVER_LIBRARIES", "").split(":") if p]
FRONT = [s for s in os.environ.get("QUILLMET_FRONT_SONAMES", "").split(":") if s]
APP = os.environ.get("QUILLMET_BINARY", "")
BUILD = os.environ.get("QUILLMET_BUILD_DIR", "")
HELPER = os.path.join(BUILD, "lib", "quillmet", "libquillmet-web-process.so")
PROBE = os.environ.get("QUILLMET_ORDER_PROBE", "")


def load_order(program, preload=None, library_path=None):
    """The objects `program` loads, resolved, in the loader's search order."""
    return [os.path.realpath(path) for _, path in sonames(program, preload, library_path)]


@functools.lru_cache(maxsize=None)
def interpreter(program):
    """The loader `program` names; a library names none and takes this machine's own."""
    out = subprocess.run(["readelf", "-l", program], capture_output=True, text=True, check=True).stdout
    found = re.search(r"Requesting program interpreter: ([^\]]+)\]", out)
    return found.group(1) if found else interpreter(os.path.realpath(sys.executable))


def traced(out):
    """(soname, path) of each library in the loader's trace `out`, in order."""
    found = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts and parts[parts.index("=>") + 1].startswith("/"):
            found.append((parts[0], parts[parts.index("=>") + 1]))
        elif parts and parts[0].startswith("/"):
            found.append((os.path.basename(parts[0]), parts[0]))
    return found


def sonames(program, preload=None, library_path=None):
    """(soname, path as the loader found it) of what `program` loads, in order."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("LD_LIBRARY_PATH", None)
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    if preload:
        env["LD_PRELOAD"] = ":".join(preload)
    # The program's own loader traces it, as ldd would: ldd first asks each
    # loader it knows whether it takes the program, and with a preload set the
    # 32-bit one (where installed) now and then says yes and then fails.
    env["LD_TRACE_LOADED_OBJECTS"] = "1"
    out = subprocess.run([interpreter(program), program], capture_output=True, text=True, env=env,
                         check=True).stdout
    return traced(out)


@functools.lru_cache(maxsize=None)
def definitions(path):
    """name -> nm kind letter, for the dynamic symbols `path` defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            found.setdefault(parts[2].split("@")[0], parts[1])
    return found


def references(path):
    """The names `path`'s dynamic relocations bind, its own symbols included."""
    out = subprocess.run(["readelf", "-rW", path], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[2].startswith("R_X86_64_") and parts[2] != "R_X86_64_RELATIVE":
            names.add(parts[4].split("@")[0])
    return names


def first_definer(order, name):
    return next((path for path in order if name in definitions(path)), None)


def differences(global_order, library):
    """(object, symbol, normal definer, own-scope definer) for every binding that changes."""
    own = [os.path.realpath(library)] + load_order(library)
    changed = []
    for path in own:
        if path in global_order:
            continue  # already loaded: bound before, as before
        for name in references(path):
            normal = first_definer(global_order, name) or first_definer(own, name)
            deep = first_definer(own, name) or first_definer(global_order, name)
            if normal != deep:
                changed.append((path, name, normal, deep))
    return changed


def interchangeable(name, normal, deep):
    weak = {"W", "V", "u"}
    if name.startswith("_Z") and (definitions(normal).get(name) in weak or definitions(deep).get(name) in weak):
        return True
    return {os.path.basename(normal).split(".so")[0], os.path.basename(deep).split(".so")[0]} == {"libc", "libm"}


def web_process():
    webkit = next(p for p in load_order(APP) if os.path.basename(p).startswith("libwebkit2gtk-4.1.so"))
    return os.path.join(os.path.dirname(webkit), "webkit2gtk-4.1", "WebKitWebProcess")


@unittest.skipUnless(LIBRARIES, "this machine's build found no software GL driver to open early")
class OwnScope(unittest.TestCase):
    def check(self, global_order):
        self.assertTrue(global_order)
        for library in LIBRARIES:
            changed = differences(global_order, library)
            # The check itself sees what it is for: LLVM carries weak copies of
            # C++ library templates that earlier libraries also define.
            self.assertTrue(changed, "no binding differs at all: the comparison is not seeing the scopes")
            for path, name, normal, deep in changed:
                with self.subTest(object=os.path.basename(path), symbol=name):
                    self.assertTrue(interchangeable(name, normal, deep), (normal, deep))

    def test_in_the_application(self):
        order = load_order(APP)
        if any(os.path.basename(p).startswith(("libasan", "libtsan")) for p in order):
            self.skipTest("sanitizer runtimes refuse a scope of its own; such builds leave the driver to Mesa")
        self.check(order)

    def test_in_the_web_process_with_the_preload_the_application_sets(self):
        front = {os.path.basename(p).split(".so")[0]: p for p in load_order(APP)}
        preload = [front[s.split(".so")[0]] for s in FRONT if s.split(".so")[0] in front] + [HELPER]
        self.assertTrue(os.path.isfile(HELPER))
        self.check(load_order(web_process(), preload))


def first_definers(order):
    """symbol -> the first library in `order` that defines it."""
    found = {}
    for path in order:
        for name in definitions(path):
            found.setdefault(name, path)
    return found


def moved_bindings(default_order, new_order, programs=()):
    """(object, symbol, default definer, new definer) for every reference of the
    libraries both orders load, and of `programs`, that binds elsewhere in
    `new_order`."""
    before, after = first_definers(default_order), first_definers(new_order)
    changed = []
    for path in (set(default_order) & set(new_order)) | set(programs):
        for name in references(path):
            if name in before and before[name] != after.get(name):
                changed.append((path, name, before[name], after.get(name)))
    return changed


class OrderCheck:
    """Every binding in `new_order` against `self.default`, the web process's
    own order with nothing preloaded."""

    def check(self, new_order, programs=()):
        # The comparison sees something to compare: the order did change, and
        # symbols that more than one of these libraries define are referenced.
        self.assertNotEqual(new_order[:20], self.default[:20])
        first = first_definers(self.default)
        duplicated = {name for path in self.default for name in definitions(path) if first[name] != path}
        self.assertTrue(any(duplicated & references(path) for path in self.default))
        for path, name, before, after in moved_bindings(self.default, new_order, programs):
            with self.subTest(object=os.path.basename(path), symbol=name):
                self.assertIsNotNone(after)
                self.assertTrue(interchangeable(name, before, after), (before, after))


@unittest.skipUnless(len(FRONT) > 2, "this build orders no library tree")
class SearchOrder(OrderCheck, unittest.TestCase):
    """The build's order."""

    @classmethod
    def setUpClass(cls):
        cls.default = load_order(web_process())

    @unittest.skipUnless(os.environ.get("QUILLMET_LINKED_IN_ORDER") == "1",
                         "sanitizer builds put their runtimes first and link as usual")
    def test_in_the_application(self):
        loaded = sonames(APP)
        self.assertEqual([soname for soname, _ in loaded[:len(FRONT)]], FRONT,
                         "the application is not linked in the build's order")
        # The program's own references too: it is linked in the new order.
        self.check(load_order(APP), programs=[APP])

    def test_in_the_web_process_with_the_preload_the_application_sets(self):
        paths = dict(sonames(APP))
        preload = [paths[soname] for soname in FRONT if soname in paths]
        self.assertEqual(len(preload), len(FRONT))
        loaded = sonames(web_process(), preload + [HELPER])
        self.assertEqual([soname for soname, _ in loaded[:len(FRONT) + 1]],
                         FRONT + [os.path.basename(HELPER)])
        self.check(load_order(web_process(), preload + [HELPER]))


# A small library of WebKit's tree that every build of it loads.
OTHER_BUILD_OF = "libbrotlicommon.so.1"


class MachineOrder(OrderCheck, unittest.TestCase):
    """The order the program works out on a machine whose libraries are not
    the build's (one library of another build first on the library path),
    preloaded as the program preloads it there."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="qm30-other-build-")
        original = next(p for p in (f"/usr/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}",
                                    f"/lib/x86_64-linux-gnu/{OTHER_BUILD_OF}") if os.path.exists(p))
        cls.copy, cls.build_id = elf_facts.copy_as_other_build(original, cls.directory)
        cls.default = load_order(web_process(), library_path=cls.directory)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, True)

    def test_in_the_web_process_with_the_preload_the_application_sets(self):
        env = dict(os.environ, LD_LIBRARY_PATH=self.directory)
        env.pop("LD_PRELOAD", None)
        out = subprocess.run([PROBE], capture_output=True, text=True, env=env, check=True).stdout.strip()
        order = [tuple(entry.split("=", 1)) for entry in out.split(":")]
        self.assertGreater(len(order), 100)
        # Worked out for the libraries loaded: the copy, by its own build id.
        self.assertIn((OTHER_BUILD_OF, self.build_id), order)
        if FRONT:
            self.assertNotIn(OTHER_BUILD_OF + "=" + self.build_id, os.environ.get("QUILLMET_FRONT_ORDER", ""))
        paths = dict(sonames(PROBE, library_path=self.directory))
        self.assertEqual(paths[OTHER_BUILD_OF], self.copy)
        preload = [paths[soname] for soname, _ in order] + [HELPER]
        loaded = sonames(web_process(), preload, self.directory)
        self.assertEqual([soname for soname, _ in loaded[:len(order) + 1]],
                         [soname for soname, _ in order] + [os.path.basename(HELPER)])
        self.check(load_order(web_process(), preload, self.directory))


DEBIAN_13 = "/var/cache/quillmet-tests/trixie"


def in_debian_13(*command, env=None, mount=None):
    """Runs `command` in the Debian 13 root, with `mount` (a directory of this
    machine) seen at /mnt there, in a mount namespace of its own."""
    inner = ["chroot", DEBIAN_13, "/usr/bin/env", "-i", *[f"{k}={v}" for k, v in (env or {}).items()], *command]
    if mount:
        inner = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1/mnt" && shift && exec "$@"', mount, DEBIAN_13,
                 *inner]
    return subprocess.run(inner, capture_output=True, text=True, check=True).stdout


@unittest.skipUnless(os.path.exists(os.path.join(DEBIAN_13, ".quillmet-ready")) and os.geteuid() == 0,
                     "needs the Debian 13 root (tests/packaging/debian_root.sh) and root to enter it")
class MachineOrderInDebian13(OrderCheck, unittest.TestCase):
    """The order the program works out in a Debian 13 root, on its own
    libraries (other versions, other builds, other sonames), checked there."""

    WEB_PROCESS = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"

    @classmethod
    def loaded(cls, preload=()):
        """(soname, path in the root) of what the root's web process loads, in order."""
        env = {"LD_TRACE_LOADED_OBJECTS": "1"}
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
        out = in_debian_13("/lib64/ld-linux-x86-64.so.2", cls.WEB_PROCESS, env=env)
        return traced(out)

    @staticmethod
    def here(entries):
        return [os.path.realpath(DEBIAN_13 + path) for _, path in entries]

    @classmethod
    def setUpClass(cls):
        cls.default = cls.here(cls.loaded())

    def test_in_the_web_process_with_the_order_worked_out_there(self):
        out = in_debian_13("/mnt/" + os.path.basename(PROBE), mount=os.path.dirname(PROBE)).strip()
        order = [tuple(entry.split("=", 1)) for entry in out.split(":")]
        self.assertGreater(len(order), 100)
        build = dict(tuple(e.split("=", 1)) for e in os.environ.get("QUILLMET_FRONT_ORDER", "").split(":") if "=" in e)
        # Not the build's libraries: WebKit itself is another build there.
        self.assertNotEqual(dict(order).get("libwebkit2gtk-4.1.so.0"), build.get("libwebkit2gtk-4.1.so.0"))
        paths = dict(self.loaded())
        preload = [paths[soname] for soname, _ in order]
        loaded = self.loaded(preload)
        self.assertEqual([soname for soname, _ in loaded[:len(order)]], [soname for soname, _ in order])
        self.check(self.here(loaded))


class NeededLibraries(unittest.TestCase):
    """The programs name only the libraries they use: each needed entry is a
    soname every system they run on must have."""

    def test_nothing_needed_goes_unused(self):
        for program in (APP, HELPER):
            with self.subTest(program=os.path.basename(program)):
                out = subprocess.run(["ldd", "-u", program], capture_output=True, text=True)
                unused = [line.strip() for line in out.stdout.splitlines()[1:] if line.strip()]
                self.assertEqual(unused, [])
                needed = [line for line in subprocess.run(["readelf", "-dW", program], capture_output=True,
                                                          text=True, check=True).stdout.splitlines()
                          if "(NEEDED)" in line]
                self.assertLess(len(needed), 30, needed)


if __name__ == "__main__":
    unittest.main()
