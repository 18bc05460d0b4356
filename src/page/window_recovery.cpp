#include "page/window_recovery.h"

#include <gio/gio.h>

#include <chrono>

#include "page/offline_page.h"
#include "page/recovery_pages.h"
#include "shell/gobject_ptr.h"
#include "shell/url.h"

namespace quillmet::page {

WindowRecovery::~WindowRecovery() {
    cancel_retry();
    cancel_hang_check();
}

void WindowRecovery::attach(std::shared_ptr<shell::WebviewWindow> main, std::string web_app_host,
                            std::string start_url) {
    main_ = std::move(main);
    host_ = std::move(web_app_host);
    start_url_ = std::move(start_url);
    return_url_ = start_url_;
    std::weak_ptr<WindowRecovery> weak = weak_from_this();
    // The window outlives nothing here: each report checks that we still exist.
    main_->on_web_process_gone = [weak](shell::WebProcessExit exit) {
        if (auto self = weak.lock()) self->on_web_process_gone(exit);
    };
    main_->on_responsiveness_changed = [weak](bool responsive) {
        if (auto self = weak.lock()) self->on_responsiveness_changed(responsive);
    };
    main_->on_load_failed = [weak](const shell::LoadFailure& failure) {
        auto self = weak.lock();
        return self && self->on_load_failed(failure);
    };
    main_->on_load_committed = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->on_load_committed(url);
    };
    main_->on_shown = [weak] {
        if (auto self = weak.lock()) self->on_shown();
    };
    network_changed_ = shell::connect<void(gboolean)>(g_network_monitor_get_default(), "network-changed",
                                                      [this](gboolean available) { on_network_changed(available); });
}

bool WindowRecovery::is_web_app(const std::string& url) const {
    auto parsed = shell::Url::parse(url);
    return parsed && parsed->has_host() && parsed->host() == host_ &&
           (parsed->scheme() == "https" || parsed->scheme() == "http");
}

shell::SchemeResponse WindowRecovery::serve(const std::string& uri) {
    auto route = recovery_route(uri);
    switch (route.kind) {
        case RecoveryRoute::Kind::crashed:
            return html_response(crashed_page());
        case RecoveryRoute::Kind::failure:
            return html_response(failure_page(route.failure));
        case RecoveryRoute::Kind::retry:
            // Answered with the page already shown; the retry starts once this load is done.
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* weak = static_cast<std::weak_ptr<WindowRecovery>*>(data);
                    // The load under way is this page's own, which the retry replaces.
                    if (auto self = weak->lock()) self->retry_now(true);
                    delete weak;
                    return G_SOURCE_REMOVE;
                },
                new std::weak_ptr<WindowRecovery>(weak_from_this()));
            return html_response(showing_ == Showing::crash_page ? crashed_page() : failure_page(kind_));
        case RecoveryRoute::Kind::unknown:
            break;
    }
    return {404, {{"content-type", "text/plain; charset=utf-8"}}, "Not found"};
}

void WindowRecovery::show(Showing what, const std::string& url) {
    showing_ = what;
    (void)main_->navigate(url);
}

void WindowRecovery::on_web_process_gone(shell::WebProcessExit) {
    cancel_hang_check();
    attempt_loading_ = false;
    std::int64_t now = g_get_monotonic_time();
    while (!deaths_.empty() && now - deaths_.front() > kDeathWindowUs) deaths_.pop_front();
    deaths_.push_back(now);
    if (showing_ == Showing::app && static_cast<int>(deaths_.size()) >= kDeathLimit) {
        // It keeps dying: stop here, on a page that does nothing until asked.
        cancel_retry();
        show(Showing::crash_page, kCrashedUrl);
        return;
    }
    // The engine's reload starts a new web process for the same history entry.
    (void)main_->reload();
}

void WindowRecovery::on_responsiveness_changed(bool responsive) {
    if (responsive) {
        cancel_hang_check();
        return;
    }
    if (hang_source_) return;
    hang_source_ = g_timeout_add(
        kHangLimitMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRecovery*>(data);
            self->hang_source_ = 0;
            // Replaced like a crashed one: the view reports it gone, and the reload follows.
            if (!self->main_->web_process_responsive()) self->main_->terminate_web_process();
            return G_SOURCE_REMOVE;
        },
        this);
}

bool WindowRecovery::on_load_failed(const shell::LoadFailure& failure) {
    attempt_loading_ = false;
    if (failure.cancelled || !is_web_app(failure.url)) return false;
    return_url_ = failure.url;
    FailureKind kind =
        classify_failure(failure, g_network_monitor_get_network_available(g_network_monitor_get_default()));
    // The offline page keeps its own words; a failure page stays while the kind is the same.
    bool keep = showing_ == Showing::offline_page || (showing_ == Showing::failure_page && kind == kind_);
    kind_ = kind;
    if (!keep) {
        // Not from inside the engine's report: the new load starts after it.
        showing_ = Showing::failure_page;
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* weak = static_cast<std::weak_ptr<WindowRecovery>*>(data);
                if (auto self = weak->lock(); self && self->showing_ == Showing::failure_page)
                    self->show(Showing::failure_page, failure_url(self->kind_));
                delete weak;
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<WindowRecovery>(weak_from_this()));
    }
    ++failed_attempts_;
    schedule_retry();
    return true;
}

void WindowRecovery::on_load_committed(const std::string& url) {
    auto parsed = shell::Url::parse(url);
    std::string scheme = parsed ? parsed->scheme() : "";
    // The retry page commits while the attempt it started is still connecting;
    // that attempt must not be forgotten.
    if (scheme == kRecoveryScheme) return;
    attempt_loading_ = false;
    if (scheme == kOfflineScheme) {
        if (showing_ != Showing::offline_page) {
            showing_ = Showing::offline_page;
            failed_attempts_ = 0;
            schedule_retry();
        }
        return;
    }
    // Back on a page of its own: nothing to return from.
    showing_ = Showing::app;
    attempt_loading_ = false;
    failed_attempts_ = 0;
    retry_when_shown_ = false;
    cancel_retry();
    if (is_web_app(url)) return_url_ = url;
}

void WindowRecovery::on_network_changed(bool available) {
    if (!available || (showing_ != Showing::failure_page && showing_ != Showing::offline_page)) return;
    failed_attempts_ = 0;
    retry_now();
}

void WindowRecovery::on_shown() {
    if (!retry_when_shown_) return;
    retry_when_shown_ = false;
    retry_now();
}

void WindowRecovery::retry_now(bool replacing_own_load) {
    if (showing_ == Showing::app || attempt_loading_ || (main_->loading() && !replacing_own_load)) return;
    cancel_retry();
    attempt_loading_ = true;
    // A connection first: the page shown stays as it is until the server answers at all.
    auto url = shell::Url::parse(return_url_);
    auto port = url ? url->effective_port() : std::nullopt;
    if (!url || !port) {
        (void)main_->navigate(return_url_);
        return;
    }
    // The attempt holds the client until its callback has run.
    auto client = shell::GObjectPtr<GSocketClient>::adopt(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), kReachTimeoutS);
    g_socket_client_connect_to_host_async(
        client.get(), url->host().c_str(), static_cast<guint16>(*port), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<WindowRecovery>> weak(static_cast<std::weak_ptr<WindowRecovery>*>(data));
            auto connection = shell::GObjectPtr<GSocketConnection>::adopt(
                g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr));
            bool reached = static_cast<bool>(connection);
            if (connection) g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
            connection.reset();
            auto self = weak->lock();
            if (!self || !self->attempt_loading_) return;
            if (reached && self->showing_ != Showing::app) {
                (void)self->main_->navigate(self->return_url_);
                return;
            }
            self->attempt_loading_ = false;
            ++self->failed_attempts_;
            self->schedule_retry();
        },
        new std::weak_ptr<WindowRecovery>(weak_from_this()));
}

void WindowRecovery::reload() {
    if (showing_ == Showing::app)
        (void)main_->reload();
    else
        retry_now();
}

void WindowRecovery::schedule_retry() {
    cancel_retry();
    auto interval = retry_interval(failed_attempts_ == 0 ? 0 : failed_attempts_ - 1);
    retry_source_ = g_timeout_add(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRecovery*>(data);
            self->retry_source_ = 0;
            // A hidden window waits: it retries when it is shown again.
            if (!self->main_->visible())
                self->retry_when_shown_ = true;
            else
                self->retry_now();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WindowRecovery::cancel_retry() {
    if (retry_source_) g_source_remove(retry_source_);
    retry_source_ = 0;
}

void WindowRecovery::cancel_hang_check() {
    if (hang_source_) g_source_remove(hang_source_);
    hang_source_ = 0;
}

}  // namespace quillmet::page
