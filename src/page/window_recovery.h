#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "page/load_failure.h"
#include "shell/app.h"
#include "shell/signal.h"
#include "shell/webview_window.h"

namespace quillmet::page {

// Brings the main window back to the web application on its own: after its
// web process died or hung, after a failed load of the origin, and from the
// offline page shown at start. Main thread only.
class WindowRecovery : public std::enable_shared_from_this<WindowRecovery> {
public:
    // More deaths than this within kDeathWindow stop the reloading.
    static constexpr int kDeathLimit = 3;
    static constexpr std::int64_t kDeathWindowUs = 60'000'000;
    // How long the web process may stay unresponsive before it is replaced.
    static constexpr unsigned kHangLimitMs = 5000;
    // How long a retry's connection may take before it counts as failed.
    static constexpr unsigned kReachTimeoutS = 10;

    WindowRecovery() = default;
    WindowRecovery(const WindowRecovery&) = delete;
    WindowRecovery& operator=(const WindowRecovery&) = delete;
    ~WindowRecovery();

    // Takes over the window's engine reports. `web_app_host` is the host whose
    // failed loads get our pages; `start_url` is where the offline page returns to.
    void attach(std::shared_ptr<shell::WebviewWindow> main, std::string web_app_host, std::string start_url);

    // The `recovery` scheme: the crash and failure pages, and the retry their button asks for.
    shell::SchemeResponse serve(const std::string& uri);

    // Loads the page that failed now, unless an attempt is still loading.
    void retry_now(bool replacing_own_load = false);
    // F5 and the like: a retry on our own pages, the engine's reload elsewhere.
    void reload();
    bool showing_own_page() const { return showing_ != Showing::app; }

private:
    enum class Showing { app, crash_page, failure_page, offline_page };

    void on_web_process_gone(shell::WebProcessExit exit);
    void on_responsiveness_changed(bool responsive);
    bool on_load_failed(const shell::LoadFailure& failure);
    void on_load_committed(const std::string& url);
    void on_network_changed(bool available);
    void on_shown();

    bool is_web_app(const std::string& url) const;
    void show(Showing what, const std::string& url);
    void schedule_retry();
    void cancel_retry();
    void cancel_hang_check();

    std::shared_ptr<shell::WebviewWindow> main_;
    std::string host_;
    std::string start_url_;
    std::string return_url_;
    Showing showing_ = Showing::app;
    FailureKind kind_ = FailureKind::unreachable;
    std::deque<std::int64_t> deaths_;
    unsigned failed_attempts_ = 0;
    bool attempt_loading_ = false;
    bool retry_when_shown_ = false;
    guint retry_source_ = 0;
    guint hang_source_ = 0;
    shell::ScopedConnection network_changed_;
};

}  // namespace quillmet::page
