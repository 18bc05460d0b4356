#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace shell {

// The per-page table of native values a page refers to by number ("rid").
// It is emptied when the page's document goes away, so a number kept by a page
// script past that point finds nothing rather than a freed value.
class ResourceTable {
public:
    using Rid = std::uint32_t;

    template <typename T>
    Rid add(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        Rid rid = next_++;
        values_.emplace(rid, std::any(std::move(value)));
        return rid;
    }

    // The value under `rid` if it exists and has type T.
    template <typename T>
    std::shared_ptr<T> get(Rid rid) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(rid);
        if (it == values_.end()) return nullptr;
        auto* typed = std::any_cast<std::shared_ptr<T>>(&it->second);
        return typed ? *typed : nullptr;
    }

    // Removes and drops the value; false when there was none.
    bool close(Rid rid) {
        std::any dropped;
        std::lock_guard lock(mutex_);
        auto it = values_.find(rid);
        if (it == values_.end()) return false;
        dropped = std::move(it->second);
        values_.erase(it);
        return true;
    }

    void clear() {
        std::unordered_map<Rid, std::any> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(values_);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<Rid, std::any> values_;
    Rid next_ = 1;
};

}  // namespace shell
