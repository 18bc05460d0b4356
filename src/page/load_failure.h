#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "shell/webview_window.h"

namespace quillmet::page {

// The kinds of failed load the window tells the user about, in plain words.
enum class FailureKind { no_connection, no_answer, unreachable, certificate };

// What went wrong, from the engine's error; `network_available` is the
// network monitor's view, which tells a missing network from a missing name.
FailureKind classify_failure(const shell::LoadFailure& failure, bool network_available);

// The path segment of the failure's page, and back.
std::string_view failure_slug(FailureKind kind);
std::optional<FailureKind> failure_from_slug(std::string_view slug);

// The wait before the retry after `failed_attempts` attempts: 2 s, doubling,
// at most 60 s.
std::chrono::seconds retry_interval(unsigned failed_attempts);

}  // namespace quillmet::page
