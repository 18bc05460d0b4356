#pragma once

namespace startup {

// The sanitizers' runtimes refuse a library opened with its own scope first
// (they must see every allocation): those builds leave the loading to Mesa.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOwnScopeSupported = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kOwnScopeSupported = false;
#else
inline constexpr bool kOwnScopeSupported = true;
#endif
#else
inline constexpr bool kOwnScopeSupported = true;
#endif

// Opens each absolute path in `paths` (':'-separated) for this process with
// the library's own dependency tree searched before the global scope
// (RTLD_DEEPBIND), without adding it to the global scope (RTLD_LOCAL): a
// library that is later opened globally, by path or as another's dependency,
// is then found already loaded and is only added to that scope.
//
// A large library opened late through the global scope looks up every
// reference to its own symbols through every library already there; in a
// WebKit process the GL driver's LLVM takes far longer that way than in its
// own scope (LD_DEBUG=statistics counts the lookups, and bench/peers measures
// the start with and without the start-up tuning). What binds differently is
// only what C++ lets bind anywhere: copies of the same inline and template
// entities (checked by tests/e2e/test_load_scope.py).
//
// Entries that are empty, relative or too long are skipped; a library that
// cannot be opened is left to whoever needs it. Allocates nothing: it runs in
// a preloaded library's constructor. Returns how many were opened.
int open_in_own_scope(const char* paths);

}  // namespace startup
