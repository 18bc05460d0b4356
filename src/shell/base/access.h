#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/base/glob.h"
#include "shell/base/url.h"

namespace shell {

enum class ExecutionContext { local, remote };

// One entry of the access table: which callers, in which windows or
// webviews, may run a command, and the command scope that travels with it.
struct Grant {
    ExecutionContext context = ExecutionContext::local;
    std::vector<Glob> remote_urls;  // only for remote grants, matched against the page address
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::uint64_t> scope_id;

    friend bool operator==(const Grant&, const Grant&) = default;
};

// Allow and deny lists of scope values; their meaning belongs to the component.
struct ScopeLists {
    nlohmann::json allow = nlohmann::json::array();
    nlohmann::json deny = nlohmann::json::array();

    friend bool operator==(const ScopeLists&, const ScopeLists&) = default;
};

struct AccessTable {
    std::map<std::string, std::vector<Grant>> allowed;  // full command name → grants
    std::map<std::string, std::vector<Grant>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;  // component name → scope
    bool app_commands_declared = false;               // the program lists its own commands too
};

// What tells the shell's own pages from the rest.
struct CallerOrigins {
    std::string asset_scheme;  // the shell's own asset address
    std::string asset_host;
    std::optional<Url> web_origin;
    std::vector<std::string> custom_schemes;  // registered URI schemes
};

bool is_local_caller(const Url& page, const CallerOrigins& origins);

// The bridge serves channel data to the page itself through this command; it
// is exempt from the table.
inline constexpr std::string_view channel_fetch_command = "__channel_fetch__";

struct CommandName {
    bool is_component = false;  // "plugin:" + component + "|" + command
    std::string component;
    std::string command;  // the bare name for program commands
};
CommandName split_command_name(std::string_view full_name);

std::string not_allowed_text(std::string_view full_name);
// `name` is the command alone for a component command, the full name otherwise.
std::string not_found_text(std::string_view name);

// Written by the bridge on standard error when it drops a call; names no key.
// Once per document: any frame can post to the bridge, as often as it likes.
inline constexpr std::string_view invoke_key_mismatch_line =
    "page bridge: the invoke key of a call did not match; the call was dropped";
// Written when a document that had such calls goes, counting those after the first.
std::string invoke_key_mismatch_summary(std::uint64_t more);

struct BridgeCall {
    std::string_view command;  // full name as sent
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view key;  // the invoke key the call carries
};

namespace decision {
struct ToComponent {
    std::string component;
    std::string command;
    std::vector<Grant> grants;
    ScopeLists global_scope;
};
// Program commands, and the channel fetch command, which the bridge answers
// before it asks the program's handler.
struct ToProgram {
    std::string command;
};
struct Rejected {
    std::string message;
};
// No answer at all: the call's key is not its document's.
struct Dropped {};
}  // namespace decision

using Decision = std::variant<decision::ToComponent, decision::ToProgram, decision::Rejected, decision::Dropped>;

// `document_key` is the key of the document the call names, nothing when no
// open document holds the call's key: such a call is dropped, as is one whose
// key differs.
Decision decide_call(const AccessTable& table, const CallerOrigins& origins,
                     std::optional<std::string_view> document_key, const BridgeCall& call, const Url& page);
// `page` is the address of the frame that made the call, in the document it
// runs: never the target of a load still in progress. A page address that
// does not parse is a remote caller with that text.
Decision decide_call(const AccessTable& table, const CallerOrigins& origins,
                     std::optional<std::string_view> document_key, const BridgeCall& call, std::string_view page_url);

}  // namespace shell
