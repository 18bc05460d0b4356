// A program on the webview shell whose bridge lives under a global of its own
// (not the shell's default one). Its page listens for an event through a
// channel, emits it and reports what it got; the report is printed as one
// JSON line and the program exits.
//   bridge_global_app
#include <cstdio>
#include <string>
#include <vector>

#include "shell/components/dialog_component.h"
#include "shell/core/app.h"

namespace {

constexpr const char* kGlobal = "__FIXTURE_BRIDGE__";

constexpr const char* kPage = R"(<!doctype html><title>bridge global</title><script>
const bridge = window.__FIXTURE_BRIDGE__;
const report = (what) => bridge.core.invoke('report', what);
(async () => {
  const globals = { theirs: typeof bridge, shells: typeof window.__BRIDGE__ };
  setTimeout(() => report({ ...globals, error: 'no channel message' }), 10000);
  try {
    const heard = new Promise((resolve) => bridge.event.listen('fixture-ping', resolve));
    await bridge.event.emit('fixture-ping', { n: 7 });
    const message = await heard;
    report({ ...globals, event: message.event, payload: message.payload, dialog: typeof bridge.dialog });
  } catch (e) {
    report({ ...globals, error: String(e) });
  }
})();
</script>)";

shell::Grant everywhere() {
    shell::Grant grant;
    grant.windows.push_back(*shell::Glob::parse("*"));
    return grant;
}

}  // namespace

int main(int argc, char** argv) {
    shell::Builder builder(std::vector<std::string>(argv, argv + argc));
    builder.uri_scheme("fixture", [](const std::string&) {
        return shell::SchemeResponse{200, {{"Content-Type", "text/html"}}, kPage};
    });
    builder.component(shell::make_dialog_component());
    builder.command_handler([](const shell::Invocation& call) {
        if (call.command != "report") return false;
        std::printf("%s\n", call.args.dump().c_str());
        std::fflush(stdout);
        call.resolve();
        call.app->exit(0);
        return true;
    });
    shell::AppContext context;
    context.product_name = "Fixture";
    context.version = "0.0.1";
    context.identifier = "org.example.bridgeglobal";
    context.web_origin = "fixture://page/";
    context.bridge_global = kGlobal;
    context.global_scripts.push_back(shell::dialog_page_script(kGlobal));
    for (const char* command : {"plugin:event|listen", "plugin:event|emit"})
        context.access.allowed[command].push_back(everywhere());
    context.windows.push_back(shell::WindowConfig{});
    auto status = builder.run(std::move(context));
    if (!status) std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return status ? *status : 3;
}
