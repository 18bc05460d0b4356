// A program on the webview shell whose startup hook fails after storing a
// marker, to show how the shell stops an application whose set-up failed.
//   failing_hook_app URL
#include <cstdio>
#include <memory>

#include "shell/core/app.h"

struct Marker {
    bool after_failure = false;
};

int main(int argc, char** argv) {
    shell::Builder builder(std::vector<std::string>(argv, argv + argc));
    auto marker = std::make_shared<Marker>();
    builder.manage(marker);
    builder.startup_hook([](shell::App&) -> shell::Result<void> { return shell::fail("the menu could not be built"); });
    shell::AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    context.identifier = "org.example.failinghook";
    context.web_origin = argc > 1 ? argv[1] : "about:blank";
    context.windows.push_back(shell::WindowConfig{});
    auto status = builder.run(std::move(context));
    // Only reached if the shell did not stop the process.
    std::puts("the shell went on after a failed startup hook");
    return status ? *status : 3;
}
