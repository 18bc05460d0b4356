#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/load_failure.h"
#include "shell/app.h"

namespace quillmet::page {

inline constexpr const char* kRecoveryScheme = "recovery";
inline constexpr const char* kCrashedUrl = "recovery://localhost/crashed";
// Asked for by the pages' button: the window goes back to where it was.
inline constexpr const char* kRetryPath = "/retry";

// The page that says the web application stopped, with a button to reload it.
std::string crashed_page();
// The page that names what kind of failure keeps the web application away.
std::string failure_page(FailureKind kind);
std::string failure_url(FailureKind kind);

// What a recovery URL names: the crash page, a failure page, or the retry.
struct RecoveryRoute {
    enum class Kind { crashed, failure, retry, unknown } kind = Kind::unknown;
    FailureKind failure = FailureKind::unreachable;
};
RecoveryRoute recovery_route(std::string_view uri);

shell::SchemeResponse html_response(std::string body);

}  // namespace quillmet::page
