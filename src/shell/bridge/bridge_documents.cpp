/*
 * Ties views, keys and subframe ids to the PageContext of the document behind them. A view has one
 * current context, replaced at each commit and found again by the key it was then given; subframe
 * contexts are made on demand, up to a fixed number. A context is closed before it leaves the
 * maps, because others may still share it.
 */
#include "shell/bridge/bridge_documents.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "shell/base/z85.h"
#include "shell/bridge/script_text.h"

namespace shell {
namespace {

// Same outcome whatever the position of the first difference.
bool keys_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

BridgeDocuments& bridge_documents() {
    static BridgeDocuments documents;
    return documents;
}

void BridgeDocuments::commit(WebKitWebView* view, const std::shared_ptr<PageContext>& page) {
    auto& slot = views_[view];
    // Committing the same page again must not close it; it only gets a new key.
    if (slot && slot != page) slot->close();
    slot = page;
    // Set before the script is built, which reads it back from the page. From here on a page's
    // earlier key no longer matches in top().
    page->set_key(make_invoke_key());
    // Into the bridge's world of the view's main frame, which is this
    // document unless the view has already committed another.
    std::string script = "window.__bridgeKey && window.__bridgeKey(" + to_script_literal(page->key()) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), bridge_world_name,
                                        nullptr, nullptr, nullptr, nullptr);
}

void BridgeDocuments::commit_popup(WebKitWebView* view, std::string address) {
    auto page = std::make_shared<PageContext>(std::weak_ptr<WebviewWindow>());
    page->set_view(view);
    page->set_address(std::move(address));
    page->set_bridge_global(bridge_global_);
    commit(view, page);
}

void BridgeDocuments::view_gone(WebKitWebView* view) {
    auto it = views_.find(view);
    if (it == views_.end()) return;
    it->second->close();
    views_.erase(it);
}

std::shared_ptr<PageContext> BridgeDocuments::top(std::string_view key) const {
    // An empty key finds nothing, even if a page's own key were empty.
    if (key.empty()) return nullptr;
    for (const auto& [view, page] : views_)
        if (page->open() && keys_equal(page->key(), key)) return page;
    return nullptr;
}

std::shared_ptr<PageContext> BridgeDocuments::subframe(const std::string& id) {
    if (auto it = subframes_.find(id); it != subframes_.end()) return it->second;
    // With 64 documents kept, the 65th new id closes and drops the one made first. Age counts from
    // creation: the lookup above does not move an id in the order.
    if (subframe_order_.size() >= kMaxSubframeDocuments) {
        auto oldest = subframes_.find(subframe_order_.front());
        if (oldest != subframes_.end()) {
            oldest->second->close();
            subframes_.erase(oldest);
        }
        subframe_order_.erase(subframe_order_.begin());
    }
    auto page = std::make_shared<PageContext>(std::weak_ptr<WebviewWindow>());
    page->set_bridge_global(bridge_global_);
    // The map and the order list gain and lose ids together; eviction relies on the list to find
    // the oldest map entry.
    subframes_.emplace(id, page);
    subframe_order_.push_back(id);
    return page;
}

}  // namespace shell
