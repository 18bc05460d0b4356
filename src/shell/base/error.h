#pragma once

#include <expected>
#include <string>
#include <utility>

namespace shell {

// An operation's failure, carrying the exact text the user or page is shown.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace shell
