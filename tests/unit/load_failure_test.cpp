#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "page/load_failure.h"
#include "page/recovery_pages.h"

namespace {

using namespace quillmet::page;

shell::LoadFailure failure(GQuark domain, int code, bool certificate = false) {
    shell::LoadFailure out;
    out.domain = g_quark_to_string(domain);
    out.code = code;
    out.certificate = certificate;
    return out;
}

TEST(FailureKinds, EngineErrorsAreNamedInPlainWords) {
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
        {failure(G_IO_ERROR, G_IO_ERROR_FAILED), false, FailureKind::no_connection},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_failure(c.failure, c.network), c.expected) << c.failure.domain << " " << c.failure.code;
    }
}

TEST(FailureKinds, SlugsNameEveryKindBothWays) {
    for (auto kind :
         {FailureKind::no_connection, FailureKind::no_answer, FailureKind::unreachable, FailureKind::certificate}) {
        EXPECT_EQ(failure_from_slug(failure_slug(kind)), kind);
        auto route = recovery_route(failure_url(kind));
        EXPECT_EQ(route.kind, RecoveryRoute::Kind::failure);
        EXPECT_EQ(route.failure, kind);
    }
    EXPECT_FALSE(failure_from_slug("No-Connection"));
    EXPECT_FALSE(failure_from_slug(""));
}

TEST(RetryIntervals, GrowFromTwoSecondsAndStopAtSixty) {
    const long expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (unsigned attempts = 0; attempts < std::size(expected); ++attempts)
        EXPECT_EQ(retry_interval(attempts).count(), expected[attempts]) << attempts;
    EXPECT_EQ(retry_interval(4000000000u).count(), 60);
}

TEST(RecoveryRoutes, OnlyTheirOwnPathsAreServed) {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.html.find("{{"), std::string::npos);
        EXPECT_NE(c.html.find("background: #0f1117;"), std::string::npos);
        EXPECT_NE(c.html.find("<div class=\"card\">"), std::string::npos);
        EXPECT_NE(c.html.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos) << c.heading;
        EXPECT_NE(c.html.find(std::string(">") + c.button + "</a>"), std::string::npos);
        EXPECT_EQ(c.html.find("<script"), std::string::npos);
    }
    EXPECT_NE(failure_page(FailureKind::certificate).find("cannot be bypassed"), std::string::npos);
}

}  // namespace
