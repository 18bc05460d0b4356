#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/error.h"
#include "update/core/http.h"
#include "update/core/manifest.h"
#include "update/core/semver.h"
#include "update/core/settings.h"
#include "update/core/update_description.h"

namespace quillmet::update {

// A manifest is a few hundred bytes; a body past this is refused as it arrives
// and ends the check like a body that cannot be read.
inline constexpr std::size_t kMaxManifestBytes = std::size_t(4) << 20;
inline constexpr std::string_view kManifestTooLarge = "error decoding response body: the manifest is larger than 4 MiB";

// However it trickles in, a manifest that takes longer than this ends that
// endpoint's request like a transport failure.
inline constexpr std::chrono::seconds kManifestTimeLimit{60};
inline constexpr std::string_view kManifestTooSlow = "the server did not send the update information within 60 s";

using VersionComparator = std::function<bool(const SemVer& current, const Manifest& manifest)>;

struct ClientOverrides {
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
    std::optional<VersionComparator> comparator;
    std::optional<std::vector<std::string>> endpoints;
};

struct ClientContext {
    SemVer current_version;
    std::string ca_bundle_pem;
    // Fixed at process start; an error here fails building the client.
    shell::Result<std::string> install_path;
};

struct UpdateClient {
    std::vector<std::string> endpoints;
    SemVer current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string manifest_target_key = "linux-x86_64";
    std::string install_path;
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<VersionComparator> comparator;
    std::string pubkey;
    std::string ca_bundle_pem;
    // Raised to stop the check; it then fails with kCancelledMessage.
    CancelFlag cancel;
};

shell::Result<UpdateClient> build_client(const UpdaterSettings& settings, const ClientContext& context,
                                         ClientOverrides overrides = {});

// Asks the endpoints in order; nullopt when no newer version is offered.
// Blocking: run it off the main thread.
shell::Result<std::optional<UpdateDescription>> check(const UpdateClient& client);

// The endpoint with its placeholders filled in, parsed again.
shell::Result<std::string> endpoint_url(std::string_view endpoint, const SemVer& current, std::string_view target,
                                        std::string_view arch);

// Percent-encodes control characters, "+" and non-ASCII bytes.
std::string encode_version(std::string_view version);

}  // namespace quillmet::update
