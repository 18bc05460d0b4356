#pragma once

#include <cstddef>
#include <string_view>

namespace quillmet::update {

// Bytes that must not outlive their use: every buffer it ever held is wiped
// before it is freed, including the ones left behind when it grows.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;

    void append(const void* bytes, std::size_t count);
    void clear();

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The password a prompt printed: invalid UTF-8 replaced, white space around it
// removed.
SecretBuffer password_from_output(const SecretBuffer& output);

}  // namespace quillmet::update
