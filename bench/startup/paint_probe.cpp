// Starts a program and reports how long it took until a screen pixel shows a
// given colour: the same screen-reading method for every program measured.
//
//   paint_probe X Y RRGGBB TIMEOUT_S -- program args...
//
// Prints "<seconds> <pid>" and leaves the program running; prints
// "timeout <pid>" when the colour never appeared.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: paint_probe X Y RRGGBB TIMEOUT_S -- program args...\n");
        return 2;
    }
    int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    unsigned long want = std::strtoul(argv[3], nullptr, 16);
    double timeout = std::atof(argv[4]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    Window root = DefaultRootWindow(display);

    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // The program must not hold our output open: the caller reads it to its end.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, argv[6], &actions, nullptr, argv + 6, environ) != 0) return 2;
    posix_spawn_file_actions_destroy(&actions);
    for (;;) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        unsigned long pixel = image ? (XGetPixel(image, 0, 0) & 0xffffff) : 0;
        if (image) XDestroyImage(image);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (pixel == want) {
            std::printf("%.4f %d\n", elapsed, pid);
            return 0;
        }
        if (elapsed > timeout) {
            std::printf("timeout %d\n", pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
