// Prints the library search order this process works out for WebKit's tree
// from the libraries it really loaded (the program's own code, as it runs
// after the start), for tests that check its bindings on other libraries.
#include <webkit2/webkit2.h>

#include <cstdio>

#include "startup/process_environment.h"
#include "startup/search_order.h"

int main() {
    // Linked for its tree: WebKit must be loaded here as in the program.
    if (webkit_get_major_version() == 0) return 2;
    auto order = startup::work_out_search_order(startup::kWebKitLibrary);
    if (!order) return 1;
    std::puts(order->c_str());
    return 0;
}
