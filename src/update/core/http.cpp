/*
 * Performs one blocking HTTP GET through a libcurl loaded at run time, and holds the checks for
 * headers, lengths and proxies around it. http_get sets up the handle and a Transfer on its stack,
 * then easy_perform calls the header, body and progress callbacks with a pointer to that Transfer.
 * The callbacks pass the head and then the body on to the caller's handlers, and leave flags
 * saying why they ended a transfer. Once easy_perform returns, http_get turns those flags and
 * curl's code into an HttpOutcome. http_get checks neither headers nor proxy itself, so
 * validate_headers and validate_proxy belong before it.
 */
#include "update/core/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>

#include "shell/base/quoted_text.h"
#include "shell/base/url.h"
#include "update/core/curl_library.h"
#include "update/core/desktop_proxy.h"

namespace quillmet::update {
namespace {

// The deleter carries the library because curl's functions are reached through its table.
// unique_ptr skips the deleter for a null handle, so a failed easy_init needs no cleanup.
struct CurlDeleter {
    const CurlLibrary* library;
    void operator()(CURL* handle) const { library->easy_cleanup(handle); }
};
struct SlistDeleter {
    const CurlLibrary* library;
    void operator()(curl_slist* list) const { library->slist_free_all(list); }
};

// ASCII header names and schemes compare without regard to case. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which a plain char above 0x7f can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Returns a view into the argument, so the result lives no longer than the text behind it. Line
// endings are cut at the back alone: "\r\n" becomes empty, which is how on_header_line recognises
// the end of a head.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

using Clock = std::chrono::steady_clock;

// State shared by the three callbacks and http_get. The callbacks run inside easy_perform on the
// calling thread, so nothing here is locked; the object must stay in place until easy_perform
// returns.
struct Transfer {
    const HttpHandlers* handlers = nullptr;
    const CurlLibrary* library = nullptr;
    CURL* curl = nullptr;
    ResponseHead pending;       // head being received
    bool pending_done = false;  // blank line seen for `pending`
    std::optional<ResponseHead> delivered;
    bool stopped = false;
    // Absolute http: target of the latest redirect, were it refused.
    std::optional<std::string> plain_location;
    const HttpRequest* request = nullptr;
    // Must stay declared before last_progress and window_start, which are initialised from it in
    // declaration order.
    Clock::time_point started = Clock::now();
    Clock::time_point last_progress = started;
    // Bytes received plus bytes sent at the last look, so that sending the request also counts as
    // progress.
    curl_off_t last_received = 0;
    bool stalled = false;
    // The current window of the minimum rate: its start and the bytes received by then.
    Clock::time_point window_start = started;
    curl_off_t window_received = 0;
    std::optional<std::string> bounded;  // the bound's message, once one ended the transfer
    bool cancelled = false;

    // The head most recently completed is the final one once body bytes flow.
    bool deliver_head() {
        // The body callback comes here for each chunk, but on_head must run once; later calls stop
        // at this test.
        if (delivered) return true;
        // easy_getinfo writes through a pointer to long, so the variable must have exactly that
        // type.
        long code = 0;
        library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        pending.status = code;
        // A copy, taken before on_head is asked: a refused head still reaches the outcome, and
        // trailer lines after a chunked body change `pending` without touching it.
        delivered = pending;
        if (handlers->on_head && !handlers->on_head(*delivered)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// libcurl hands over one complete header line per call, line ending included, and without a
// terminating null. Lines of redirects and interim responses come through here too.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer->last_progress = Clock::now();
    // A status line opens a new head, so what an earlier hop sent is dropped. After a 302 and then
    // a 200, `pending` holds the headers of the 200 alone. plain_location is kept, since a refused
    // redirect is explained after the transfer.
    if (line.starts_with("HTTP/")) {
        transfer->pending = ResponseHead{};
        transfer->pending_done = false;
    } else if (trim(line).empty()) {
        transfer->pending_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // "Content-Length: 5\r\n" gives the name "Content-Length" and the value "5". The split is
        // at the first colon, so a value such as a URL may hold more of them.
        std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (iequals(name, "Location")) {
            // "https:" does not match, as its fifth character is "s". Such a target, or a relative
            // one, clears what an earlier hop left, so the failure message names the latest
            // redirect.
            if (value.size() >= 5 && iequals(value.substr(0, 5), "http:"))
                transfer->plain_location = std::string(value);
            else
                transfer->plain_location.reset();
        }
        transfer->pending.headers.emplace_back(std::string(name), std::string(value));
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    // No exception may cross back into curl: running out of memory for the
    // package aborts the transfer, which then fails with curl's write error.
    try {
        auto* transfer = static_cast<Transfer*>(user);
        transfer->last_progress = Clock::now();
        // Redirect bodies that libcurl follows past are not passed to this callback, so the first
        // bytes seen here belong to the final response. Returning 0 for a chunk that has bytes
        // makes easy_perform end with a write error.
        if (!transfer->deliver_head()) return 0;
        if (transfer->handlers->on_body &&
            !transfer->handlers->on_body({reinterpret_cast<const unsigned char*>(data), size * count})) {
            transfer->stopped = true;
            return 0;
        }
        return size * count;
    } catch (const std::exception&) {
        // `stopped` stays false here, which lets http_get report a failure instead of a stop the
        // handler asked for.
        return 0;
    }
}

// Called about once a second even while nothing arrives, so a stall is seen
// in every phase: connecting, the TLS handshake, the head and the body.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = Clock::now();
    // The header and body callbacks also refresh last_progress; this covers bytes they do not see,
    // such as those of the request.
    if (received + sent != transfer->last_received) {
        transfer->last_received = received + sent;
        transfer->last_progress = now;
    }
    // A non-zero return aborts the transfer. The checks below run in order and the first that
    // holds returns, so one cause is recorded per transfer.
    if (now - transfer->last_progress >= kStallLimit) {
        transfer->stalled = true;
        return 1;
    }
    const HttpRequest& request = *transfer->request;
    // The flag is optional and atomic, so another thread may raise it while this one is blocked in
    // easy_perform.
    if (request.cancel && request.cancel->load()) {
        transfer->cancelled = true;
        return 1;
    }
    // Measured from the creation of the Transfer, and unlike the request's timeout it fails with
    // the caller's own message.
    if (request.overall_limit && now - transfer->started >= request.overall_limit->limit) {
        transfer->bounded = request.overall_limit->message;
        return 1;
    }
    // The window is judged once it is over, by whole seconds elapsed. At 16384 bytes per second
    // and 60 s, the first call after 60.4 s asks for 16384 * 60 = 983040 bytes; one byte fewer
    // ends the transfer.
    if (request.minimum_rate && now - transfer->window_start >= request.minimum_rate->window) {
        auto window = std::chrono::duration_cast<std::chrono::seconds>(now - transfer->window_start);
        auto least = request.minimum_rate->bytes_per_second * std::uint64_t(window.count());
        if (std::uint64_t(received - transfer->window_received) < least) {
            transfer->bounded = request.minimum_rate->message;
            return 1;
        }
        // The next window starts now and counts from the present total, so a fast minute earns no
        // credit for a slow one after it.
        transfer->window_start = now;
        transfer->window_received = received;
    }
    return 0;
}

}  // namespace

// Names match in any case, and of several headers with the same name the first one sent wins.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& header) { return iequals(header.first, name); });
}

// A stop asked for by a handler sets `stopped` and leaves `failure` empty, so callers must look at
// both. The request and handlers are used by reference and must outlive the call.
HttpOutcome http_get(const HttpRequest& request, const HttpHandlers& handlers) {
    HttpOutcome outcome;
    auto loaded = curl_library();
    if (!loaded) {
        outcome.failure = loaded.error();
        return outcome;
    }
    const CurlLibrary& library = **loaded;
    std::unique_ptr<CURL, CurlDeleter> curl(library.easy_init(), CurlDeleter{&library});
    if (!curl) {
        outcome.failure = shell::Error("failed to create the HTTP client");
        return outcome;
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{&library});
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header whose value is empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure slist_append returns null and leaves the old list intact, still owned by
        // header_list and freed on return.
        curl_slist* next = library.slist_append(header_list.get(), line.c_str());
        if (!next) {
            outcome.failure = shell::Error("failed to create the HTTP client");
            return outcome;
        }
        (void)header_list.release();
        // For a list that is not empty, `next` is the same head as before. Without the release
        // above, reset would free the very list it had just taken over.
        header_list.reset(next);
    }

    // The clocks start here, so the setup below, the desktop proxy lookup included, counts towards
    // the limits.
    Transfer transfer;
    transfer.request = &request;
    transfer.handlers = &handlers;
    transfer.library = &library;
    transfer.curl = curl.get();
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    CURL* h = curl.get();
    library.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    library.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    library.easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // A string_view promises no terminating null, which the C interface needs.
    const std::string user_agent(kUserAgent);
    library.easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    library.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    library.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    library.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Ten redirects are followed; an eleventh fails the transfer.
    library.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    library.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect that leaves https would let whoever answers the plain hop
    // choose the manifest or the package. Plain http endpoints (allowed only
    // by the insecure-transport setting) keep both.
    bool secure = request.url.size() >= 6 && iequals(std::string_view(request.url).substr(0, 6), "https:");
    library.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    // Progress calls are off by default. Without this line on_progress would not run, and with it
    // would go the stall limit, cancelling, the overall limit and the minimum rate.
    library.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    library.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    library.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Starts zero-filled, so a first character other than null tells that curl wrote a detail.
    library.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    library.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    library.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    library.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
    library.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // Only the roots handed in are trusted: no bundle file, no certificate
    // directory, for the server and for an HTTPS proxy alike.
    curl_blob roots{const_cast<char*>(request.ca_bundle_pem.data()), request.ca_bundle_pem.size(), CURL_BLOB_NOCOPY};
    library.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    library.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // The blob is not copied: curl reads the request's own PEM text, which must stay unchanged
    // until the transfer is over.
    library.easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    library.easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    library.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    library.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    library.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate name the host; the peer check alone would accept a valid
    // certificate issued for another one.
    library.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

    // Covers the whole transfer, redirects included. libcurl takes 0 as no limit.
    if (request.timeout) library.easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.timeout->count()));
    // The caller's proxy, else the proxy variables (read by libcurl itself),
    // else what the desktop's settings say, as the web view does.
    std::optional<std::string> proxy = request.proxy;
    if (!proxy && !proxy_variable_set()) proxy = desktop_proxy_for(request.url);
    if (proxy) {
        library.easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        library.easy_setopt(h, CURLOPT_NOPROXY, "");
    }

    CURLcode code = library.easy_perform(h);
    // A response without a body, such as a 204, makes no body call, so its head is delivered here.
    // on_head may still refuse it, which sets `stopped` while the code stays OK.
    if (code == CURLE_OK && !transfer.delivered) transfer.deliver_head();
    outcome.head = transfer.delivered;
    outcome.stopped = transfer.stopped;
    outcome.cancelled = transfer.cancelled;
    if (code != CURLE_OK && !transfer.stopped) {
        // curl's text is the fallback. An abort from on_progress has the same curl code whatever
        // its cause, so the flags below replace the text with the actual reason.
        std::string message = library.easy_strerror(code);
        if (error_buffer[0] != '\0') message += ": " + std::string(error_buffer.data());
        if (transfer.cancelled)
            message = kCancelledMessage;
        else if (transfer.bounded)
            message = *transfer.bounded;
        else if (transfer.stalled)
            message = kStalledMessage;
        else if (code == CURLE_UNSUPPORTED_PROTOCOL && secure && transfer.plain_location)
            message =
                "refused a redirect from https to a plain http address: " + shell::cut_quoted(*transfer.plain_location);
        outcome.failure = shell::Error(std::move(message));
        // A failure before any body byte still may have seen a complete head.
        if (!outcome.head && transfer.pending_done) {
            long status = 0;
            library.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            // A redirect or error status is left out, so a refused 302 gives a failure without a
            // head, while a 200 that broke off before its first body byte gives both. on_head is
            // not called for it.
            if (status >= 200 && status <= 299) {
                transfer.pending.status = status;
                outcome.head = transfer.pending;
            }
        }
    }
    return outcome;
}

std::string status_text(long status) {
    static constexpr std::pair<long, std::string_view> reasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A code missing from the table yields the bare number: 404 gives "404 Not Found", 299 gives
    // "299".
    std::string text = std::to_string(status);
    for (const auto& [code, reason] : reasons)
        if (code == status) return text + " " + std::string(reason);
    return text;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!std::ranges::all_of(value, [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) return std::nullopt;
    // One sign is removed, so "+5" is 5, while "++5" fails at the digit test and "+" alone is
    // empty.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the number cannot wrap. At 1844674407370955161 a digit 5
        // passes and gives exactly UINT64_MAX; for a digit 6 the bound is 1844674407370955160, and
        // the value is refused.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

// Stops at the first bad header. An empty value passes, and http_get then sends it in the "Name;"
// form.
shell::Result<void> validate_headers(const Headers& headers) {
    constexpr std::string_view token_specials = "!#$%&'*+-.^_`|~";
    for (const auto& [name, value] : headers) {
        bool name_ok = !name.empty() && std::ranges::all_of(name, [&](unsigned char c) {
            return std::isalnum(c) || token_specials.find(char(c)) != std::string_view::npos;
        });
        if (!name_ok) return shell::fail("invalid HTTP header name");
        // Refusing CR and LF matters most: http_get joins name and value into one line, and a line
        // break inside would start another header. Bytes from 0x80 up are allowed.
        bool value_ok =
            std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
        if (!value_ok) return shell::fail("failed to parse header value");
    }
    return {};
}

// Returns the parsed URL written out again, which may differ in form from the text given, so
// callers should use the result.
shell::Result<std::string> validate_proxy(std::string_view proxy) {
    auto url = shell::Url::parse(proxy);
    if (!url) return shell::fail("invalid proxy URL: " + url.error().message);
    constexpr std::array<std::string_view, 6> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::ranges::find(schemes, url->scheme()) == schemes.end())
        return shell::fail("invalid proxy URL: unsupported scheme `" + url->scheme() + "`");
    if (url->host().empty()) return shell::fail("invalid proxy URL: empty host");
    return url->str();
}

}  // namespace quillmet::update
