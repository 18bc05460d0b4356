#pragma once

#include <string>
#include <vector>

#include "shell/base/signal.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// The spell-checking languages for a list of locale names in the order of
// g_get_language_names(): the language_TERRITORY ones, each once, codeset and
// modifier dropped; en_US when there are none.
std::vector<std::string> spelling_languages(const char* const* locale_names);

// Turns on WebKit's spell checking in the user's languages, falling back to
// en_US when none of them has a dictionary.
void enable_spell_checking(WebKitWebContext* context);

// Turning spell checking on loads the dictionaries on the main thread (tens
// of milliseconds for en_US with hunspell). Before the first page that holds
// back the start of the web process, and just after it the page's first
// frame. So it is turned on a moment after the first load has finished, or at
// the first key pressed in a followed view if that comes first: before that
// key reaches the page, so that what is typed is checked.
class SpellingAfterFirstLoad {
public:
    explicit SpellingAfterFirstLoad(WebKitWebContext* context) : context_(context) {}
    ~SpellingAfterFirstLoad();
    SpellingAfterFirstLoad(const SpellingAfterFirstLoad&) = delete;
    SpellingAfterFirstLoad& operator=(const SpellingAfterFirstLoad&) = delete;

    void follow(WebKitWebView* view);
    bool enabled() const { return done_; }

private:
    void enable();

    WebKitWebContext* context_;
    unsigned timer_ = 0;
    bool done_ = false;
    std::vector<ScopedConnection> connections_;
};

}  // namespace shell
