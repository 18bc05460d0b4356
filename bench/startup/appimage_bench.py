"""The AppImage's own start overhead, in the same alternating runs:

1. the runtime alone: exec to exit of an AppImage whose AppRun exits at once
   (our runtime sweeps, mounts the image with FUSE and execs AppRun) against
   the same AppRun run from the image unpacked to disk; the difference is
   the runtime's own cost (goal: under 10 ms);
2. the application: exec to the first paint of the same local page under a
   private Xvfb with openbox, for the AppImage of the e2e program (the rig's
   configuration, built with packaging/appimage/build-appimage.sh), the same
   AppDir extracted, and the plain binary of the build tree. Past the
   runtime's cost this adds what reading the program and its libraries
   through the FUSE mount costs.

Prints medians; exits 0 whatever they are.

  /usr/bin/python3 bench/startup/appimage_bench.py [runs] [runtime runs]
  (QUILLMET_BUILD_DIR, QUILLMET_E2E_APP as for startup_bench.py)
"""

import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup_bench  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..")
RUNTIME = os.path.join(startup_bench.BUILD, "appimage-runtime")


def user_scene(work):
    """As a desktop user mounts: nobody, through fusermount3, in a private
    mount namespace whose /dev/fuse is a node of our own open to everyone.
    The command prefix that runs a program there, and the helper holding the
    namespace; (None, None) where this cannot be set up."""
    if os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("unshare", "nsenter", "setpriv", "fusermount3")):
        return None, None
    node = os.path.join(work, "fuse")
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(10, 229))
    os.chmod(node, 0o666)
    helper = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               f"mount --bind '{node}' /dev/fuse && echo ready && exec sleep infinity"],
                              stdout=subprocess.PIPE)
    if helper.stdout.readline().strip() != b"ready":
        helper.kill()
        helper.wait()
        return None, None
    return ["nsenter", "-t", str(helper.pid), "-m", "--", "setpriv", "--reuid=65534", "--regid=65534",
            "--clear-groups", "--"], helper


def runtime_alone(runs):
    """Medians (s) of exec to exit, as root and (where it can be set up) as a
    user through fusermount3: the AppImage, its AppRun unpacked, and the
    AppImage without FUSE (it unpacks and runs the copy); and what was left
    in the runtime directories."""
    work = tempfile.mkdtemp(prefix="quillmet-appimage-runtime-bench-")
    os.chmod(work, 0o755)
    helper = None
    try:
        appdir = os.path.join(work, "AppDir")
        os.makedirs(appdir)
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        squashfs = os.path.join(work, "image.squashfs")
        mksquashfs = shutil.which("mksquashfs") or "/usr/sbin/mksquashfs"
        subprocess.run([mksquashfs, appdir, squashfs, "-all-root", "-noappend", "-comp", "zstd", "-quiet",
                        "-no-progress"], check=True, capture_output=True)
        image = os.path.join(work, "Bench.AppImage")
        with open(image, "wb") as out, open(RUNTIME, "rb") as runtime, open(squashfs, "rb") as data:
            out.write(runtime.read() + data.read())
        os.chmod(image, 0o755)
        prefix, helper = user_scene(work)
        cases = {}
        run_dirs = []
        for who, wrapper in (("root", []), ("user", prefix)):
            if wrapper is None:
                continue
            run_dir = os.path.join(work, "run-" + who)
            os.makedirs(run_dir, mode=0o700)
            if who == "user":
                os.chown(run_dir, 65534, 65534)
            run_dirs.append(run_dir)
            env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": run_dir, "TMPDIR": run_dir}
            cases[f"{who}: AppImage (FUSE mount)"] = (wrapper + [image], env)
            cases[f"{who}: its AppRun unpacked"] = (wrapper + [os.path.join(appdir, "AppRun")], env)
            cases[f"{who}: AppImage, unpacked copy"] = (wrapper + [image], dict(env, APPIMAGE_EXTRACT_AND_RUN="1"))
        times = {name: [] for name in cases}
        for run in range(runs + 3):
            for name, (command, environment) in cases.items():
                start = time.perf_counter()
                subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
                if run >= 3:  # the first runs warm the caches
                    times[name].append(time.perf_counter() - start)
        # The servers unmount after their AppRun has gone: wait for them.
        deadline = time.monotonic() + 30
        while any(os.listdir(d) for d in run_dirs) and time.monotonic() < deadline:
            time.sleep(0.05)
        return {name: statistics.median(v) for name, v in times.items()}, [n for d in run_dirs for n in os.listdir(d)]
    finally:
        if helper:
            helper.kill()
            helper.wait()
            helper.stdout.close()
        shutil.rmtree(work, True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    runtime_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    alone, left = runtime_alone(runtime_runs)
    print(f"{'the runtime alone':34} {'exec→exit ms':>13}   (median of {runtime_runs} runs alternating, "
          f"{os.cpu_count()} cores)")
    for name, seconds in alone.items():
        print(f"{name:34} {seconds * 1000:13.2f}")
    for who in ("root", "user"):
        if f"{who}: AppImage (FUSE mount)" in alone:
            own = alone[f"{who}: AppImage (FUSE mount)"] - alone[f"{who}: its AppRun unpacked"]
            print(f"the runtime's own cost, {who}: {own * 1000:.2f} ms (goal: under 10 ms)")
    print(f"left behind: {left or 'nothing'}")
    print()
    rig = startup_bench.BenchRig("quillmet-appimage-bench-")
    image = os.path.join(rig.tmp, "Quillmet-bench-x86_64.AppImage")
    subprocess.run([os.path.join(SOURCE, "packaging", "appimage", "build-appimage.sh"), startup_bench.APP, RUNTIME,
                    image], check=True, capture_output=True)
    extracted = os.path.join(rig.tmp, "extracted")
    os.makedirs(extracted)
    subprocess.run([image, "--appimage-extract"], cwd=extracted, check=True, capture_output=True)
    app_run = os.path.join(extracted, "squashfs-root", "AppRun")
    probe = f"127.0.0.1:{rig.server.port}"

    def env():
        home = tempfile.mkdtemp(dir=rig.tmp)
        environment = rig.display.env()
        environment.update(HOME=home, DBUS_SESSION_BUS_ADDRESS=rig.bus.address, NO_AT_BRIDGE="1", TMPDIR=rig.tmp,
                           QUILLMET_E2E_SETTINGS=startup_bench.write_settings(home, rig.url, probe, rig.ca))
        return environment

    cases = {"AppImage (FUSE mount)": [image], "extracted AppDir": [app_run],
             "e2e program from the build tree": [startup_bench.APP]}
    results = {name: [] for name in cases}
    for name, command in cases.items():
        startup_bench.measure(rig.display, command, env(), startup_bench.COLOUR, settle=0.5)
    for _ in range(runs):
        for name, command in cases.items():
            seconds, _memory = startup_bench.measure(rig.display, command, env(), startup_bench.COLOUR, settle=0.5)
            if seconds is not None:
                results[name].append(seconds)
    medians = {name: statistics.median(v) if v else float("nan") for name, v in results.items()}
    print(f"{'start':34} {'exec→paint s':>13} {'ok':>6}   (median of {runs} runs alternating, "
          f"{os.cpu_count()} cores; image {os.path.getsize(image) / 1e6:.1f} MB)")
    for name in cases:
        print(f"{name:34} {medians[name]:13.3f} {len(results[name]):>3}/{runs}")
    overhead = medians["AppImage (FUSE mount)"] - medians["extracted AppDir"]
    plain = medians["AppImage (FUSE mount)"] - medians["e2e program from the build tree"]
    print(f"AppImage against the extracted AppDir: {overhead * 1000:+.0f} ms, against the plain binary: "
          f"{plain * 1000:+.0f} ms (the runtime's own part is above)")
    # The whole tree is killed after each run, the mount's server with it.
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1]
            if point.startswith(rig.tmp):
                subprocess.run(["umount", "-l", point], capture_output=True)
    rig.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # a benchmark reports; it does not fail the run
        print(f"AppImage benchmark stopped: {error}")
    sys.exit(0)
