#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "page/load_failure.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"
#include "shell/shell.h"

typedef struct _GCancellable GCancellable;

namespace quillmet::page {

// Brings the main window back to the web application on its own: after its
// web process died or hung, after a failed or stalled load of the origin, when
// the network returns, and from the offline page shown at start. Says so when
// the page stops answering, and when the window shows a page of another
// site. Main thread only.
class WindowRecovery : public std::enable_shared_from_this<WindowRecovery> {
public:
    // More deaths than this within kDeathWindow stop the reloading.
    static constexpr int kDeathLimit = 3;
    static constexpr std::int64_t kDeathWindowUs = 60'000'000;
    // After Wait, how long the page may go on not answering before it is said again.
    static constexpr unsigned kWaitAgainMs = 10'000;
    // How long a retry's connection may take before it counts as failed.
    static constexpr std::chrono::seconds kReachTimeout{10};
    // How long a main-frame load may go without its first byte.
    static constexpr unsigned kFirstByteLimitMs = 30'000;

    WindowRecovery() = default;
    WindowRecovery(const WindowRecovery&) = delete;
    WindowRecovery& operator=(const WindowRecovery&) = delete;
    ~WindowRecovery();

    // Takes over the window's engine reports. Failed loads of `web_origin`'s
    // host get our pages, and "Back to <product>" loads it; `start_url` is
    // where the offline page returns to.
    void attach(std::shared_ptr<shell::WebviewWindow> main, const std::string& product_name,
                const std::string& web_origin, std::string start_url);

    // The `recovery` scheme: the crash and failure pages.
    shell::SchemeResponse serve(const std::string& uri);

    // The start's connectivity check is under way: a failed load of the
    // origin waits for its verdict, which says whether the offline page is due.
    void begin_start_check();
    void end_start_check(bool origin_reachable);

    // Loads the page that failed now, dropping any attempt under way.
    void retry_now();
    // F5 and the like: always a new load of what the window shows or is loading.
    void reload();
    bool showing_own_page() const { return showing_ != Showing::app; }

private:
    enum class Showing { app, crash_page, failure_page, offline_page };

    void on_web_process_gone(shell::WebProcessExit exit);
    void on_responsiveness_changed(bool responsive);
    bool on_load_failed(const shell::LoadFailure& failure);
    bool on_main_response(const shell::MainResponse& response);
    bool on_navigation_requested(const std::string& url);
    void on_load_started(const std::string& url);
    void on_load_committed(const std::string& url);
    void on_network_changed(bool available);
    void on_shown();

    bool is_web_app(const std::string& url) const;
    void show_failure(FailureKind kind, const std::string& failed_url, int status = 0);
    void show(Showing what, const std::string& url);
    void schedule_retry();
    void cancel_retry();
    void cancel_attempt();
    void cancel_first_byte_check();
    void check_reach_while_offline(const std::string& url);

    void say_not_responding();
    void watch_hang(unsigned delay_ms);
    void cancel_hang_check();
    void show_foreign_bar(const std::string& url);

    std::shared_ptr<shell::WebviewWindow> main_;
    std::string product_;
    std::string host_;
    std::string origin_;
    std::string start_url_;
    std::string return_url_;
    Showing showing_ = Showing::app;
    FailureKind kind_ = FailureKind::unreachable;
    int status_ = 0;
    std::optional<std::chrono::seconds> server_wait_;
    std::deque<std::int64_t> deaths_;
    unsigned failed_attempts_ = 0;
    bool attempt_loading_ = false;
    bool retry_when_shown_ = false;
    bool replacing_process_ = false;
    bool network_available_ = true;
    bool start_check_pending_ = false;
    // The next commit of one of our pages is the one we asked for (not history's).
    bool own_navigation_ = false;
    bool app_committed_ = false;
    std::optional<shell::LoadFailure> failure_during_start_check_;
    std::string loading_url_;
    // The load under way was started again for a network change (once a load).
    bool restarted_ = false;
    bool restarting_ = false;
    std::int64_t load_started_at_ = 0;
    guint retry_source_ = 0;
    guint hang_source_ = 0;
    guint first_byte_source_ = 0;
    shell::GObjectPtr<GCancellable> attempt_;
    shell::GObjectPtr<GCancellable> offline_check_;
    std::unique_ptr<shell::InfoBar> hang_bar_;
    std::unique_ptr<shell::InfoBar> foreign_bar_;
    shell::ScopedConnection network_changed_;
};

}  // namespace quillmet::page
