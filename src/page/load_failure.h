#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/shell.h"

namespace quillmet::page {

// The kinds of failed load the window tells the user about, in plain words.
// `certificate_date`: a certificate refused only for its dates, which a wrong
// clock on this computer explains; `server_error`: an empty 5xx answer.
enum class FailureKind { no_connection, no_answer, unreachable, certificate, certificate_date, server_error };

// What went wrong, from the engine's error; `network_available` is the
// network monitor's view, which tells a missing network from a missing name.
FailureKind classify_failure(const shell::LoadFailure& failure, bool network_available);

// The path segment of the failure's page, and back.
std::string_view failure_slug(FailureKind kind);
std::optional<FailureKind> failure_from_slug(std::string_view slug);

// The wait before the retry after `failed_attempts` attempts: 2 s, doubling,
// at most 60 s.
std::chrono::seconds retry_interval(unsigned failed_attempts);

// The wait a server's Retry-After asks for (seconds, or an HTTP date
// measured against `now`), within 1 s and 10 min; absent when the header says
// nothing usable.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view header, std::int64_t now_unix_seconds);

}  // namespace quillmet::page
