#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/load_failure.h"
#include "shell/shell.h"

namespace quillmet::page {

inline constexpr const char* kRecoveryScheme = "recovery";
inline constexpr const char* kCrashedUrl = "recovery://localhost/crashed";
// Asked for by the pages' button: the window goes back to where it was.
inline constexpr const char* kRetryPath = "/retry";

// The page that says the web application stopped, with a button to reload it.
std::string crashed_page();
// The page that names what kind of failure keeps the web application away;
// `status` is the server's, for a server error.
std::string failure_page(FailureKind kind, int status = 0);
// The failure page's address carries the address that failed, so that the
// page, shown again from history, knows what to retry.
std::string failure_url(FailureKind kind, std::string_view failed_url = {}, int status = 0);

// What a recovery URL names: the crash page, a failure page, or the retry.
struct RecoveryRoute {
    enum class Kind { crashed, failure, retry, unknown } kind = Kind::unknown;
    FailureKind failure = FailureKind::unreachable;
    std::string failed_url;
    int status = 0;
};
RecoveryRoute recovery_route(std::string_view uri);

shell::SchemeResponse html_response(std::string body);

}  // namespace quillmet::page
