#include "page/recovery_pages.h"

#include "shell/url.h"

namespace embedded {
std::string_view page_recovery();
}

namespace quillmet::page {
namespace {

struct PageText {
    std::string_view title;
    std::string_view heading;
    std::string_view text;
    std::string_view button;
};

std::string render(const PageText& page) {
    std::string html(embedded::page_recovery());
    for (auto [token, value] : {std::pair{std::string_view("{{title}}"), page.title},
                                {"{{heading}}", page.heading},
                                {"{{text}}", page.text},
                                {"{{button}}", page.button}}) {
        for (auto at = html.find(token); at != std::string::npos; at = html.find(token, at + value.size()))
            html.replace(at, token.size(), value);
    }
    return html;
}

PageText failure_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::no_connection:
            return {"No Connection", "No connection",
                    "Your computer is not connected to the internet. Quillmet comes back by itself as soon as the "
                    "connection returns.",
                    "Try again"};
        case FailureKind::no_answer:
            return {"No Answer", "The server did not answer",
                    "Quillmet's server took too long to respond. Quillmet keeps trying and comes back by itself.",
                    "Try again"};
        case FailureKind::unreachable:
            return {"Server Unreachable", "Quillmet's server could not be reached",
                    "The server refused the connection or could not be found. Quillmet keeps trying and comes back "
                    "by itself.",
                    "Try again"};
        case FailureKind::certificate:
            return {"Not Secure", "The connection is not secure",
                    "Quillmet's server presented a certificate that could not be verified, so the page was not "
                    "opened. This cannot be bypassed.",
                    "Try again"};
    }
    return failure_text(FailureKind::unreachable);
}

}  // namespace

std::string crashed_page() {
    return render({"Page Stopped", "The page stopped unexpectedly.",
                   "Quillmet reloaded it, but it stopped again. Reload it when you are ready.", "Reload"});
}

std::string failure_page(FailureKind kind) {
    return render(failure_text(kind));
}

std::string failure_url(FailureKind kind) {
    return std::string("recovery://localhost/failed/") + std::string(failure_slug(kind));
}

RecoveryRoute recovery_route(std::string_view uri) {
    auto url = shell::Url::parse(std::string(uri));
    if (!url) return {};
    std::string path = url->path();
    if (path == "/crashed") return {RecoveryRoute::Kind::crashed};
    if (path == kRetryPath) return {RecoveryRoute::Kind::retry};
    constexpr std::string_view failed = "/failed/";
    if (path.starts_with(failed)) {
        if (auto kind = failure_from_slug(std::string_view(path).substr(failed.size())))
            return {RecoveryRoute::Kind::failure, *kind};
    }
    return {};
}

shell::SchemeResponse html_response(std::string body) {
    return {200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)};
}

}  // namespace quillmet::page
