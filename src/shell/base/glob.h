#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"

namespace shell {

// A shell-style pattern: `*` (any run of characters, `/` included), `?` (one
// character), `[...]` classes with ranges, `!`/`^` negation and `[:name:]`
// classes, and `\` to take the next character literally. It matches bytes as
// fnmatch(3) without FNM_PATHNAME does in the C locale. Patterns that fnmatch
// would quietly read as literal text or in ways of its own (an unclosed `[`, a
// trailing `\`, an unknown `[:name:]`, a range that ends in `[:`, `[.` or `[=`)
// are refused instead, so a typo cannot turn into a rule.
class Glob {
public:
    static Result<Glob> parse(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

    friend bool operator==(const Glob& a, const Glob& b) { return a.pattern_ == b.pattern_; }

private:
    enum class Kind { literal, any_one, any_run, set };
    struct Token {
        Kind kind;
        char literal = 0;
        std::bitset<256> set = {};  // for `set`, after negation
    };

    std::string pattern_;
    std::vector<Token> tokens_;
};

}  // namespace shell
