/*
 * Parses, prints and orders semantic versions. SemVer::parse() cuts the text into core,
 * pre-release and build parts, then parse_number() and parse_identifiers() validate the pieces,
 * and the first failure is returned. Comparison works down from the numbers to the pre-release and
 * then the build identifiers, using the same identifier rules for both lists. An empty list means
 * that the part is absent, which parsing guarantees by refusing empty identifiers.
 */
#include "update/core/semver.h"

#include "shell/base/quoted_text.h"

#include <algorithm>

namespace quillmet::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_digit);
}

// Returns one part more than there are separators, empty ones included: "1..2" gives "1", "" and
// "2", and empty text gives one empty part. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

shell::Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty())
        return shell::fail("unexpected end of input while parsing " + std::string(what) + " version number");
    if (!all_digits(text))
        return shell::fail("unexpected character in " + std::string(what) + " version number: \"" +
                           shell::cut_quoted(text) + "\"");
    // "0" is valid, "01" is not.
    if (text.size() > 1 && text[0] == '0')
        return shell::fail("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a further 5
        // just fits and gives UINT64_MAX; for a 6 the bound drops to 1844674407370955160 and the
        // number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return shell::fail("value of " + std::string(what) + " version number exceeds u64::MAX");
        value = value * 10 + digit;
    }
    return value;
}

shell::Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    for (auto part : split(text, '.')) {
        // Also catches a bare marker: "1.2.3-" leaves empty text, which split() returns as one
        // empty part.
        if (part.empty()) return shell::fail("empty identifier segment in " + std::string(what));
        if (!std::ranges::all_of(part, is_identifier_char))
            return shell::fail("unexpected character in " + std::string(what) + ": \"" + shell::cut_quoted(part) +
                               "\"");
        // Applies to purely numeric pre-release identifiers: "01" is refused, while "0a" passes,
        // as does "01" in build metadata.
        if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part))
            return shell::fail("invalid leading zero in pre-release identifier");
        out.emplace_back(part);
    }
    return out;
}

// Digit strings of any length, compared by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    auto va = strip(a), vb = strip(b);
    // Without leading zeros the longer number is the larger, so "10" ranks above "9" and no
    // conversion can overflow. With equal lengths, text order is numeric order.
    if (va.size() != vb.size()) return va.size() <=> vb.size();
    if (auto c = va.compare(vb); c != 0) return c <=> 0;
    // Equal values written differently ("01" and "1", build metadata only).
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) return compare_numeric(a, b);
    // A numeric identifier ranks below one with letters or hyphens: "99" comes before "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing pair decides. If one list is a prefix of the other, the shorter ranks lower:
// "alpha" before "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    return a.size() <=> b.size();
}

// An empty `out` marks the first part, which works because parsed identifiers are not empty.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

}  // namespace

shell::Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty()) return shell::fail("empty string, expected a semver version");
    std::string_view core = text, pre, build;
    bool has_pre = false, has_build = false;
    // The '+' is looked for first because build metadata may contain hyphens: in "1.0.0+a-b" the
    // dash belongs to the build. A second '+' stays in the build part and is refused there as an
    // invalid character.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates: "1.0.0-a-b" has the single pre-release identifier "a-b".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3) {
        if (numbers.size() < 3)
            return shell::fail("unexpected end of input while parsing version: \"" + shell::cut_quoted(text) + "\"");
        return shell::fail("unexpected character '.' after patch version number");
    }
    SemVer version;
    auto major = parse_number(numbers[0], "major");
    if (!major) return std::unexpected(major.error());
    auto minor = parse_number(numbers[1], "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = parse_number(numbers[2], "patch");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    // The flag, not the text, decides, so a dash with nothing after it is an error and not a
    // version without a pre-release.
    if (has_pre) {
        auto ids = parse_identifiers(pre, true);
        if (!ids) return std::unexpected(ids.error());
        version.pre_release = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build, false);
        if (!ids) return std::unexpected(ids.error());
        version.build = std::move(*ids);
    }
    return version;
}

// Gives back the text that parse() accepted, since leading zeros in build identifiers are stored
// as written.
std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + join(pre_release);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

// Orders, for example, 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0 < 1.0.0+1.
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A pre-release ranks below the release it precedes.
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // When neither version has a pre-release, both lists are empty and compare equal, which leaves
    // the build metadata to decide.
    if (auto c = compare_identifiers(pre_release, other.pre_release); c != 0) return c;
    return compare_identifiers(build, other.build);
}

}  // namespace quillmet::update
