/*
 * Makes the pages shown after a crash or a failed load, and the recovery addresses that lead to
 * them. failure_url() packs the kind, status and failed address into a URL, recovery_route() takes
 * such a URL apart, and failure_page() or crashed_page() fills the embedded template with the
 * matching words. Writer and reader must agree on the "/failed/" prefix, the slugs and the
 * "status" and "url" parameters. No state is kept between calls.
 */
#include "page/recovery_pages.h"

#include <glib.h>

#include <charconv>

#include "page/embedded_files.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/url.h"

namespace quillmet::page {
namespace {

// The views refer to string literals; text owns its characters because the server-error wording is
// put together at run time.
struct PageText {
    std::string_view title;
    std::string_view heading;
    std::string text;
    std::string_view button;
};

// Works on a copy of the template and fills in one placeholder after another, at each place it
// occurs. Values go in as they are, so the wording must already be valid HTML.
std::string render(const PageText& page) {
    std::string html(embedded::page_recovery_html());
    for (auto [token, value] : {std::pair{std::string_view("{{title}}"), page.title},
                                {"{{heading}}", page.heading},
                                {"{{text}}", std::string_view(page.text)},
                                {"{{button}}", page.button}}) {
        // The search goes on behind the inserted value, so a value containing its own placeholder
        // cannot loop for ever.
        for (auto at = html.find(token); at != std::string::npos; at = html.find(token, at + value.size()))
            html.replace(at, token.size(), value);
    }
    return html;
}

PageText failure_text(FailureKind kind, const std::string& status_text) {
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
        case FailureKind::certificate_date:
            return {"Not Secure", "The connection is not secure",
                    "Quillmet's server presented a certificate that is not valid at this computer's date and time. "
                    "Check that the computer's date and time are right; Quillmet comes back by itself once they "
                    "are.",
                    "Try again"};
        case FailureKind::server_error:
            // status_text is empty or brings its own leading space, giving "an error (503) and no
            // page" or "an error and no page".
            return {"Server Error", "Quillmet's server is having trouble",
                    "The server answered with an error" + status_text +
                        " and no page. Quillmet keeps trying and comes back by itself.",
                    "Try again"};
    }
    // Reached only by a value outside the enumerators; the single recursion ends in the
    // unreachable case.
    return failure_text(FailureKind::unreachable, status_text);
}

}  // namespace

std::string crashed_page() {
    return render({"Page Stopped", "The page stopped unexpectedly.",
                   "Quillmet reloaded it, but it stopped again. Reload it when you are ready.", "Reload"});
}

std::string failure_page(FailureKind kind, int status) {
    // A status is three digits; anything else is not said.
    std::string status_text = status >= 100 && status <= 999 ? " (" + std::to_string(status) + ")" : "";
    return render(failure_text(kind, status_text));
}

// For server_error with status 503 and a failed address, the path ends in "server-error" and the
// query is "status=503&url=" followed by the escaped address. With neither a usable status nor an
// address, the question mark is left out too.
std::string failure_url(FailureKind kind, std::string_view failed_url, int status) {
    std::string url = std::string("recovery://localhost/failed/") + std::string(failure_slug(kind));
    std::string query;
    if (status >= 100 && status <= 999) query += "status=" + std::to_string(status);
    if (!failed_url.empty()) {
        // With no reserved characters allowed, "&" in the address becomes "%26", so
        // recovery_route() can split the query at "&" without cutting the address.
        shell::GCharPtr escaped(g_uri_escape_string(std::string(failed_url).c_str(), nullptr, FALSE));
        query += (query.empty() ? "url=" : "&url=") + std::string(escaped.get());
    }
    return query.empty() ? url : url + "?" + query;
}

// An address that does not parse, an unknown path or an unknown slug gives a default-constructed
// route. An unusable parameter is merely skipped, and the failure route stands without it.
RecoveryRoute recovery_route(std::string_view uri) {
    auto url = shell::Url::parse(std::string(uri));
    if (!url) return {};
    std::string path = url->path();
    if (path == "/crashed") {
        RecoveryRoute route;
        route.kind = RecoveryRoute::Kind::crashed;
        return route;
    }
    if (path == kRetryPath) {
        RecoveryRoute route;
        route.kind = RecoveryRoute::Kind::retry;
        return route;
    }
    constexpr std::string_view failed = "/failed/";
    if (!path.starts_with(failed)) return {};
    auto kind = failure_from_slug(std::string_view(path).substr(failed.size()));
    if (!kind) return {};
    RecoveryRoute route;
    route.kind = RecoveryRoute::Kind::failure;
    route.failure = *kind;
    // The view points into url, which therefore has to live until the loop is done.
    std::string_view query = url->query() ? std::string_view(*url->query()) : std::string_view();
    while (!query.empty()) {
        auto end = query.find('&');
        // For the last pair end is npos, so substr takes all that remains and the next line
        // empties query to end the loop.
        std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.starts_with("status=")) {
            int status = 0;
            auto digits = pair.substr(7);
            auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
            // The whole value must be digits: "503x" parses as 503 but stops before the "x" and is
            // skipped.
            if (error == std::errc() && at == digits.data() + digits.size() && status >= 100 && status <= 999)
                route.status = status;
        } else if (pair.starts_with("url=")) {
            // A malformed escape makes this null. Empty text is then parsed in its place, which
            // has no web scheme, so failed_url is not assigned from the null pointer.
            shell::GCharPtr text(g_uri_unescape_string(std::string(pair.substr(4)).c_str(), nullptr));
            // Only an address of the web's own schemes is retried from here.
            auto parsed = shell::Url::parse(text ? text.get() : "");
            if (parsed && (parsed->scheme() == "https" || parsed->scheme() == "http")) route.failed_url = text.get();
        }
    }
    return route;
}

// The response status is 200 whatever the body reports; a failed load's own status appears only in
// the page's words.
shell::SchemeResponse html_response(std::string body) {
    return {200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)};
}

}  // namespace quillmet::page
