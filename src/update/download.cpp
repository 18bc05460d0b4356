/*
 * Fetches a package into memory and hands it out only after its signature has been verified. The
 * merged headers are checked first, then http_get feeds the head and body handlers, which share
 * the buffer, the announced length and any refused status. After the transfer a refused status is
 * reported first, then a transport failure, then a missing head.
 */
#include "update/download.h"

#include "update/minisign.h"

namespace quillmet::update {

shell::Result<PackageBytes> download(const UpdateDescription& description, ChunkCallback on_chunk,
                                     std::function<void()> on_finish, DownloadOptions options) {
    Headers headers = description.headers;
    headers.insert(headers.end(), options.extra_headers.begin(), options.extra_headers.end());
    if (auto valid = validate_headers(headers); !valid) return std::unexpected(valid.error());
    // Added after the merge, so an Accept from the description or the caller wins.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");

    HttpRequest request{description.download_url, std::move(headers),
                        options.timeout ? options.timeout : description.timeout, description.proxy,
                        description.ca_bundle_pem};

    // Grows block by block as chunks arrive; a Content-Length is never trusted
    // to size it ahead.
    PackageBytes buffer;
    std::optional<std::uint64_t> content_length;
    std::optional<long> refused_status;
    HttpHandlers handlers;
    handlers.on_head = [&](const ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            // Kept so that the error after http_get can name the status, for example 404.
            refused_status = head.status;
            return false;
        }
        if (auto value = head.header("Content-Length")) content_length = parse_content_length(*value);
        return true;
    };
    handlers.on_body = [&](std::span<const unsigned char> chunk) {
        // The callback gets this chunk's size, not a running total, and no length until a
        // Content-Length has been parsed.
        if (on_chunk) on_chunk(chunk.size(), content_length);
        buffer.append(chunk);
    };

    HttpOutcome outcome = http_get(request, handlers);
    if (refused_status)
        return shell::fail("`Download request failed with status: " + status_text(*refused_status) + "`");
    if (outcome.failure) return std::unexpected(*outcome.failure);
    if (!outcome.head) return shell::fail("the request failed");
    // This marks the end of the transfer, not acceptance: the signature check below can still
    // fail.
    if (on_finish) on_finish();

    if (auto verified = verify_signature(buffer, description.signature, description.pubkey); !verified)
        return std::unexpected(verified.error());
    return buffer;
}

}  // namespace quillmet::update
