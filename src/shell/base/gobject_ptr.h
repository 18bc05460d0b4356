#pragma once

#include <glib-object.h>

#include <utility>

namespace shell {

// Move-only owner of one GObject reference. Adopting, taking a new reference
// and sinking a floating one are kept apart so that every call site says which
// of the three it means.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    static GObjectPtr ref(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }
    static GObjectPtr sink(T* object) {
        if (object) g_object_ref_sink(object);
        return GObjectPtr(object);
    }

    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    T* release() { return std::exchange(object_, nullptr); }
    void reset(T* object = nullptr) {
        if (auto* old = std::exchange(object_, object)) g_object_unref(old);
    }

private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// A weak reference to a GObject: it never keeps the object alive, and lock()
// gives a strong one while the object still exists. It stays where it was
// made (GLib keeps its address), so it is neither copied nor moved.
template <typename T>
class GObjectWeakPtr {
public:
    explicit GObjectWeakPtr(T* object) { g_weak_ref_init(&ref_, object); }
    GObjectWeakPtr(const GObjectWeakPtr&) = delete;
    GObjectWeakPtr& operator=(const GObjectWeakPtr&) = delete;
    ~GObjectWeakPtr() { g_weak_ref_clear(&ref_); }

    GObjectPtr<T> lock() const { return GObjectPtr<T>::adopt(static_cast<T*>(g_weak_ref_get(&ref_))); }

private:
    mutable GWeakRef ref_;
};

}  // namespace shell
