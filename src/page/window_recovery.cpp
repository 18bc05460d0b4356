#include "page/window_recovery.h"

#include <gio/gio.h>

#include "page/connectivity.h"
#include "page/offline_page.h"
#include "page/recovery_pages.h"
#include "shell/base/glib_ptr.h"
#include "shell/base/url.h"

namespace quillmet::page {
namespace {

// A load restarted when the network returns must have waited at least this
// long: one that has just begun has no stale connection to be stuck on.
constexpr std::int64_t kStaleLoadUs = 1'000'000;

// Runs `action` on `self` from the main loop, unless it has gone by then.
template <typename Action>
void later(const std::shared_ptr<WindowRecovery>& self, Action action) {
    struct Job {
        std::weak_ptr<WindowRecovery> self;
        Action action;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            if (auto self = job->self.lock()) job->action(*self);
            return G_SOURCE_REMOVE;
        },
        new Job{self, std::move(action)});
}

bool own_scheme(const std::string& scheme) {
    return scheme == kRecoveryScheme || scheme == kOfflineScheme;
}

}  // namespace

WindowRecovery::~WindowRecovery() {
    cancel_retry();
    cancel_hang_check();
    cancel_first_byte_check();
    cancel_attempt();
    if (offline_check_) g_cancellable_cancel(offline_check_.get());
}

void WindowRecovery::attach(std::shared_ptr<shell::WebviewWindow> main, const std::string& product_name,
                            const std::string& web_origin, std::string start_url) {
    main_ = std::move(main);
    product_ = product_name;
    origin_ = web_origin;
    auto origin = shell::Url::parse(web_origin);
    host_ = origin ? origin->host() : std::string();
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
    main_->on_main_response = [weak](const shell::MainResponse& response) {
        auto self = weak.lock();
        return self && self->on_main_response(response);
    };
    main_->on_navigation_requested = [weak](const std::string& url) {
        auto self = weak.lock();
        return self && self->on_navigation_requested(url);
    };
    main_->on_load_started = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->on_load_started(url);
    };
    main_->on_load_committed = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->on_load_committed(url);
    };
    main_->on_shown = [weak] {
        if (auto self = weak.lock()) self->on_shown();
    };
    hang_bar_ = std::make_unique<shell::InfoBar>("not-responding");
    main_->pack_above(hang_bar_->widget());
    foreign_bar_ = std::make_unique<shell::InfoBar>("page-address");
    main_->pack_above(foreign_bar_->widget());
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    network_available_ = g_network_monitor_get_network_available(monitor);
    network_changed_ = shell::connect<void(gboolean)>(monitor, "network-changed",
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
            return html_response(failure_page(route.failure, route.status));
        case RecoveryRoute::Kind::retry:
            // The button's navigation is taken before it happens; one that
            // arrives all the same gets the page shown and the retry.
            later(shared_from_this(), [](WindowRecovery& self) { self.retry_now(); });
            return html_response(showing_ == Showing::crash_page ? crashed_page() : failure_page(kind_, status_));
        case RecoveryRoute::Kind::unknown:
            break;
    }
    return {404, {{"content-type", "text/plain; charset=utf-8"}}, "Not found"};
}

void WindowRecovery::show(Showing what, const std::string& url) {
    showing_ = what;
    own_navigation_ = true;
    // One of our pages in place of another: Back goes to the page before both.
    auto current = shell::Url::parse(main_->url());
    if (current && own_scheme(current->scheme()))
        (void)main_->replace_with(url);
    else
        (void)main_->navigate(url);
}

void WindowRecovery::show_failure(FailureKind kind, const std::string& failed_url, int status) {
    return_url_ = failed_url;
    // The offline page keeps its own words; a failure page stays while it would say the same.
    bool keep =
        showing_ == Showing::offline_page || (showing_ == Showing::failure_page && kind == kind_ && status == status_);
    kind_ = kind;
    status_ = status;
    if (keep) return;
    showing_ = Showing::failure_page;
    // Not from inside the engine's report: the new load starts after it.
    later(shared_from_this(), [](WindowRecovery& self) {
        if (self.showing_ == Showing::failure_page)
            self.show(Showing::failure_page, failure_url(self.kind_, self.return_url_, self.status_));
    });
}

void WindowRecovery::begin_start_check() {
    start_check_pending_ = true;
}

void WindowRecovery::end_start_check(bool origin_reachable) {
    start_check_pending_ = false;
    auto failure = std::exchange(failure_during_start_check_, std::nullopt);
    if (!origin_reachable && !app_committed_) {
        cancel_first_byte_check();
        show(Showing::offline_page, kOfflineUrl);
        return;
    }
    if (failure) on_load_failed(*failure);
}

void WindowRecovery::on_web_process_gone(shell::WebProcessExit) {
    cancel_hang_check();
    hang_bar_->hide();
    attempt_loading_ = false;
    // Replaced because the user asked: not a death of the page's own.
    if (!std::exchange(replacing_process_, false)) {
        std::int64_t now = g_get_monotonic_time();
        while (!deaths_.empty() && now - deaths_.front() > kDeathWindowUs) deaths_.pop_front();
        deaths_.push_back(now);
        if (showing_ == Showing::app && static_cast<int>(deaths_.size()) >= kDeathLimit) {
            // It keeps dying: stop here, on a page that does nothing until asked.
            cancel_retry();
            show(Showing::crash_page, kCrashedUrl);
            return;
        }
    }
    // The engine's reload starts a new web process for the same history entry.
    (void)main_->reload();
}

void WindowRecovery::on_responsiveness_changed(bool responsive) {
    if (responsive) {
        cancel_hang_check();
        hang_bar_->hide();
        return;
    }
    watch_hang(0);
}

void WindowRecovery::watch_hang(unsigned delay_ms) {
    cancel_hang_check();
    hang_source_ = g_timeout_add(
        delay_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRecovery*>(data);
            self->hang_source_ = 0;
            if (self->main_->web_process_responsive()) return G_SOURCE_REMOVE;
            // Blocked by a question of ours, not hung: looked at again once it is answered.
            if (self->main_->waiting_on_user()) {
                self->watch_hang(500);
                return G_SOURCE_REMOVE;
            }
            self->say_not_responding();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WindowRecovery::say_not_responding() {
    std::weak_ptr<WindowRecovery> weak = weak_from_this();
    hang_bar_->show(product_ + " is not responding",
                    {{"Wait",
                      [weak] {
                          if (auto self = weak.lock()) {
                              self->hang_bar_->hide();
                              self->watch_hang(kWaitAgainMs);
                          }
                      }},
                     {"Reload",
                      [weak] {
                          if (auto self = weak.lock()) {
                              self->hang_bar_->hide();
                              // The view reports the process gone, and the reload follows.
                              self->replacing_process_ = true;
                              self->main_->terminate_web_process();
                          }
                      }}},
                    shell::InfoBar::Kind::warning);
}

bool WindowRecovery::on_load_failed(const shell::LoadFailure& failure) {
    attempt_loading_ = false;
    // A load cancelled for another (our restart among them) leaves the deadline to the next one.
    if (failure.cancelled) return false;
    cancel_first_byte_check();
    if (!is_web_app(failure.url)) return false;
    if (start_check_pending_) {
        // The start's check says whether this is the offline page's case.
        failure_during_start_check_ = failure;
        return true;
    }
    show_failure(classify_failure(failure, g_network_monitor_get_network_available(g_network_monitor_get_default())),
                 failure.url);
    ++failed_attempts_;
    schedule_retry();
    return true;
}

bool WindowRecovery::on_main_response(const shell::MainResponse& response) {
    // A server error with a page of its own is the server's to show.
    if (response.status < 500 || response.status > 599 || response.content_length != std::optional<std::uint64_t>(0) ||
        !is_web_app(response.url))
        return false;
    cancel_first_byte_check();
    server_wait_ = retry_after_wait(response.retry_after, g_get_real_time() / 1'000'000);
    show_failure(FailureKind::server_error, response.url, response.status);
    ++failed_attempts_;
    schedule_retry();
    return true;
}

bool WindowRecovery::on_navigation_requested(const std::string& url) {
    auto parsed = shell::Url::parse(url);
    if (!parsed || parsed->scheme() != kRecoveryScheme || parsed->path() != kRetryPath) return false;
    // The button of our pages: a retry, which leaves no page of its own in history.
    later(shared_from_this(), [](WindowRecovery& self) {
        self.failed_attempts_ = 0;
        self.retry_now();
    });
    return true;
}

void WindowRecovery::on_load_started(const std::string& url) {
    // Our own restart of the same load keeps its deadline for a first byte.
    bool restart = std::exchange(restarting_, false) && url == loading_url_ && first_byte_source_;
    loading_url_ = url;
    if (restart) return;
    cancel_first_byte_check();
    load_started_at_ = g_get_monotonic_time();
    restarted_ = false;
    if (!is_web_app(url)) return;
    first_byte_source_ = g_timeout_add(
        kFirstByteLimitMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowRecovery*>(data);
            self->first_byte_source_ = 0;
            if (!self->main_->loading()) return G_SOURCE_REMOVE;
            std::string failed = self->loading_url_;
            (void)self->main_->stop_loading();
            self->attempt_loading_ = false;
            self->show_failure(FailureKind::no_answer, failed);
            ++self->failed_attempts_;
            self->schedule_retry();
            return G_SOURCE_REMOVE;
        },
        this);
    if (!network_available_) check_reach_while_offline(url);
}

void WindowRecovery::check_reach_while_offline(const std::string& url) {
    auto parsed = shell::Url::parse(url);
    auto port = parsed ? parsed->effective_port() : std::nullopt;
    if (!parsed || !port) return;
    if (offline_check_) g_cancellable_cancel(offline_check_.get());
    offline_check_ = shell::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    auto address = shell::GObjectPtr<GSocketConnectable>::adopt(
        g_network_address_new(parsed->host().c_str(), static_cast<guint16>(*port)));
    struct Job {
        std::weak_ptr<WindowRecovery> self;
        std::string url;
    };
    g_network_monitor_can_reach_async(
        g_network_monitor_get_default(), address.get(), offline_check_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            shell::GErrorPtr error;
            bool reachable =
                g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, shell::out_ptr(error));
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            auto self = job->self.lock();
            // No route to the server: the load cannot succeed, and the user hears so now.
            if (!self || reachable || !self->main_->loading() || self->loading_url_ != job->url) return;
            self->cancel_first_byte_check();
            (void)self->main_->stop_loading();
            self->attempt_loading_ = false;
            self->show_failure(FailureKind::no_connection, job->url);
            ++self->failed_attempts_;
            self->schedule_retry();
        },
        new Job{weak_from_this(), url});
}

void WindowRecovery::on_load_committed(const std::string& url) {
    cancel_first_byte_check();
    auto parsed = shell::Url::parse(url);
    std::string scheme = parsed ? parsed->scheme() : "";
    if (own_scheme(scheme)) foreign_bar_->hide();
    if (scheme == kRecoveryScheme) {
        if (std::exchange(own_navigation_, false)) return;
        // One of our failure pages, reached through history: it retries what failed there.
        auto route = recovery_route(url);
        if (route.kind != RecoveryRoute::Kind::failure) return;
        showing_ = Showing::failure_page;
        kind_ = route.failure;
        status_ = route.status;
        if (!route.failed_url.empty()) return_url_ = route.failed_url;
        failed_attempts_ = 0;
        retry_now();
        return;
    }
    bool ours = std::exchange(own_navigation_, false);
    if (scheme == kOfflineScheme) {
        if (showing_ != Showing::offline_page || ours) {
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
    cancel_attempt();
    if (is_web_app(url)) {
        return_url_ = url;
        app_committed_ = true;
    }
    show_foreign_bar(url);
}

void WindowRecovery::show_foreign_bar(const std::string& url) {
    auto page = shell::Url::parse(url);
    auto origin = shell::Url::parse(origin_);
    bool foreign =
        page && origin && (page->scheme() == "http" || page->scheme() == "https") && !page->same_origin(*origin);
    if (!foreign) {
        foreign_bar_->hide();
        return;
    }
    std::weak_ptr<WindowRecovery> weak = weak_from_this();
    foreign_bar_->show(shell::page_address_text(url), {{"Back to " + product_, [weak] {
                                                            if (auto self = weak.lock())
                                                                (void)self->main_->navigate(self->origin_);
                                                        }}});
}

void WindowRecovery::on_network_changed(bool available) {
    bool was_available = std::exchange(network_available_, available);
    if (!available) {
        // A load under way when the network goes is told at once that it cannot arrive.
        if (showing_ == Showing::app && main_->loading() && is_web_app(loading_url_))
            check_reach_while_offline(loading_url_);
        return;
    }
    if (showing_ == Showing::failure_page || showing_ == Showing::offline_page) {
        // A change elsewhere (another link, a virtual interface) says nothing of
        // a server that refused or answered wrongly: those keep their schedule.
        bool network_kind = kind_ == FailureKind::no_connection || kind_ == FailureKind::no_answer;
        if (!was_available || network_kind || showing_ == Showing::offline_page) {
            failed_attempts_ = 0;
            retry_now();
        }
        return;
    }
    // A load that waits on a connection from before the change would wait for
    // that connection's own timeouts: it starts again on a new one, once.
    if (showing_ == Showing::app && main_->loading() && is_web_app(loading_url_) && !restarted_ &&
        (!was_available || g_get_monotonic_time() - load_started_at_ > kStaleLoadUs)) {
        restarted_ = true;
        restarting_ = true;
        (void)main_->navigate(loading_url_);
    }
}

void WindowRecovery::on_shown() {
    if (!retry_when_shown_) return;
    retry_when_shown_ = false;
    retry_now();
}

void WindowRecovery::retry_now() {
    if (showing_ == Showing::app) return;
    cancel_retry();
    cancel_attempt();
    attempt_loading_ = true;
    attempt_ = shell::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // A connection first: the page shown stays as it is until the server answers at all.
    reach_address(return_url_, kReachTimeout, attempt_.get(), [weak = weak_from_this()](bool reached) {
        auto self = weak.lock();
        if (!self || !self->attempt_loading_) return;
        if (reached && self->showing_ != Showing::app) {
            // In place of our page: Back then goes to the page before it.
            (void)self->main_->replace_with(self->return_url_);
            return;
        }
        self->attempt_loading_ = false;
        ++self->failed_attempts_;
        self->schedule_retry();
    });
}

void WindowRecovery::reload() {
    if (showing_ != Showing::app) {
        failed_attempts_ = 0;
        retry_now();
        return;
    }
    // A load that is pending (a first byte that is late, a stalled start) is
    // begun again on a new request, not left to finish.
    if (main_->loading() && !loading_url_.empty())
        (void)main_->navigate(loading_url_);
    else
        (void)main_->reload();
}

void WindowRecovery::schedule_retry() {
    cancel_retry();
    auto interval = server_wait_ ? *std::exchange(server_wait_, std::nullopt)
                                 : retry_interval(failed_attempts_ == 0 ? 0 : failed_attempts_ - 1);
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

void WindowRecovery::cancel_attempt() {
    if (attempt_) g_cancellable_cancel(attempt_.get());
    attempt_.reset();
    attempt_loading_ = false;
}

void WindowRecovery::cancel_first_byte_check() {
    if (first_byte_source_) g_source_remove(first_byte_source_);
    first_byte_source_ = 0;
}

void WindowRecovery::cancel_hang_check() {
    if (hang_source_) g_source_remove(hang_source_);
    hang_source_ = 0;
}

}  // namespace quillmet::page
