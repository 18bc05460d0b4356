/*
 * Turns the text of a shortcut into a GDK key value and a modifier mask. parse_accelerator cuts
 * the text at "+" into lower-case parts, looks up all but the last as modifiers and gives the last
 * to key_of. The first part that fails ends the parse with an error that quotes the whole text.
 */
#include "shell/menus/accelerator.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <map>
#include <vector>

#include "shell/base/ascii.h"

namespace shell {
namespace {

// Expects a lower-case, non-empty name: the table's names are lower case and `name[0]` is read
// below. 0 stands for no such key, which the caller turns into an error.
unsigned key_of(const std::string& name) {
    static const std::map<std::string, const char*> named = {
        {"enter", "Return"},        {"return", "Return"}, {"tab", "Tab"},       {"space", "space"},
        {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"escape", "Escape"},
        {"esc", "Escape"},          {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
        {"right", "Right"},         {"home", "Home"},     {"end", "End"},       {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},  {"plus", "plus"},     {"minus", "minus"},   {"printscreen", "Print"},
    };
    if (auto it = named.find(name); it != named.end()) return gdk_keyval_from_name(it->second);
    if (name.size() == 1) {
        auto c = static_cast<unsigned char>(name[0]);
        if (c > 0x20 && c < 0x7f) return gdk_unicode_to_keyval(c);
        return 0;
    }
    // A lone "f" has returned above as a letter, so a digit follows here, two at most, which keeps
    // std::stoi in range. "f12" gives 12 and so F1 + 11; "f25" falls through to 0.
    if (name[0] == 'f' && name.size() <= 3 &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + unsigned(n - 1);
    }
    return 0;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return fail("invalid accelerator `" + std::string(text) + "`: " + std::string(why));
    };
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one past the last character to push the last part. In "Ctrl++" the second "+" sits at
    // `start` and so is no separator; "Ctrl+" leaves an empty last part, refused below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // "Ctrl++" names the plus key.
        if (i == text.size() || (text[i] == '+' && i > start)) {
            parts.push_back(ascii_lower(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (parts.empty() || parts.back().empty()) return invalid("no key");
    static const std::map<std::string, unsigned> modifier_names = {
        {"ctrl", GDK_CONTROL_MASK},
        {"control", GDK_CONTROL_MASK},
        {"cmdorctrl", GDK_CONTROL_MASK},
        {"cmdorcontrol", GDK_CONTROL_MASK},
        {"commandorcontrol", GDK_CONTROL_MASK},
        {"commandorctrl", GDK_CONTROL_MASK},
        {"shift", GDK_SHIFT_MASK},
        {"alt", GDK_MOD1_MASK},
        {"option", GDK_MOD1_MASK},
        {"altgr", GDK_MOD5_MASK},
        {"cmd", GDK_SUPER_MASK},
        {"command", GDK_SUPER_MASK},
        {"super", GDK_SUPER_MASK},
        {"meta", GDK_SUPER_MASK},
    };
    Accelerator out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = modifier_names.find(parts[i]);
        if (it == modifier_names.end()) return invalid("unknown modifier `" + parts[i] + "`");
        // Aliases share a bit, so "Ctrl+Control+A" is refused too.
        if (out.modifiers & it->second) return invalid("modifier `" + parts[i] + "` given twice");
        out.modifiers |= it->second;
    }
    out.keyval = key_of(parts.back());
    if (out.keyval == 0) return invalid("unknown key `" + parts.back() + "`");
    out.keyval = gdk_keyval_to_lower(out.keyval);
    return out;
}

}  // namespace shell
