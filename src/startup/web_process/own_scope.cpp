/*
 * Walks the list entry by entry and hands each usable path to dlopen, dropping the handle, so
 * nothing here ever unloads a library again.
 */
#include "startup/web_process/own_scope.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>

namespace startup {

int open_in_own_scope(const char* paths) {
    if (!paths) return 0;
    int opened = 0;
    char path[PATH_MAX];
    for (const char* entry = paths; *entry;) {
        const char* end = std::strchr(entry, ':');
        size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        // Strictly less than the buffer size, to leave room for the NUL.
        if (length > 0 && length < sizeof path && entry[0] == '/') {
            std::memcpy(path, entry, length);
            path[length] = '\0';
            if (dlopen(path, RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND)) ++opened;
        }
        if (!end) break;
        entry = end + 1;
    }
    return opened;
}

}  // namespace startup
