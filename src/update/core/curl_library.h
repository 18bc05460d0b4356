#pragma once

#include <curl/curl.h>

#include "shell/base/error.h"

namespace quillmet::update {

// libcurl, loaded at the first transfer rather than with the program: it and
// what it brings (two TLS stacks, LDAP, SASL, SSH) are a sizeable share of the
// dynamic loader's work at start-up and some memory in every process
// (bench/startup measures both), and only update checks use them.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
};

// Loads the library and initialises it, once per process; the same answer
// every time after. The error names what could not be loaded.
shell::Result<const CurlLibrary*> curl_library();

}  // namespace quillmet::update
