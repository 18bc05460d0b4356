/*
 * Reads the argument list from /proc, runs the application with the linked build settings and ends
 * the process with the status it returns.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/build_settings.h"
#include "app/run.h"

namespace quillmet {

namespace {
std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The kernel ends each argument with a zero byte, so "a\0b\0" gives "a" and "b", and an
        // empty argument is kept.
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) args.push_back(all.substr(start));
    return args;
}
}  // namespace

void run() {
    int status = run_with(app::build_settings(), process_arguments());
    // _Exit neither flushes stdio nor runs destructors, so buffered output would be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace quillmet
