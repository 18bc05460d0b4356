/*
 * Sorts a failed page load into a FailureKind and works out how long to wait before trying again.
 * The kind travels as a slug, translated both ways through one table. The two waits are
 * independent: retry_interval() grows with the number of failures, while retry_after_wait()
 * follows the server's header.
 */
#include "page/load_failure.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quillmet::page {
namespace {

// Both lookups scan this table, so a new kind needs a row here and a larger array size; without a
// row failure_slug() answers "unreachable".
constexpr std::array<std::pair<FailureKind, std::string_view>, 6> kSlugs{{
    {FailureKind::no_connection, "no-connection"},
    {FailureKind::no_answer, "no-answer"},
    {FailureKind::unreachable, "unreachable"},
    {FailureKind::certificate, "certificate"},
    {FailureKind::certificate_date, "certificate-date"},
    {FailureKind::server_error, "server-error"},
}};

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kLongestRetry{60};
constexpr std::chrono::seconds kShortestServerWait{1};
constexpr std::chrono::seconds kLongestServerWait{600};

}  // namespace

FailureKind classify_failure(const shell::LoadFailure& failure, bool network_available) {
    // The certificate flags come first and override whatever domain and code the failure carries.
    if (failure.certificate)
        return failure.certificate_dated ? FailureKind::certificate_date : FailureKind::certificate;
    const std::string_view domain = failure.domain;
    if (domain == g_quark_to_string(G_TLS_ERROR)) {
        return failure.code == G_TLS_ERROR_BAD_CERTIFICATE ? FailureKind::certificate : FailureKind::unreachable;
    }
    if (domain == g_quark_to_string(G_IO_ERROR)) {
        switch (failure.code) {
            case G_IO_ERROR_TIMED_OUT:
                return FailureKind::no_answer;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE:
                return FailureKind::no_connection;
            default:
                // Other I/O errors do not settle the matter by their code and are decided by
                // network_available below.
                break;
        }
    }
    if (domain == g_quark_to_string(G_RESOLVER_ERROR))
        return network_available ? FailureKind::unreachable : FailureKind::no_connection;
    return network_available ? FailureKind::unreachable : FailureKind::no_connection;
}

std::string_view failure_slug(FailureKind kind) {
    for (auto [k, slug] : kSlugs)
        if (k == kind) return slug;
    return "unreachable";
}

std::optional<FailureKind> failure_from_slug(std::string_view slug) {
    for (auto [kind, s] : kSlugs)
        if (s == slug) return kind;
    return std::nullopt;
}

std::chrono::seconds retry_interval(unsigned failed_attempts) {
    auto interval = kFirstRetry;
    // No failures give 2 s, three give 16 s, and five reach 64 s, cut to 60 s. Stopping at the
    // limit keeps a large count from overflowing.
    for (unsigned i = 0; i < failed_attempts && interval < kLongestRetry; ++i) interval *= 2;
    return std::min(interval, kLongestRetry);
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view header, std::int64_t now_unix_seconds) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    // all_of is true for an empty range, so without this check a blank header would count as 0
    // seconds and become a 1 s wait.
    if (header.empty()) return std::nullopt;
    std::int64_t wait = 0;
    if (std::ranges::all_of(header, [](char c) { return c >= '0' && c <= '9'; })) {
        // More digits than any wait we keep: the longest.
        if (header.size() > 9) return kLongestServerWait;
        // At most nine digits get here, so the sum cannot overflow.
        for (char c : header) wait = wait * 10 + (c - '0');
    } else {
        std::string text(header);
        GDateTime* when = soup_date_time_new_from_http_string(text.c_str());
        if (!when) return std::nullopt;
        wait = g_date_time_to_unix(when) - now_unix_seconds;
        g_date_time_unref(when);
    }
    // A date already past gives a negative wait, which is raised to 1 s just as "0" is.
    return std::clamp(std::chrono::seconds(wait), kShortestServerWait, kLongestServerWait);
}

}  // namespace quillmet::page
