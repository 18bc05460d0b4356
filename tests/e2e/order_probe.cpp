// Prints the library search order this process works out for WebKit's tree
// from the libraries it really loaded (the program's own code, as it runs
// after the start), for tests that check its bindings on other libraries.
// With --cost it prints instead what working it out took: CPU seconds of the
// thread and wall seconds (bench/peers reports them as the first run's cost).
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "startup/process_environment.h"
#include "startup/search_order.h"

namespace {

double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    // Linked for its tree: WebKit must be loaded here as in the program.
    if (webkit_get_major_version() == 0) return 2;
    const bool cost = argc > 1 && std::string_view(argv[1]) == "--cost";
    double cpu = seconds(CLOCK_THREAD_CPUTIME_ID), wall = seconds(CLOCK_MONOTONIC);
    auto order = startup::work_out_search_order(startup::kWebKitLibrary);
    if (!order) return 1;
    if (cost)
        std::printf("%.4f %.4f\n", seconds(CLOCK_THREAD_CPUTIME_ID) - cpu, seconds(CLOCK_MONOTONIC) - wall);
    else
        std::puts(order->c_str());
    return 0;
}
