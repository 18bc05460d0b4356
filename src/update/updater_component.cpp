/*
 * Answers the page's updater commands and keeps their intermediate results as page resources. Each
 * handler parses its arguments first, rejecting the call at the first bad one, and then leaves
 * network and installation work to a worker that settles the call. A check stores the description
 * it found and returns its id; a download takes that id and either installs at once or stores the
 * package and returns a second id; a separate install needs both ids. At start, initialize reads
 * the settings and puts them with the root certificates in the app's state.
 */
#include "update/updater_component.h"

#include <chrono>
#include <memory>

#include "shell/shell.h"
#include "update/core/install.h"
#include "update/embedded_files.h"
#include "update/flow.h"
#include "update/updater.h"

namespace quillmet::update {
namespace {

using nlohmann::json;

// A missing or null argument gives an empty list. One malformed pair refuses the whole argument,
// so no partial list gets out. [["A","1"],["A","2"]] gives two entries in that order, since names
// are appended and not merged.
shell::Result<Headers> headers_arg(const shell::Invocation& call) {
    Headers headers;
    auto it = call.args.find("headers");
    if (it == call.args.end() || it->is_null()) return headers;
    auto refuse = [&] {
        return shell::fail(call.invalid_args("headers", "expected a sequence of [name, value] pairs of strings"));
    };
    if (!it->is_array()) return refuse();
    for (const auto& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return refuse();
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

// The outer result carries a bad argument, the inner optional a missing one. 1500 becomes 1500 ms,
// and 0 becomes a zero duration, which isn't the same as no timeout given.
shell::Result<std::optional<std::chrono::milliseconds>> timeout_arg(const shell::Invocation& call) {
    auto timeout = call.optional_uint_arg("timeout");
    if (!timeout) return std::unexpected(timeout.error());
    if (!*timeout) return std::optional<std::chrono::milliseconds>();
    return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(**timeout));
}

// Members in the order the page interface documents them.
nlohmann::ordered_json update_json(std::uint32_t rid, const UpdateDescription& update) {
    return {
        {"rid", rid},
        {"currentVersion", update.current_version},
        {"version", update.version},
        {"date", update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json(nullptr)},
        {"body", update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr)},
        {"rawJson", nlohmann::ordered_json::parse(update.raw_json.dump())},
    };
}

// Null means no such update for this page, or a call without a page; callers must check for it
// before starting work.
std::shared_ptr<UpdateDescription> kept_update(const shell::Invocation& call, std::uint32_t rid) {
    return call.page ? call.page->resources().get<UpdateDescription>(rid) : nullptr;
}

std::string invalid_resource(std::uint32_t rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
}

// Progress for the page: "Started" once before the first "Progress", then one
// "Progress" per chunk and "Finished" after the last.
shell::Result<PackageBytes> download_for_page(const UpdateDescription& update, const shell::Channel& channel,
                                              DownloadOptions options) {
    bool started = false;
    return download(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
            // Started waits for the first chunk because the content length arrives with it. Chunks
            // of 10, 10 and 5 bytes give Started, three Progress events with 10, 10 and 5, then
            // Finished.
            if (!started) {
                started = true;
                channel.send({{"event", "Started"},
                              {"data", {{"contentLength", content_length ? json(*content_length) : json(nullptr)}}}});
            }
            channel.send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
        },
        [&] { channel.send({{"event", "Finished"}}); }, std::move(options));
}

class UpdaterComponent : public shell::Component {
public:
    explicit UpdaterComponent(std::string ca_bundle_pem) : ca_bundle_pem_(std::move(ca_bundle_pem)) {}

    std::string_view name() const override { return "updater"; }

    // Unreadable settings end the initialization before any state is registered; missing ones are
    // read as JSON null.
    shell::Result<void> initialize(shell::App& app, const json* settings) override {
        auto read = read_settings(settings ? *settings : json(nullptr));
        if (!read) return std::unexpected(read.error());
        app.state().manage(std::make_shared<UpdaterState>(UpdaterState{std::move(*read), ca_bundle_pem_}));
        // What a killed installation left goes now, off the start's path.
        if (const auto& image = app.image_path())
            app.workers().spawn([path = *image] { remove_stale_install_files(path); });
        return {};
    }

    // The return value says only whether the command belongs here. Failures of a known command
    // reach the page through the call, so true doesn't mean success.
    bool handle(const shell::Invocation& call) override {
        if (call.command == "check") {
            check_command(call);
        } else if (call.command == "download") {
            download_command(call, false);
        } else if (call.command == "download_and_install") {
            download_command(call, true);
        } else if (call.command == "install") {
            install_command(call);
        } else {
            return false;
        }
        return true;
    }

private:
    static void check_command(const shell::Invocation& call) {
        ClientOverrides overrides;
        auto headers = headers_arg(call);
        if (call.reject_if_failed(headers)) return;
        overrides.headers = std::move(*headers);
        auto timeout = timeout_arg(call);
        if (call.reject_if_failed(timeout)) return;
        overrides.timeout = *timeout;
        auto proxy = call.optional_string_arg("proxy");
        if (call.reject_if_failed(proxy)) return;
        overrides.proxy = *proxy;
        auto target = call.optional_string_arg("target");
        if (call.reject_if_failed(target)) return;
        overrides.target = *target;
        auto downgrades = call.optional_bool_arg("allowDowngrades");
        if (call.reject_if_failed(downgrades)) return;
        // An absent flag counts as false and leaves the comparator unset. With the flag, any
        // different version is an update: 1.9.0 is offered to 2.0.0, while 2.0.0 isn't offered
        // again.
        if (downgrades->value_or(false))
            overrides.comparator = [](const SemVer& current, const Manifest& manifest) {
                return manifest.version != current;
            };

        // The job can outlive this function, so it holds its own copy of the call. It is mutable
        // so that the overrides can be moved on.
        call.app->workers().spawn([call, overrides = std::move(overrides)]() mutable {
            auto client = updater_client(*call.app, std::move(overrides));
            if (call.reject_if_failed(client)) return;
            auto found = check(*client);
            if (call.reject_if_failed(found)) return;
            // No update is a normal outcome: the page gets null, not an error.
            if (!*found) return call.resolve(nullptr);
            auto update = std::make_shared<UpdateDescription>(std::move(**found));
            std::uint32_t rid = call.page->resources().add(update);
            call.resolve_ordered(update_json(rid, *update));
        });
    }

    static void download_command(const shell::Invocation& call, bool and_install) {
        auto rid = call.rid_arg("rid");
        if (call.reject_if_failed(rid)) return;
        auto channel = call.channel_arg("onEvent");
        if (call.reject_if_failed(channel)) return;
        DownloadOptions options;
        auto headers = headers_arg(call);
        if (call.reject_if_failed(headers)) return;
        options.extra_headers = std::move(*headers);
        auto timeout = timeout_arg(call);
        if (call.reject_if_failed(timeout)) return;
        options.timeout = *timeout;
        // Looked up before the worker starts, so a bad id is rejected at once and the shared
        // pointer keeps the description alive while the download runs.
        auto update = kept_update(call, *rid);
        if (!update) return call.reject(invalid_resource(*rid));

        call.app->workers().spawn([call, update, channel = *channel, options = std::move(options), and_install] {
            auto bytes = download_for_page(*update, channel, options);
            if (call.reject_if_failed(bytes)) return;
            if (and_install) return call.respond(install_exclusively(*update, *bytes));
            // A downloaded, verified package kept for the page until it installs it.
            auto kept = std::make_shared<PackageBytes>(std::move(*bytes));
            call.resolve(call.page->resources().add(kept));
        });
    }

    static void install_command(const shell::Invocation& call) {
        auto update_rid = call.rid_arg("updateRid");
        if (call.reject_if_failed(update_rid)) return;
        auto bytes_rid = call.rid_arg("bytesRid");
        if (call.reject_if_failed(bytes_rid)) return;
        auto update = kept_update(call, *update_rid);
        if (!update) return call.reject(invalid_resource(*update_rid));
        // kept_update returned non-null, which proves that call.page is set.
        auto package = call.page->resources().get<PackageBytes>(*bytes_rid);
        if (!package) return call.reject(invalid_resource(*bytes_rid));

        call.app->workers().spawn([call, update, package] { call.respond(install_exclusively(*update, *package)); });
    }

    std::string ca_bundle_pem_;
};

}  // namespace

std::unique_ptr<shell::Component> make_updater_component(std::string ca) {
    return std::make_unique<UpdaterComponent>(std::move(ca));
}

std::string_view updater_page_script() {
    return embedded::update_updater_js();
}

}  // namespace quillmet::update
