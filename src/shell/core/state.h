#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

// Managed state: one shared value per type, registered once and looked up by
// type from any thread for the life of the application.
class StateStore {
public:
    // Returns false (and keeps the first value) when the type is already managed.
    template <typename T>
    bool manage(const std::shared_ptr<T>& value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), value).second;
    }

    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace shell
