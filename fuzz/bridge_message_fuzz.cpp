// A page-bridge message as the webview hands it over: the {cmd, args, key}
// reading done on arrival, the access decision against this program's real
// access table, then the typed argument helpers on whatever args came along.
#include "app/access_table/access_table.h"
#include "fuzz_input.h"
#include "shell/base/access.h"
#include "shell/base/bridge_message.h"
#include "shell/bridge/invocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const shell::AccessTable table = [] {
        auto built = quillmet::app::build_access_table();
        if (!built) fuzz::broken("the access table does not build", built.error().message);
        return *built;
    }();
    static const std::string process_key = "fuzz-key";

    // The whole input as the bridge's world would post it: a stamp line, then
    // the page's text, which nothing in the stamp may come from.
    std::string_view whole = fuzz::text(data, size);
    if (auto stamped = shell::parse_stamped_call(whole)) {
        auto end = whole.find('\n');
        if (stamped->body != std::string_view(whole).substr(end + 1))
            fuzz::broken("a stamp that takes the page's text");
        if (stamped->stamp.top == !stamped->stamp.document.empty()) fuzz::broken("a stamp of both kinds");
    }

    auto parts = fuzz::fields(whole, '\n', 2);
    auto message = shell::parse_bridge_message(parts[1]);
    if (!message) return 0;
    if (!message->args.is_object()) fuzz::broken("bridge arguments that are not an object");
    std::string& key = message->key;
    std::string& full_name = message->command;
    nlohmann::json& args = message->args;

    shell::CallerOrigins origins{
        "quillmet",
        "localhost",
        shell::Url::parse("https://app.quillmet.test").value_or(*shell::Url::parse("https://x.test")),
        {"quillmet"}};
    shell::BridgeCall call{full_name, "main", "main", key};
    (void)shell::decide_call(table, origins, process_key, call, parts[0]);

    shell::Invocation invocation;
    invocation.full_name = full_name;
    invocation.command = shell::split_command_name(full_name).command;
    invocation.args = std::move(args);
    for (const char* name : {"path", "url", "rid", "value", "options", "onEvent", "id", "with", "scale"}) {
        (void)invocation.string_arg(name);
        (void)invocation.optional_string_arg(name);
        if (auto n = invocation.optional_uint_arg(name); n && *n && !invocation.args[name].is_number())
            fuzz::broken("u64 from a non-number");
        (void)invocation.rid_arg(name);
        (void)invocation.number_arg(name);
        (void)invocation.optional_bool_arg(name);
        (void)invocation.channel_arg(name);
    }
    return 0;
}
