/*
 * Prepares and runs an update check. build_client merges settings, process context and the
 * caller's overrides into an UpdateClient, refusing bad headers or a bad proxy before any request
 * is made. check asks the endpoints in turn until one yields a readable manifest, then decides
 * whether its version is offered and fills an UpdateDescription from manifest and client. A
 * transport failure before any response head, or a manifest that does not read, moves on to the
 * next endpoint; cancelling, an oversized body or broken JSON ends the check.
 */
#include "update/core/client.h"

#include <cstdio>

#include "shell/base/url.h"
#include "update/core/json_document.h"

namespace quillmet::update {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string encode_version(std::string_view version) {
    std::string out;
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
            // Room for "%", two hex digits and the NUL: "1.2.0+5" becomes "1.2.0%2B5".
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out;
}

shell::Result<std::string> endpoint_url(std::string_view endpoint, const SemVer& current, std::string_view target,
                                        std::string_view arch) {
    std::string text(endpoint);
    std::string version = encode_version(current.to_string());
    // The braces may be percent-encoded or literal in an endpoint, so both spellings are replaced.
    // Only the version is encoded first; target and arch go in as given.
    replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(text, "%7B%7Btarget%7D%7D", target);
    replace_all(text, "%7B%7Barch%7D%7D", arch);
    replace_all(text, "{{current_version}}", version);
    replace_all(text, "{{target}}", target);
    replace_all(text, "{{arch}}", arch);
    auto url = shell::Url::parse(text);
    if (!url) return std::unexpected(url.error());
    return url->str();
}

shell::Result<UpdateClient> build_client(const UpdaterSettings& settings, const ClientContext& context,
                                         ClientOverrides overrides) {
    UpdateClient client;
    // Overriding endpoints replace the configured list instead of adding to it, so an empty
    // override ends in the error below.
    if (overrides.endpoints)
        client.endpoints = std::move(*overrides.endpoints);
    else
        client.endpoints = settings.endpoints;
    if (client.endpoints.empty()) return shell::fail("Updater does not have any endpoints set.");
    if (!context.install_path) return std::unexpected(context.install_path.error());
    if (auto valid = validate_headers(overrides.headers); !valid) return std::unexpected(valid.error());
    if (overrides.proxy) {
        auto proxy = validate_proxy(*overrides.proxy);
        if (!proxy) return std::unexpected(proxy.error());
        client.proxy = std::move(*proxy);
    }
    client.current_version = context.current_version;
    if (overrides.target) {
        client.target = *overrides.target;
        // The override is the whole manifest key, with no arch added: "linux" looks up "linux",
        // not the default "linux-x86_64".
        client.manifest_target_key = *overrides.target;
    }
    client.install_path = *context.install_path;
    client.headers = std::move(overrides.headers);
    client.timeout = overrides.timeout;
    client.comparator = std::move(overrides.comparator);
    client.pubkey = settings.pubkey;
    client.ca_bundle_pem = context.ca_bundle_pem;
    return client;
}

shell::Result<std::optional<UpdateDescription>> check(const UpdateClient& client) {
    Headers headers = client.headers;
    // A caller's own Accept wins. The default goes into a local copy, so the description later
    // carries the caller's headers without it.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

    std::optional<shell::Error> last_failure;
    std::optional<Manifest> manifest;
    for (const auto& endpoint : client.endpoints) {
        auto url = endpoint_url(endpoint, client.current_version, client.target, client.arch);
        if (!url) return std::unexpected(url.error());

        HttpRequest request{*url,
                            headers,
                            client.timeout,
                            client.proxy,
                            client.ca_bundle_pem,
                            OverallLimit{kManifestTimeLimit, std::string(kManifestTooSlow)},
                            std::nullopt,
                            client.cancel};
        std::string body;
        bool too_large = false;
        HttpHandlers handlers;
        handlers.on_head = [&](const ResponseHead& head) {
            auto length = head.header("Content-Length");
            auto declared = length ? parse_content_length(*length) : std::nullopt;
            // Refuses a success response by its declared length, before the body arrives. Without
            // a usable Content-Length the count in on_body does the work.
            too_large = head.status >= 200 && head.status <= 299 && declared && *declared > kMaxManifestBytes;
            return !too_large;
        };
        handlers.on_body = [&](std::span<const unsigned char> chunk) {
            // The assignment yields true, so this sets the flag and returns false. Testing before
            // the append keeps `body` within the limit.
            if (body.size() + chunk.size() > kMaxManifestBytes) return !(too_large = true);
            body.append(chunk.begin(), chunk.end());
            return true;
        };
        HttpOutcome outcome = http_get(request, handlers);
        // Cancelling and the size limit are tested before the head and failure, so each ends the
        // check with its own message instead of passing for a transport failure.
        if (outcome.cancelled) return shell::fail(std::string(kCancelledMessage));
        if (too_large) return shell::fail(std::string(kManifestTooLarge));

        if (!outcome.head) {
            last_failure = outcome.failure.value_or(shell::Error("the request failed"));
            continue;
        }
        long status = outcome.head->status;
        // 204 is a full answer, no update, so later endpoints are not asked.
        if (status == 204) return std::optional<UpdateDescription>{};
        // Leaves `last_failure` alone: if one endpoint cannot be reached and the next answers 404,
        // the first one's failure is returned. If all answer 404, the general message below is.
        if (status < 200 || status > 299) continue;
        if (outcome.failure) return std::unexpected(*outcome.failure);

        auto document = parse_json_document(body);
        if (!document) return shell::fail("error decoding response body: " + document.error().message);
        auto read = read_manifest(*document);
        if (!read) {
            last_failure = read.error();
            continue;
        }
        // Failures of earlier endpoints no longer count; left set, one would be returned below
        // despite the good manifest.
        last_failure.reset();
        manifest = std::move(*read);
        break;
    }
    if (last_failure) return std::unexpected(*last_failure);
    if (!manifest) return shell::fail("Could not fetch a valid release JSON from the remote");

    // A comparator replaces the version test entirely, so it can also offer an equal or older
    // version.
    bool offered = client.comparator ? (*client.comparator)(client.current_version, *manifest)
                                     : manifest->version > client.current_version;
    if (!offered) return std::optional<UpdateDescription>{};

    // Looked up only once an update is offered, so a manifest lacking this target is no error for
    // a client that is up to date.
    auto release = release_for(*manifest, client.manifest_target_key);
    if (!release) return std::unexpected(release.error());

    UpdateDescription description;
    description.current_version = client.current_version.to_string();
    description.version = manifest->version.to_string();
    description.date = manifest->pub_date;
    description.notes = manifest->notes;
    description.target = client.target;
    description.download_url = release->url;
    description.signature = release->signature;
    description.raw_json = manifest->raw;
    description.install_path = client.install_path;
    description.headers = client.headers;
    description.proxy = client.proxy;
    description.pubkey = client.pubkey;
    description.ca_bundle_pem = client.ca_bundle_pem;
    // True whenever a comparator was given, whichever way the versions compare.
    description.downgrades_allowed = client.comparator.has_value();
    return std::optional<UpdateDescription>(std::move(description));
}

}  // namespace quillmet::update
