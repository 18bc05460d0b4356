#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/error.h"

namespace quillmet::update {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent = "quillmet-updater/2.9.0";

// A transfer that receives nothing for this long fails, whatever its own
// timeout: a server that stalls must not hold a check or download for ever.
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::string_view kStalledMessage = "the server stopped sending (nothing received for 30 s)";

// Set by whoever may stop a transfer (the user's Cancel); seen within a second.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;
inline constexpr std::string_view kCancelledMessage = "cancelled";

// The least a transfer must make of each successive window, once the window
// is over: a server that sends a byte now and then is not a stall, but must
// still end.
struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::seconds window{60};
    std::string message;  // the failure's text
};

struct OverallLimit {
    std::chrono::seconds limit{60};
    std::string message;
};

struct HttpRequest {
    std::string url;
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;  // used for every scheme when set
    std::string ca_bundle_pem;         // the only roots trusted
    std::optional<OverallLimit> overall_limit;
    std::optional<MinimumRate> minimum_rate;
    CancelFlag cancel;
};

struct ResponseHead {
    long status = 0;
    Headers headers;  // of the final response, names as sent

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpOutcome {
    // Set once a final response head arrived.
    std::optional<ResponseHead> head;
    // Set when the exchange failed; with a head it failed while reading the body.
    std::optional<shell::Error> failure;
    // The body callback asked to stop.
    bool stopped = false;
    // The cancel flag was raised; `failure` then says kCancelledMessage.
    bool cancelled = false;
};

struct HttpHandlers {
    // Called once with the final response head, before any body byte. Return
    // false to stop the transfer there.
    std::function<bool(const ResponseHead&)> on_head;
    // Return false to stop the transfer there.
    std::function<bool(std::span<const unsigned char>)> on_body;
};

// One blocking GET over HTTP/1.1. Redirects are followed, but from an https
// address never to a plain http one.
HttpOutcome http_get(const HttpRequest& request, const HttpHandlers& handlers);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

// The value of a Content-Length header: printable ASCII, an unsigned 64-bit
// decimal number, one leading "+" allowed; anything else counts as absent.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Header names are tokens; values carry no control characters but tab.
shell::Result<void> validate_headers(const Headers& headers);

// A proxy URL libcurl can use.
shell::Result<std::string> validate_proxy(std::string_view proxy);

bool has_header(const Headers& headers, std::string_view name);

}  // namespace quillmet::update
