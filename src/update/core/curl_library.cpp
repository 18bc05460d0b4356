/*
 * Loads libcurl on the first call, resolves its functions into a static table and initialises it.
 * The once_flag makes concurrent first callers wait for that one attempt. Its outcome stays in two
 * statics, the table and a failure text that is empty on success, so a failed load is not tried
 * again.
 */
#include "update/core/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillmet::update {

shell::Result<const CurlLibrary*> curl_library() {
    static std::once_flag once;
    static CurlLibrary library{};
    static std::string failure;
    std::call_once(once, [] {
        // Local: nothing else in the process binds to its symbols.
        void* handle = dlopen(QUILLMET_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            failure = std::string("failed to load ") + QUILLMET_CURL_SONAME + ": " + (why ? why : "unknown error");
            return;
        }
        bool complete = true;
        // Casts each address to the slot's own type. A missing symbol does not stop the search,
        // but only the first one is named in the error.
        auto find = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
            if (!slot) {
                complete = false;
                if (failure.empty()) failure = std::string(QUILLMET_CURL_SONAME) + " has no " + name;
            }
        };
        find(library.global_init, "curl_global_init");
        find(library.easy_init, "curl_easy_init");
        find(library.easy_setopt, "curl_easy_setopt");
        find(library.easy_perform, "curl_easy_perform");
        find(library.easy_getinfo, "curl_easy_getinfo");
        find(library.easy_cleanup, "curl_easy_cleanup");
        find(library.easy_strerror, "curl_easy_strerror");
        find(library.slist_append, "curl_slist_append");
        find(library.slist_free_all, "curl_slist_free_all");
        if (!complete) return;  // the handle stays: unloading TLS libraries is not safe
        // Runs only with a complete table, so easy_strerror can be called if this fails.
        CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK)
            failure = std::string("failed to initialise the HTTP client: ") + library.easy_strerror(code);
    });
    if (!failure.empty()) return shell::fail(failure);
    return &library;
}

}  // namespace quillmet::update
