#include "page/load_failure.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillmet::page {
namespace {

constexpr std::array<std::pair<FailureKind, std::string_view>, 4> kSlugs{{
    {FailureKind::no_connection, "no-connection"},
    {FailureKind::no_answer, "no-answer"},
    {FailureKind::unreachable, "unreachable"},
    {FailureKind::certificate, "certificate"},
}};

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kLongestRetry{60};

}  // namespace

FailureKind classify_failure(const shell::LoadFailure& failure, bool network_available) {
    if (failure.certificate) return FailureKind::certificate;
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
    for (unsigned i = 0; i < failed_attempts && interval < kLongestRetry; ++i) interval *= 2;
    return std::min(interval, kLongestRetry);
}

}  // namespace quillmet::page
