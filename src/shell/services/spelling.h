#pragma once

#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

// The spell-checking languages for a list of locale names in the order of
// g_get_language_names(): the language_TERRITORY ones, each once, codeset and
// modifier dropped; en_US when there are none.
std::vector<std::string> spelling_languages(const char* const* locale_names);

// Turns on WebKit's spell checking in the user's languages, falling back to
// en_US when none of them has a dictionary.
void enable_spell_checking(WebKitWebContext* context);

}  // namespace shell
