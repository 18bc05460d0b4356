#pragma once

#include <unistd.h>
#include <cerrno>

#include <utility>

namespace shell {

// Move-only owner of one file descriptor, closed when the owner goes.
// close() is for callers that must see the close's own result (write-back
// errors on some file systems); it returns 0 or an errno value.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
    }
    // EINTR after close() still means the descriptor is gone (Linux), so it
    // is not an error here.
    int close() {
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }

private:
    int fd_ = -1;
};

}  // namespace shell
