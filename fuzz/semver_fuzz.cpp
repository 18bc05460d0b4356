// SemVer: what parses must print back as the same text, and the order must be
// consistent with equality.
#include "fuzz_input.h"
#include "update/core/semver.h"

using quillmet::update::SemVer;

// Takes two version texts from the input, checks that the first survives printing and reparsing,
// and, when both parse, compares them in both directions.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::fields(fuzz::text(data, size), '\n', 2);
    auto a = SemVer::parse(parts[0]);
    auto b = SemVer::parse(parts[1]);
    if (a) {
        if (a->to_string() != parts[0]) fuzz::broken("to_string differs from the parsed text", parts[0]);
        auto again = SemVer::parse(a->to_string());
        if (!again || !(*again == *a)) fuzz::broken("printed version does not parse back", parts[0]);
    }
    if (a && b) {
        auto ab = *a <=> *b;
        auto ba = *b <=> *a;
        // With 1.0.0 and 2.0.0, ab is less, so ba must be greater; equality must likewise hold
        // both ways.
        if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
            fuzz::broken("order is not antisymmetric", fuzz::text(data, size));
        // Different texts that both parse must never compare equal.
        if ((ab == 0) != (parts[0] == parts[1]))
            fuzz::broken("equal versions with different texts", fuzz::text(data, size));
    }
    return 0;
}
