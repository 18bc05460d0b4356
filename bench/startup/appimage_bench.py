"""The AppImage's own start overhead: exec of the AppImage (our runtime
mounts the image with FUSE, then AppRun starts the program from the mount)
against exec of the same AppDir extracted to disk, to the first paint of the
same local page, alternating under a private Xvfb with openbox. Builds the
AppImage of the e2e program (the rig's configuration) with
packaging/appimage/build-appimage.sh. Prints medians; exits 0 whatever they are.

  /usr/bin/python3 bench/startup/appimage_bench.py [runs]   (QUILLMET_BUILD_DIR,
  QUILLMET_E2E_APP as for startup_bench.py)
"""

import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup_bench  # noqa: E402

SOURCE = os.path.join(HERE, "..", "..")
RUNTIME = os.path.join(startup_bench.BUILD, "appimage-runtime")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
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
    print(f"the AppImage's own overhead: {overhead * 1000:.0f} ms (goal: at most 30 ms)")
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
