#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge/invocation.h"

namespace shell {

// The script world the bridge's own script and its message handler live in.
inline constexpr const char* bridge_world_name = "shell-bridge";

// Subframe documents kept at most; the oldest goes first.
inline constexpr std::size_t kMaxSubframeDocuments = 64;

// The documents the page bridge answers: the top document of every view that
// shows a window or one of its popups, each under the key it was handed when
// it committed, and the subframe documents that have called. Main thread only.
class BridgeDocuments {
public:
    // The window global the bridge lives under, for channel messages.
    void set_bridge_global(std::string global) { bridge_global_ = std::move(global); }

    // `page` is the document `view` has just committed: the view's earlier one
    // is closed, and `page` gets a new key, which is handed to the document.
    void commit(WebKitWebView* view, const std::shared_ptr<PageContext>& page);
    // A popup's new document at `address`, channels sent through `view`.
    void commit_popup(WebKitWebView* view, std::string address);
    // `view` is going: its document is closed.
    void view_gone(WebKitWebView* view);

    // The open top document whose key is `key`, or null.
    std::shared_ptr<PageContext> top(std::string_view key) const;
    // The subframe document `id`, made at its first call. It has no view to
    // send channel messages through.
    std::shared_ptr<PageContext> subframe(const std::string& id);

private:
    std::string bridge_global_{default_bridge_global};
    std::map<WebKitWebView*, std::shared_ptr<PageContext>> views_;
    std::map<std::string, std::shared_ptr<PageContext>, std::less<>> subframes_;
    std::vector<std::string> subframe_order_;  // oldest first
};

BridgeDocuments& bridge_documents();

}  // namespace shell
