/*
 * Owns a heap buffer that is overwritten with zeros before each release. append() and clear() are
 * the two places that free memory; the destructor and move assignment go through clear().
 * password_from_output() does its work in SecretBuffers too, so its intermediate copy of the
 * password is wiped when it returns.
 */
#include "update/core/secret_buffer.h"

#include <glib.h>
#include <sodium.h>

#include <cstring>
#include <utility>

namespace quillmet::update {

SecretBuffer::~SecretBuffer() {
    clear();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // Wipes the secret held so far before its pointer is replaced.
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// `bytes` must not point into this buffer, because growing frees the old block before the new
// bytes are copied. Capacity starts at 256 and doubles: 600 bytes into an empty buffer allocate
// 1024.
void SecretBuffer::append(const void* bytes, std::size_t count) {
    if (count == 0) return;
    if (size_ + count > capacity_) {
        std::size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < size_ + count) capacity *= 2;
        auto* grown = new unsigned char[capacity];
        if (size_) std::memcpy(grown, data_, size_);
        if (data_) {
            sodium_memzero(data_, capacity_);
            delete[] data_;
        }
        data_ = grown;
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
}

void SecretBuffer::clear() {
    if (data_) {
        sodium_memzero(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

SecretBuffer password_from_output(const SecretBuffer& output) {
    static constexpr unsigned char replacement[] = {0xEF, 0xBF, 0xBD};
    SecretBuffer text;
    const char* at = reinterpret_cast<const char*>(output.data());
    const char* end = at + output.size();
    while (at < end) {
        const char* valid_end = nullptr;
        // Given a length, g_utf8_validate also stops at a NUL byte, so the code below tells NUL,
        // which is kept, from an invalid byte.
        g_utf8_validate(at, end - at, &valid_end);
        text.append(at, valid_end - at);
        at = valid_end;
        if (at >= end) break;
        if (*at == '\0')
            text.append(at, 1);
        else
            text.append(replacement, sizeof replacement);
        // Advances one byte at a time, so two invalid bytes in a row give two replacements.
        ++at;
    }
    auto is_space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // The view points into `text`, which must stay unmodified until the trimmed copy is made.
    // White space inside the password stays.
    std::string_view view = text.view();
    while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
    SecretBuffer trimmed;
    trimmed.append(view.data(), view.size());
    return trimmed;
}

}  // namespace quillmet::update
