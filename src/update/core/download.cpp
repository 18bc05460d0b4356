/*
 * Downloads an update package into memory and hands it back only after its signature and the
 * version named in that signature have been checked. The response handlers stop a transfer by
 * returning false and leave the reason in local variables, which are read in a fixed order once
 * the request ends. The signature check needs the complete buffer, and the version check needs the
 * comment which that check returns, so they run last and in that order.
 */
#include "update/core/download.h"

#include "shell/base/quoted_text.h"
#include "update/core/minisign.h"
#include "update/core/semver.h"

namespace quillmet::update {
namespace {

// A package signed long ago stays correctly signed: the version in the signed
// comment is what keeps it from being offered as a newer one, so it must be there.
shell::Result<void> check_signed_version(const std::string& trusted_comment, const UpdateDescription& description) {
    // Without it, anything ever signed with the key could be offered as any release.
    auto text = signed_version(trusted_comment);
    if (!text) return shell::fail("the package's signature does not name its version");
    // Leading v letters are dropped before parsing, so "v1.4.0" is read as 1.4.0.
    std::string_view bare = *text;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    auto signed_as = SemVer::parse(bare);
    if (!signed_as)
        return shell::fail("the package's signature names the version `" + shell::cut_quoted(*text) +
                           "`, which is not a valid version");
    auto offered = SemVer::parse(description.version);
    // An offered version that cannot be parsed is refused in the same way as one that differs.
    if (!offered || *signed_as != *offered)
        return shell::fail("the package is signed as version " + signed_as->to_string() +
                           ", but the update offers version " + description.version);
    // Equal versions are refused too: signed 1.4.0 over running 1.4.0 fails unless downgrades are
    // allowed. A running version that cannot be parsed skips this comparison.
    auto running = SemVer::parse(description.current_version);
    if (!description.downgrades_allowed && running && !(*signed_as > *running))
        return shell::fail("the package is signed as version " + signed_as->to_string() +
                           ", which is not newer than the running version " + description.current_version);
    return {};
}

// Shifting by 20 bits divides by 1048576 and rounds down, so 3000000 bytes read as 2 MiB.
std::string mib(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

shell::Result<PackageBytes> download(const UpdateDescription& description, ChunkCallback on_chunk,
                                     const std::function<void()>& on_finish, DownloadOptions options) {
    Headers headers = description.headers;
    headers.insert(headers.end(), options.extra_headers.begin(), options.extra_headers.end());
    if (auto valid = validate_headers(headers); !valid) return std::unexpected(valid.error());
    // A default for servers that look at it; an Accept header from either list is kept.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");

    HttpRequest request{description.download_url,
                        std::move(headers),
                        options.timeout ? options.timeout : description.timeout,
                        description.proxy,
                        description.ca_bundle_pem,
                        std::nullopt,
                        MinimumRate{kPackageMinimumRate, kPackageRateWindow, std::string(kPackageTooSlow)},
                        options.cancel};

    // Grows block by block as chunks arrive; a Content-Length is never trusted
    // to size it ahead.
    PackageBytes buffer;
    std::optional<std::uint64_t> content_length;
    // A handler can only answer false, so the reason for stopping is kept here until http_get
    // returns.
    std::optional<long> refused_status;
    std::optional<std::string> refused_size;
    const std::string too_large = "the package is larger than " + mib(kMaxPackageBytes) + " and was refused";
    HttpHandlers handlers;
    handlers.on_head = [&](const ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            refused_status = head.status;
            return false;
        }
        if (auto value = head.header("Content-Length")) content_length = parse_content_length(*value);
        if (content_length && *content_length > kMaxPackageBytes) {
            refused_size = too_large;
            return false;
        }
        return true;
    };
    handlers.on_body = [&](std::span<const unsigned char> chunk) {
        // Added up before anything is stored: with 1000 bytes announced and 900 held, a chunk of
        // 200 makes 1100 and is refused while the buffer stays at 900.
        std::uint64_t after = buffer.size() + chunk.size();
        if (content_length && after > *content_length) {
            refused_size = "the server sent more than the " + std::to_string(*content_length) +
                           " bytes its Content-Length announced";
            return false;
        }
        if (after > kMaxPackageBytes) {
            refused_size = too_large;
            return false;
        }
        if (on_chunk) on_chunk(chunk.size(), content_length);
        buffer.append(chunk);
        return true;
    };

    HttpOutcome outcome = http_get(request, handlers);
    // Cancellation is reported first, and a handler's own reason comes before the general transfer
    // failure.
    if (outcome.cancelled) return shell::fail(std::string(kCancelledMessage));
    if (refused_status)
        return shell::fail("`Download request failed with status: " + status_text(*refused_status) + "`");
    if (refused_size) return shell::fail(std::move(*refused_size));
    if (outcome.failure) return std::unexpected(*outcome.failure);
    if (!outcome.head) return shell::fail("the request failed");
    // Marks the end of the transfer, not acceptance: the checks below can still refuse the
    // package.
    if (on_finish) on_finish();

    auto comment = verify_signature_comment(buffer, description.signature, description.pubkey);
    if (!comment) return std::unexpected(comment.error());
    if (auto version = check_signed_version(*comment, description); !version) return std::unexpected(version.error());
    return buffer;
}

}  // namespace quillmet::update
