/*
 * Owning pointers that release GLib errors, variants and allocated strings with the matching GLib
 * call when they go out of scope.
 */
#pragma once

#include <glib-object.h>

#include <memory>

#include "shell/gobject_ptr.h"

namespace quillmet::desktop {

// GObject references have one owner type across the program.
using shell::GObjectPtr;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops one reference, so the pointer must be given one of its own.
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace quillmet::desktop
