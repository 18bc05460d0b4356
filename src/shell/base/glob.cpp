/*
 * Compiles a shell-style pattern into a list of tokens and matches whole texts against it, byte by
 * byte. Glob::parse does all the syntax work once: it resolves escapes, folds runs of stars and
 * turns each bracket expression into a set of 256 bits, or returns an error that quotes the
 * pattern. Glob::matches then only walks the tokens, changes nothing in the object and cannot
 * fail. For example, "a**[0-9]" becomes a literal, one star and one set, and matches "a7" and
 * "abc7" but not "a7b".
 */
#include "shell/base/glob.h"

#include <array>
#include <cctype>
#include <optional>

namespace shell {
namespace {

struct NamedClass {
    std::string_view name;
    int (*test)(int);
};

constexpr std::array<NamedClass, 12> named_classes{{
    {"alnum", std::isalnum},
    {"alpha", std::isalpha},
    {"blank", std::isblank},
    {"cntrl", std::iscntrl},
    {"digit", std::isdigit},
    {"graph", std::isgraph},
    {"lower", std::islower},
    {"print", std::isprint},
    {"punct", std::ispunct},
    {"space", std::isspace},
    {"upper", std::isupper},
    {"xdigit", std::isxdigit},
}};

// The C-locale answer, whatever locale the process runs in.
bool in_named_class(const NamedClass& cls, unsigned char c) {
    // The range test means that no byte of a multi-byte UTF-8 character belongs to a named class.
    return c < 0x80 && cls.test(c) != 0;
}

}  // namespace

Result<Glob> Glob::parse(std::string_view pattern) {
    Glob glob;
    glob.pattern_ = std::string(pattern);
    const auto error = [&](std::string_view why) {
        return fail("invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
    };

    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '*') {
            // Runs of stars mean the same as one.
            if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::any_run)
                glob.tokens_.push_back({Kind::any_run});
            ++i;
        } else if (c == '?') {
            glob.tokens_.push_back({Kind::any_one});
            ++i;
        } else if (c == '\\') {
            // Checked before pattern[i + 1] is read.
            if (i + 1 == pattern.size()) return error("ends with an escape");
            glob.tokens_.push_back({Kind::literal, pattern[i + 1]});
            i += 2;
        } else if (c == '[') {
            std::size_t j = i + 1;
            bool negated = false;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
                negated = true;
                ++j;
            }
            std::bitset<256> set;
            bool closed = false;
            // A ] in first place, also after ! or ^, is a member and does not close the set:
            // "[]a]" holds ] and a, while "[]" is unclosed.
            bool first = true;
            while (j < pattern.size()) {
                char d = pattern[j];
                if (d == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                if (d == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
                    std::size_t end = pattern.find(":]", j + 2);
                    if (end == std::string_view::npos) return error("unclosed character class name");
                    std::string_view name = pattern.substr(j + 2, end - (j + 2));
                    const NamedClass* found = nullptr;
                    for (const auto& cls : named_classes)
                        if (cls.name == name) found = &cls;
                    if (!found) return error("unknown character class [:" + std::string(name) + ":]");
                    // Adds to what the set already holds, so "[[:digit:]_]" accepts the digits and
                    // the underscore.
                    for (int b = 0; b < 256; ++b)
                        if (in_named_class(*found, static_cast<unsigned char>(b))) set.set(b);
                    j = end + 2;
                    continue;
                }
                // One member, possibly escaped, possibly the start of a range.
                auto member = [&](std::size_t& k) -> std::optional<unsigned char> {
                    if (pattern[k] == '\\') {
                        if (k + 1 == pattern.size()) return std::nullopt;
                        // Steps over the backslash and the character it escapes, then returns the
                        // latter. An escaped ] is thus a member and does not close the set.
                        k += 2;
                        return static_cast<unsigned char>(pattern[k - 1]);
                    }
                    return static_cast<unsigned char>(pattern[k++]);
                };
                auto low = member(j);
                if (!low) return error("ends with an escape");
                // A hyphen right before the closing ] is no range: "[a-]" adds a here and the
                // hyphen on the next round.
                if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
                    ++j;
                    // A class as a range's end has no meaning, and fnmatch reads
                    // "[a-[::]" differently for different texts.
                    if (pattern[j] == '[' && j + 1 < pattern.size() &&
                        (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '='))
                        return error("a range cannot end in a character class");
                    auto high = member(j);
                    if (!high) return error("ends with an escape");
                    // The int counter lets a range end at byte 255 without wrapping round. A
                    // reversed range such as "[z-a]" adds nothing.
                    for (int b = *low; b <= *high; ++b) set.set(b);
                } else {
                    set.set(*low);
                }
            }
            if (!closed) return error("unclosed [");
            // Flipping waits until every member is in, so "[!ab]" excludes both letters and
            // accepts the other 254 byte values.
            if (negated) set.flip();
            glob.tokens_.push_back({Kind::set, 0, set});
            i = j;
        } else {
            glob.tokens_.push_back({Kind::literal, c});
            ++i;
        }
    }
    return glob;
}

bool Glob::matches(std::string_view text) const {
    // Greedy walk that falls back to the last star: enough because a star
    // matches any run, so only the latest one ever needs to grow.
    std::size_t t = 0, p = 0;
    // Index of the latest star passed; star_text is where the text after that star's run is
    // currently assumed to begin.
    std::optional<std::size_t> star_token;
    std::size_t star_text = 0;
    const auto token_matches = [&](const Token& token, unsigned char c) {
        switch (token.kind) {
            case Kind::literal:
                return static_cast<unsigned char>(token.literal) == c;
            case Kind::any_one:
                return true;
            case Kind::set:
                return token.set.test(c);
            case Kind::any_run:
                // The walk handles stars before it asks this function, so a star never counts as
                // matching a single byte.
                break;
        }
        return false;
    };
    while (t < text.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Kind::any_run) {
            // The star starts with an empty run: the token advances and the text does not.
            star_token = p++;
            star_text = t;
        } else if (p < tokens_.size() && token_matches(tokens_[p], static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star_token) {
            // Lets the star take one more byte and retries the tokens after it. For "*ab" on
            // "aab", the b fails at the second a, so the walk restarts with star_text 1 and then
            // matches a and b. As star_text grows each time, the loop ends.
            p = *star_token + 1;
            t = ++star_text;
        } else {
            // Without an earlier star there is nothing to stretch, so the mismatch is final.
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Kind::any_run) ++p;
    // Tokens left over once the text is used up mean no match: "a*" matches "a", but "a?" does
    // not. An empty pattern matches only empty text.
    return p == tokens_.size();
}

}  // namespace shell
