#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace shell {

// Owners of GLib values that are not GObjects (those use GObjectPtr). Each is
// a unique_ptr with the value's own free function, so get(), release() and
// reset() read as usual.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* value) const {
        Free(value);
    }
};

using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using GCharPtr = std::unique_ptr<char, FreeWith<g_free>>;
using GStrvPtr = std::unique_ptr<char*, FreeWith<g_strfreev>>;
using GVariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, FreeWith<g_variant_iter_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, FreeWith<g_key_file_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, FreeWith<g_hash_table_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;
using GSourcePtr = std::unique_ptr<GSource, FreeWith<g_source_unref>>;
using GUriPtr = std::unique_ptr<GUri, FreeWith<g_uri_unref>>;
// The list itself; what its elements point to is not freed.
using GListPtr = std::unique_ptr<GList, FreeWith<g_list_free>>;
using GSListPtr = std::unique_ptr<GSList, FreeWith<g_slist_free>>;

// Lets a C function fill an owner through an out parameter:
//   GErrorPtr error;
//   g_file_get_contents(path, &contents, &length, out_ptr(error));
// The owner takes the value when the full expression ends.
template <typename Owner>
class OutPtr {
public:
    using pointer = typename Owner::pointer;
    explicit OutPtr(Owner& owner) : owner_(owner) {}
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;
    ~OutPtr() { owner_.reset(raw_); }
    operator pointer*() { return &raw_; }

private:
    Owner& owner_;
    pointer raw_ = nullptr;
};

template <typename Owner>
OutPtr<Owner> out_ptr(Owner& owner) {
    return OutPtr<Owner>(owner);
}

}  // namespace shell
