#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace shell {

// A value as JavaScript source: JSON with every non-ASCII character escaped,
// so that nothing a page or server sent can end the literal or run as code.
inline std::string to_script_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// A placeholder of a page script, written `__NAME__` in it, and the text put in
// its place.
struct ScriptToken {
    std::string_view name;  // without the underscores: "GUESS" stands for `__GUESS__`
    std::string_view value;
};

// A placeholder that `source` lacks is a script and its caller out of step,
// which no user can mend: the process stops with its name rather than run a
// page with a value missing. For a script filled only later (on a click, say),
// called where its caller is set up, so that the fault shows at start.
inline void require_placeholder(std::string_view script_name, std::string_view source, std::string_view name) {
    if (source.find("__" + std::string(name) + "__") != std::string_view::npos) return;
    std::fprintf(stderr, "page script %.*s has no placeholder __%.*s__\n", int(script_name.size()), script_name.data(),
                 int(name.size()), name.data());
    std::abort();
}

// `source` with every placeholder of `tokens` replaced by its value, in one
// pass: a value is never searched again, so text a page or server sent cannot
// become another placeholder. Every placeholder must be there (see above).
inline std::string fill_script(std::string_view script_name, std::string_view source,
                               std::initializer_list<ScriptToken> tokens) {
    auto placeholder = [](std::string_view name) { return "__" + std::string(name) + "__"; };
    for (const auto& token : tokens) require_placeholder(script_name, source, token.name);
    std::string out;
    out.reserve(source.size());
    std::size_t from = 0;
    for (;;) {
        // The nearest placeholder of any token.
        std::size_t at = std::string_view::npos;
        const ScriptToken* found = nullptr;
        for (const auto& token : tokens) {
            if (auto here = source.find(placeholder(token.name), from); here < at) {
                at = here;
                found = &token;
            }
        }
        if (!found) break;
        out.append(source.substr(from, at - from)).append(found->value);
        from = at + found->name.size() + 4;
    }
    out.append(source.substr(from));
    return out;
}

}  // namespace shell
