// Prints the median wall time of a second launch's hand-over against a
// running first instance, beside the floor of starting `true` and a bare
// `gdbus call` of the same method, and the ratios between them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/core/bus_names.h"
#include "desktop/core/single_instance.h"
#include "support.h"

using namespace quillmet::desktop;
using namespace quillmet::desktop::testing;

namespace {

constexpr const char* kIdentifier = "com.quillmet.desktopapp";
constexpr int kRuns = 40;

// The clock starts before the child is created and stops after it has exited, so each sample holds
// process start, work and exit. A run that exits non-zero is reported on stderr, and its time
// still counts.
double median_ms(const std::vector<std::string>& argv) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        Child child(ChildOptions{argv, {}, "", "", ""});
        if (child.wait_blocking() != 0) std::fprintf(stderr, "run of %s failed\n", argv[0].c_str());
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    // With 40 sorted samples this is index 20, the upper of the two middle values, not their mean.
    return times[times.size() / 2];
}

}  // namespace

int main() {
    PrivateBus bus;
    // The callback holds a reference to this counter, so it is declared before `first` and
    // destroyed after it.
    std::atomic<int> handovers = 0;
    auto first = SingleInstance::start(kIdentifier,
                                       [&](std::vector<std::string>, std::string, LaunchActivation) { ++handovers; });
    if (first.kind != StartOutcome::Kind::first_instance) {
        std::fprintf(stderr, "could not become the first instance\n");
        return 1;
    }
    double floor = median_ms({"true"});
    // The last two arguments are GVariant text, an array of one string and then a plain string,
    // which is why they carry their own quotes.
    double gdbus = median_ms({"gdbus", "call", "--session", "--dest", bus_name(kIdentifier), "--object-path",
                              object_path(kIdentifier), "--method", "org.SingleInstance.DBus.ExecuteCallback",
                              "['quillmet']", "'/'"});
    double handover = median_ms({QM_HANDOVER_CLIENT, kIdentifier, "quillmet://open"});
    std::printf("runs per figure:          %d\n", kRuns);
    std::printf("true:                     %8.2f ms (median)\n", floor);
    std::printf("gdbus call:               %8.2f ms (median)\n", gdbus);
    std::printf("hand-over client:         %8.2f ms (median)\n", handover);
    std::printf("hand-over / true:         %8.2f\n", handover / floor);
    std::printf("hand-over / gdbus call:   %8.2f\n", handover / gdbus);
    // The gdbus call and the client each hand over once per run and `true` never does, so a full
    // count is 2 * 40 = 80.
    std::printf("handovers received:       %d of %d\n", handovers.load(), 2 * kRuns);
    return 0;
}
