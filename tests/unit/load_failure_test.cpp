/*
 * Checks how a failed page load is turned into a recovery page and how the next attempt is timed.
 * An engine error and the state of the network give a failure kind; the kind, the address that
 * failed and the HTTP status are packed into a recovery address, and reading that address back
 * yields a route with the same parts. The rest covers the waits before a retry and the HTML of the
 * pages. No page is loaded, and the current time is passed in as a number.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "page/load_failure.h"
#include "page/recovery_pages.h"

namespace {

using namespace quillmet::page;

shell::LoadFailure failure(GQuark domain, int code, bool certificate = false) {
    shell::LoadFailure out;
    // The domain is kept as its registered string, not as the quark, whose number can differ from
    // one process to the next.
    out.domain = g_quark_to_string(domain);
    out.code = code;
    out.certificate = certificate;
    return out;
}

shell::LoadFailure dated(shell::LoadFailure failure) {
    // Sets the date flag alone; the certificate flag comes from the call to failure().
    failure.certificate_dated = true;
    return failure;
}

TEST(FailureKinds, EngineErrorsAreNamedInPlainWords) {
    // A TLS error alone does not mean a certificate problem: G_TLS_ERROR_BAD_CERTIFICATE gives
    // certificate, but G_TLS_ERROR_MISC counts as unreachable. A timeout is told apart from a
    // refused connection, as no_answer.
    struct Case {
        shell::LoadFailure failure;
        bool network;
        FailureKind expected;
    } cases[] = {
        {failure(G_IO_ERROR, G_IO_ERROR_TIMED_OUT), true, FailureKind::no_answer},
        {failure(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED), true, FailureKind::unreachable},
        {failure(G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE), true, FailureKind::no_connection},
        {failure(G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE), true, FailureKind::no_connection},
        {failure(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND), true, FailureKind::unreachable},
        // A name that does not resolve with no network at all is the missing network.
        {failure(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND), false, FailureKind::no_connection},
        {failure(G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE), true, FailureKind::certificate},
        {failure(G_TLS_ERROR, G_TLS_ERROR_MISC), true, FailureKind::unreachable},
        // The engine's report of a refused certificate wins over whatever error follows it.
        {failure(G_IO_ERROR, G_IO_ERROR_FAILED, true), true, FailureKind::certificate},
        {dated(failure(G_IO_ERROR, G_IO_ERROR_FAILED, true)), true, FailureKind::certificate_date},
        {failure(G_IO_ERROR, G_IO_ERROR_FAILED), false, FailureKind::no_connection},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_failure(c.failure, c.network), c.expected) << c.failure.domain << " " << c.failure.code;
    }
}

TEST(FailureKinds, SlugsNameEveryKindBothWays) {
    for (auto kind : {FailureKind::no_connection, FailureKind::no_answer, FailureKind::unreachable,
                      FailureKind::certificate, FailureKind::certificate_date, FailureKind::server_error}) {
        EXPECT_EQ(failure_from_slug(failure_slug(kind)), kind);
        auto route = recovery_route(failure_url(kind));
        EXPECT_EQ(route.kind, RecoveryRoute::Kind::failure);
        EXPECT_EQ(route.failure, kind);
        EXPECT_EQ(route.failed_url, "");
    }
    // Slugs are matched with their case, and an unknown one gives no kind instead of a default.
    EXPECT_FALSE(failure_from_slug("No-Connection"));
    EXPECT_FALSE(failure_from_slug(""));
}

// A failure page reached again from history knows what to retry, and only an
// address of the web is taken from it.
TEST(RecoveryRoutes, FailurePagesCarryTheAddressThatFailedAndTheStatus) {
    // The address has its own "&", "%20" and "#". Unescaped, "&" or "#" would cut it short inside
    // the recovery address; decoded twice, "%20" would become a space.
    const std::string failed = "https://app.example/deep/page?x=1&y=%20#top";
    auto route = recovery_route(failure_url(FailureKind::server_error, failed, 503));
    EXPECT_EQ(route.failure, FailureKind::server_error);
    EXPECT_EQ(route.failed_url, failed);
    EXPECT_EQ(route.status, 503);
    // A refused address or status does not spoil the route: it is still a failure, with an empty
    // address or 0. "5030" and "-1" are out of range, and "50x" is passed over so that the later
    // status=502 is used.
    struct Case {
        const char* uri;
        const char* failed_url;
        int status;
    } cases[] = {
        {"recovery://localhost/failed/no-connection?url=javascript%3Aalert(1)", "", 0},
        {"recovery://localhost/failed/no-connection?url=offline%3A%2F%2Flocalhost%2F", "", 0},
        {"recovery://localhost/failed/no-connection?url=http%3A%2F%2Fa.example%2F", "http://a.example/", 0},
        {"recovery://localhost/failed/server-error?status=5030", "", 0},
        {"recovery://localhost/failed/server-error?status=50x&status=502", "", 502},
        {"recovery://localhost/failed/server-error?status=-1", "", 0},
    };
    for (const auto& c : cases) {
        auto r = recovery_route(c.uri);
        EXPECT_EQ(r.kind, RecoveryRoute::Kind::failure) << c.uri;
        EXPECT_EQ(r.failed_url, c.failed_url) << c.uri;
        EXPECT_EQ(r.status, c.status) << c.uri;
    }
}

TEST(RetryAfter, SecondsOrADateWithinBounds) {
    // With a fixed clock a date gives a fixed wait: 22:13:50 less 22:13:20 is 30 seconds.
    constexpr std::int64_t now = 1'700'000'000;  // 2023-11-14T22:13:20Z
    // Waits are held between 1 and 600 seconds: "0" and a date already past give 1, "86400" gives
    // 600. Text that is neither a count nor a date, and a negative number too, gives no wait at
    // all, not the lower bound.
    struct Case {
        const char* header;
        std::optional<long> seconds;
    } cases[] = {
        {"5", 5},
        {" 120 ", 120},
        {"0", 1},
        {"99999999999999", 600},
        {"86400", 600},
        {"Tue, 14 Nov 2023 22:13:50 GMT", 30},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 1},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        auto wait = retry_after_wait(c.header, now);
        EXPECT_EQ(wait ? std::optional<long>(wait->count()) : std::nullopt, c.seconds) << c.header;
    }
}

TEST(RetryIntervals, GrowFromTwoSecondsAndStopAtSixty) {
    // Doubling gives 64 at attempt 5, which the cap turns into 60.
    const long expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (unsigned attempts = 0; attempts < std::size(expected); ++attempts)
        EXPECT_EQ(retry_interval(attempts).count(), expected[attempts]) << attempts;
    // A shift by this many places would be undefined, so a huge count has to meet the cap before
    // any doubling by shift.
    EXPECT_EQ(retry_interval(4000000000u).count(), 60);
}

TEST(RecoveryRoutes, OnlyTheirOwnPathsAreServed) {
    // A query does not change the route, and "failed/" without a slug is unknown, as is text that
    // is no address.
    struct Case {
        const char* uri;
        RecoveryRoute::Kind kind;
    } cases[] = {
        {"recovery://localhost/crashed", RecoveryRoute::Kind::crashed},
        {"recovery://localhost/retry", RecoveryRoute::Kind::retry},
        {"recovery://localhost/retry?x=1", RecoveryRoute::Kind::retry},
        {"recovery://localhost/failed/certificate", RecoveryRoute::Kind::failure},
        {"recovery://localhost/failed/", RecoveryRoute::Kind::unknown},
        {"recovery://localhost/", RecoveryRoute::Kind::unknown},
        {"not a url", RecoveryRoute::Kind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(recovery_route(c.uri).kind, c.kind) << c.uri;
}

TEST(RecoveryPages, KeepTheOfflineLookAndSayWhatHappened) {
    struct Case {
        std::string html;
        const char* heading;
        const char* button;
    } cases[] = {
        {crashed_page(), "The page stopped unexpectedly.", "Reload"},
        {failure_page(FailureKind::no_connection), "No connection", "Try again"},
        {failure_page(FailureKind::no_answer), "The server did not answer", "Try again"},
        {failure_page(FailureKind::unreachable), "Quillmet's server could not be reached", "Try again"},
        {failure_page(FailureKind::certificate), "The connection is not secure", "Try again"},
        {failure_page(FailureKind::certificate_date), "The connection is not secure", "Try again"},
        {failure_page(FailureKind::server_error, 503), "Quillmet's server is having trouble", "Try again"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.html.find("{{"), std::string::npos);
        EXPECT_NE(c.html.find("background: #0f1117;"), std::string::npos);
        EXPECT_NE(c.html.find("<div class=\"card\">"), std::string::npos);
        EXPECT_NE(c.html.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos) << c.heading;
        EXPECT_NE(c.html.find(std::string(">") + c.button + "</a>"), std::string::npos);
        // The button matched above is a plain link, so the page needs no script to retry.
        EXPECT_EQ(c.html.find("<script"), std::string::npos);
    }
    EXPECT_NE(failure_page(FailureKind::certificate).find("cannot be bypassed"), std::string::npos);
    // A wrong clock is something the user can mend, and is told so.
    EXPECT_NE(failure_page(FailureKind::certificate_date).find("date and time"), std::string::npos);
    // The two certificate pages share a heading, so their text is what tells them apart.
    EXPECT_EQ(failure_page(FailureKind::certificate_date).find("cannot be bypassed"), std::string::npos);
    EXPECT_NE(failure_page(FailureKind::server_error, 503).find("(503)"), std::string::npos);
    // Status 0 means there is none, and then the parentheses have to go with the number.
    EXPECT_EQ(failure_page(FailureKind::server_error, 0).find("()"), std::string::npos);
}

}  // namespace
