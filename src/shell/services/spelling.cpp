/*
 * Picks the user's spell-checking languages from locale names and puts off enabling them until a
 * page has loaded or a key is pressed. Views passed to follow() share one timer and one done flag,
 * so whichever event comes first in one of them enables checking once for the whole context.
 */
#include "shell/services/spelling.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace shell {
namespace {

constexpr const char* kFallbackLanguage = "en_US";
constexpr unsigned kAfterFirstLoadMs = 1000;

bool is_language_territory(std::string_view name) {
    // ll_TT or lll_TT: what dictionaries are named after.
    auto underscore = name.find('_');
    // A name without an underscore gives npos and fails here, so the arithmetic below sees only 2
    // or 3. "en_US" passes with underscore 2 and size 5; "C" and "de" do not.
    if (underscore != 2 && underscore != 3) return false;
    if (name.size() != underscore + 3) return false;
    return std::all_of(name.begin(), name.begin() + underscore,
                       [](char c) { return std::islower((unsigned char)c); }) &&
           std::all_of(name.begin() + underscore + 1, name.end(),
                       [](char c) { return std::isupper((unsigned char)c); });
}

std::vector<std::string> available(WebKitWebContext* context) {
    std::vector<std::string> out;
    if (const gchar* const* languages = webkit_web_context_get_spell_checking_languages(context))
        for (const gchar* const* language = languages; *language; ++language) out.emplace_back(*language);
    return out;
}

// The array borrows the strings' buffers and ends in the null that WebKit reads as the end of the
// list.
void set_languages(WebKitWebContext* context, const std::vector<std::string>& languages) {
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace

// For {"de_DE.UTF-8", "de_DE", "de", "C"} the first two both reduce to "de_DE", kept once, and the
// others are skipped. A null list yields the fallback.
std::vector<std::string> spelling_languages(const char* const* locale_names) {
    std::vector<std::string> out;
    for (const char* const* name = locale_names; name && *name; ++name) {
        std::string_view locale = *name;
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (!is_language_territory(locale)) continue;
        if (std::ranges::find(out, locale) == out.end()) out.emplace_back(locale);
    }
    if (out.empty()) out.emplace_back(kFallbackLanguage);
    return out;
}

void enable_spell_checking(WebKitWebContext* context) {
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    set_languages(context, spelling_languages(g_get_language_names()));
    // WebKit keeps only the languages it found a dictionary for.
    if (available(context).empty()) set_languages(context, {kFallbackLanguage});
}

// The timeout holds a raw pointer to this object, so it must not outlive it.
SpellingAfterFirstLoad::~SpellingAfterFirstLoad() {
    if (timer_) g_source_remove(timer_);
}

void SpellingAfterFirstLoad::follow(WebKitWebView* view) {
    if (done_) return;
    connections_.push_back(connect<void(WebKitLoadEvent)>(view, "load-changed", [this](WebKitLoadEvent event) {
        if (done_ || timer_ || event != WEBKIT_LOAD_FINISHED) return;
        // Past the page's first frames, which follow the load's end.
        timer_ = g_timeout_add(
            kAfterFirstLoadMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<SpellingAfterFirstLoad*>(data);
                // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first;
                // otherwise the destructor would remove an id that no longer exists.
                self->timer_ = 0;
                self->enable();
                return G_SOURCE_REMOVE;
            },
            this);
    }));
    connections_.push_back(connect<gboolean(GdkEventKey*)>(view, "key-press-event", [this](GdkEventKey*) -> gboolean {
        if (!done_) {
            if (timer_) g_source_remove(std::exchange(timer_, 0));
            enable();
        }
        // FALSE lets the key continue to the page.
        return FALSE;
    }));
}

void SpellingAfterFirstLoad::enable() {
    if (done_) return;
    done_ = true;
    enable_spell_checking(context_);
}

}  // namespace shell
