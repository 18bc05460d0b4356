"""Helpers shared by the packaging tests: marker read-back, desktop entries and
a packaged binary started under a private X server."""

import configparser
import os
import re
import shutil
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("QUILLMET_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("QUILLMET_BUILD_DIR", "")
BINARY = os.environ.get("QUILLMET_BINARY", "")
WINDOW_TITLE = "Quillmet Desktop App"


def require_tool(name, package):
    if shutil.which(name) is None:
        raise AssertionError(f"{name} is missing: install the Debian package {package}")


def bundle_marker(binary):
    """The three bytes the packaging step wrote into the binary."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.bundle_type_text", binary, out.name],
                       check=True, capture_output=True)
        with open(out.name, "rb") as handle:
            return handle.read()


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class XServer:
    """Xvfb on a display number it picks itself."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp"], pass_fds=(write_fd,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def window_class_of(command, env_extra=None, timeout=30):
    """Starts `command` under a fresh X server with no session bus and returns
    the WM_CLASS pair of its main window."""
    xserver = XServer()
    home = tempfile.mkdtemp(prefix="packaging-home-")
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    env.update({"DISPLAY": xserver.display, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "NO_AT_BRIDGE": "1"})
    env.update(env_extra or {})
    log = open(os.path.join(home, "app.log"), "w+")
    app = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        window = ""
        while time.monotonic() < deadline and not window:
            if app.poll() is not None:
                log.seek(0)
                raise AssertionError(f"{command[0]} exited with {app.returncode}: {log.read()}")
            found = subprocess.run(["xdotool", "search", "--name", "^" + WINDOW_TITLE + "$"],
                                   env=env, capture_output=True, text=True)
            window = found.stdout.split()[0] if found.stdout.split() else ""
            if not window:
                time.sleep(0.2)
        if not window:
            raise AssertionError(f"no window titled {WINDOW_TITLE!r} within {timeout} s")
        prop = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=env, capture_output=True, text=True,
                              check=True).stdout
        return tuple(re.findall(r'"([^"]*)"', prop))
    finally:
        try:
            os.killpg(app.pid, 15)
        except ProcessLookupError:
            pass
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, 9)
            app.wait()
        log.close()
        xserver.close()
        shutil.rmtree(home, ignore_errors=True)


def versioned_program(path, version, base="/bin/true"):
    """A copy of `base` carrying `version` in the section the application
    keeps its version in, as the build writes it."""
    with tempfile.NamedTemporaryFile() as text:
        text.write(version.encode() + b"\0")
        text.flush()
        subprocess.run(["objcopy", "--add-section", f".quillmet_version={text.name}",
                        "--set-section-flags", ".quillmet_version=alloc,readonly", base, path],
                       check=True, capture_output=True)
    os.chmod(path, 0o755)
    return path


def versioned_deb(path, version, program_version=None, name="quillmet"):
    """A Debian package of `name` at `version` whose /usr/bin/quillmet says
    `program_version` (the same by default; None in the section's place when
    given as "")."""
    root = tempfile.mkdtemp(prefix="versioned-deb-")
    try:
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr/bin"))
        program = os.path.join(root, "usr/bin/quillmet")
        if program_version == "":
            shutil.copy2("/bin/true", program)
        else:
            versioned_program(program, version if program_version is None else program_version)
        with open(os.path.join(root, "DEBIAN/control"), "w") as control:
            control.write(f"Package: {name}\nVersion: {version}\nArchitecture: amd64\n"
                          "Maintainer: Test <test@example.test>\nDescription: test package\n")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, path], check=True, capture_output=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return path
