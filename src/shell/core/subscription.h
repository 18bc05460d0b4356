#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace shell {

// A listener registration: destroying it (or calling reset) removes the
// listener. Move-only; an empty one removes nothing.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(std::uint64_t id, std::function<void()> remove) : id_(id), remove_(std::move(remove)) {}
    Subscription(Subscription&& other) noexcept
        : id_(std::exchange(other.id_, 0)), remove_(std::exchange(other.remove_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // The number the registry gave the listener; 0 for an empty one.
    std::uint64_t id() const { return id_; }
    explicit operator bool() const { return static_cast<bool>(remove_); }
    void reset() {
        id_ = 0;
        if (auto remove = std::exchange(remove_, nullptr)) remove();
    }

private:
    std::uint64_t id_ = 0;
    std::function<void()> remove_;
};

}  // namespace shell
