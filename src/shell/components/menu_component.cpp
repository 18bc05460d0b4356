/*
 * Lets pages build menus, change them, pop them up and install them as window menu bars. Calls are
 * routed by a command table to methods that find menu nodes through the page's resource table and
 * keep per-document records in documents_. New nodes are made by create() and insert_items(),
 * which call each other for nested items, and are registered by keep() only after the whole call
 * has succeeded. When a document closes, release() drops its record, closes its popup and restores
 * the program's own menu bar.
 */
#include "shell/components/menu_component.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>

#include "shell/base/gobject_ptr.h"
#include "shell/components/command_table.h"
#include "shell/components/image_component.h"
#include "shell/core/app.h"
#include "shell/menus/page_menu.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

using nlohmann::json;
using Kind = PageMenuNode::Kind;

// Matching is exact and case-sensitive. An unknown name gives nullopt, and the callers word the
// error, since one has a `kind` argument to blame and the other a nested option.
std::optional<Kind> kind_from(const std::string& name) {
    static const std::map<std::string, Kind> kinds = {{"Menu", Kind::menu},
                                                      {"Submenu", Kind::submenu},
                                                      {"MenuItem", Kind::item},
                                                      {"Check", Kind::check},
                                                      {"Predefined", Kind::predefined}};
    auto it = kinds.find(name);
    return it == kinds.end() ? std::nullopt : std::optional(it->second);
}

// The predefined items this platform has; nullopt stands for the separator.
Result<std::optional<StandardItem>> predefined_from(const std::string& name) {
    using enum StandardItem;
    static const std::map<std::string, std::optional<StandardItem>> items = {{"Separator", std::nullopt},
                                                                             {"Undo", undo},
                                                                             {"Redo", redo},
                                                                             {"Cut", cut},
                                                                             {"Copy", copy},
                                                                             {"Paste", paste},
                                                                             {"SelectAll", select_all},
                                                                             {"Minimize", minimize},
                                                                             {"Maximize", maximize},
                                                                             {"CloseWindow", close_window},
                                                                             {"About", about}};
    // These names are kept apart from unknown ones so that a page using a valid name from
    // elsewhere gets a different message from one with a typo.
    static const char* elsewhere[] = {"Hide",     "HideOthers", "ShowAll",        "Quit",
                                      "Services", "Fullscreen", "BringAllToFront"};
    // Success is decided by the iterator, not by the value: "Separator" is found and returns an
    // empty optional, which is a good result and not a failure.
    if (auto it = items.find(name); it != items.end()) return it->second;
    for (const char* other : elsewhere)
        if (name == other) return fail("predefined item `" + name + "` is not supported on this platform");
    return fail("unknown predefined item `" + name + "`");
}

// What one document made: its items by id, and the menus it put in the menu bar.
struct DocumentMenus {
    // Weak references, so this record does not keep an item alive; once the last owner lets go,
    // its id can be claimed again.
    std::map<std::string, std::weak_ptr<PageMenuNode>> ids;
    // Keyed by address and not cleaned when a node dies, so an entry is only a hint. rid_of()
    // checks it against the resource table before using it.
    std::map<const PageMenuNode*, ResourceTable::Rid> rids;
    std::shared_ptr<PageMenuNode> app_menu;
    // Menus set for one window, by window label. They are owned here, so they outlast the page
    // closing their resource ids.
    std::map<std::string, std::shared_ptr<PageMenuNode>> window_menus;
    GObjectPtr<GtkWidget> popup;  // its latest popup, closed when the document goes
    // The counter handed to claim_id() for items whose options give no id.
    std::uint64_t next_id = 1;

    bool id_in_use(const std::string& id) const {
        auto it = ids.find(id);
        return it != ids.end() && !it->second.expired();
    }
};

class MenuComponent : public Component {
public:
    std::string_view name() const override { return "menu"; }
    bool handle(const Invocation& call) override { return table().dispatch(*this, call); }
    std::vector<std::string> commands() const override { return table().names(); }

private:
    static const CommandTable<MenuComponent>& table() {
        // Dispatch and commands() both read this table, so the two cannot disagree. Where several
        // names share a method, that method looks at call.command to tell them apart.
        static const CommandTable<MenuComponent> commands = {
            {"new", &MenuComponent::make_new},
            {"append", &MenuComponent::add_items},
            {"prepend", &MenuComponent::add_items},
            {"insert", &MenuComponent::add_items},
            {"remove", &MenuComponent::remove},
            {"remove_at", &MenuComponent::remove_at},
            {"items", &MenuComponent::items},
            {"get", &MenuComponent::get},
            {"text", &MenuComponent::properties},
            {"set_text", &MenuComponent::properties},
            {"is_enabled", &MenuComponent::properties},
            {"set_enabled", &MenuComponent::properties},
            {"is_checked", &MenuComponent::properties},
            {"set_checked", &MenuComponent::properties},
            {"set_accelerator", &MenuComponent::properties},
            {"set_icon", &MenuComponent::properties},
            {"create_default", &MenuComponent::create_default},
            {"popup", &MenuComponent::popup},
            {"set_as_app_menu", &MenuComponent::set_as_menu_bar},
            {"set_as_window_menu", &MenuComponent::set_as_menu_bar},
            {"set_as_help_menu_for_nsapp", &MenuComponent::set_as_application_submenu},
            {"set_as_windows_menu_for_nsapp", &MenuComponent::set_as_application_submenu},
        };
        return commands;
    }

    DocumentMenus& document(const Invocation& call) {
        // The record is made on the document's first use of it, and the close callback is
        // registered only then, so it is added once however many calls follow. release() erases
        // the entry, which lets a later page at the same address start with a fresh record.
        auto& slot = documents_[call.page.get()];
        if (!slot) {
            slot = std::make_shared<DocumentMenus>();
            const PageContext* key = call.page.get();
            App* app = call.app;
            call.page->on_close([this, key, app] { release(*app, key); });
        }
        return *slot;
    }

    // Whatever the document put in the menu bar leaves with it, and the
    // program's own menu comes back.
    void release(App& app, const PageContext* key) {
        // Nothing is left to undo if the record is already gone.
        auto it = documents_.find(key);
        if (it == documents_.end()) return;
        // This copy keeps the record alive past the erase. The erase has to come first because
        // window_owner() searches documents_, and would otherwise find the closing document and
        // leave its menu in place.
        auto doc = it->second;
        documents_.erase(it);
        if (doc->popup) {
            if (gtk_widget_get_visible(doc->popup.get())) gtk_menu_popdown(GTK_MENU(doc->popup.get()));
            doc->popup.reset();
        }
        std::vector<std::string> labels;
        for (auto& [label, menu] : doc->window_menus) labels.push_back(label);
        // An app-wide menu may be on any window, so every current window is considered, in
        // addition to those given a menu of their own.
        if (doc->app_menu)
            for (auto& window : app.windows()) labels.push_back(window->label());
        for (const auto& label : labels) {
            auto window = live_window(app, label);
            if (!window) continue;
            // A document that took over the window may already have set its menu; restoring the
            // program's bar here would wipe that out.
            if (window_owner(label)) continue;
            // When the program has no menu of its own, the bar is cleared with a null pointer.
            window->set_menu_bar(app.menu() ? app.menu()->build_menu_bar(*window) : nullptr);
        }
    }

    // Another document's menu set for `label`, if one is (a later document of the same window).
    bool window_owner(const std::string& label) const {
        // An app-wide menu counts as owning every label; the label matters only for menus set on
        // single windows. The caller must have removed its own record beforehand.
        for (const auto& [key, doc] : documents_)
            if (doc->window_menus.contains(label) || doc->app_menu) return true;
        return false;
    }

    static Result<std::shared_ptr<PageMenuNode>> node_arg(const Invocation& call, std::string_view name) {
        auto rid = call.rid_arg(name);
        if (!rid) return std::unexpected(rid.error());
        // The lookup is by type, so the id of an image, say, is refused with the same message as
        // an id that does not exist.
        auto node = call.page->resources().get<PageMenuNode>(*rid);
        if (!node) return fail("resource id " + std::to_string(*rid) + " is not a menu or menu item");
        return node;
    }

    static ResourceTable::Rid rid_of(const Invocation& call, DocumentMenus& doc,
                                     const std::shared_ptr<PageMenuNode>& node) {
        auto& table = call.page->resources();
        // The stored number is reused only if the table still maps it to this very node. If the
        // page closed resource 7 but the node is still in a menu, the lookup for 7 no longer
        // matches, and the node is added again below and its entry overwritten.
        if (auto it = doc.rids.find(node.get()); it != doc.rids.end() && table.get<PageMenuNode>(it->second) == node)
            return it->second;
        // Closed by the page while still in a menu: it gets a new number.
        auto rid = table.add(node);
        doc.rids[node.get()] = rid;
        return rid;
    }

    static json describe(const Invocation& call, DocumentMenus& doc, const std::shared_ptr<PageMenuNode>& node) {
        // Callers pass null on purpose for "no such item" or "no previous menu", and the page then
        // receives JSON null.
        if (!node) return nullptr;
        return {{"rid", rid_of(call, doc, node)}, {"id", node->id()}, {"kind", PageMenuNode::kind_name(node->kind())}};
    }

    // Nodes made by the current call; they get resource ids only once the whole call succeeds.
    using Fresh = std::vector<std::shared_ptr<PageMenuNode>>;

    // Must run after the last step that can fail: until then the nodes have no resource ids, and
    // those of a failed call are simply released with `fresh`. It must also run before describe(),
    // which would otherwise add the node itself and have its number replaced here.
    static void keep(const Invocation& call, DocumentMenus& doc, const Fresh& fresh) {
        for (const auto& node : fresh) {
            doc.ids[node->id()] = node;
            doc.rids[node.get()] = call.page->resources().add(node);
        }
    }

    // What one node's options say, read whole before anything is made.
    struct NodeOptions {
        std::optional<std::string> id;
        std::optional<std::string> text;
        bool enabled = true;
        bool checked = false;
        std::optional<Accelerator> accelerator;
        std::shared_ptr<Image> icon;
        std::optional<Channel> handler;
        // Points into the caller's options JSON and owns nothing, so that JSON must outlive this
        // struct. Null means there were no `items`.
        const json* items = nullptr;

        static Result<NodeOptions> read(const Invocation& call, const PageOptions& options) {
            auto id = options.text("id");
            auto text = options.text("text");
            auto enabled = options.flag("enabled", true);
            auto checked = options.flag("checked", false);
            auto accelerator = options.text("accelerator");
            auto icon = resource_from<Image>(call.page->resources(), options.member("icon"),
                                             "menu option `icon` must be an image's resource id", "an image");
            auto handler = options.channel("handler", call.page);
            // Every result is checked here at once, which is what allows them to be dereferenced
            // without further tests below.
            if (auto failed = first_failure(id, text, enabled, checked, accelerator, icon, handler); !failed)
                return std::unexpected(failed.error());
            const json& items = options.member("items");
            NodeOptions out{.id = *id,
                            .text = *text,
                            .enabled = *enabled,
                            .checked = *checked,
                            .accelerator = std::nullopt,
                            .icon = *icon,
                            .handler = *handler,
                            .items = items.is_null() ? nullptr : &items};
            // Reading the option only yields text; a shortcut that does not parse fails the whole
            // read, before any node exists.
            if (*accelerator) {
                auto parsed = parse_accelerator(**accelerator);
                if (!parsed) return std::unexpected(parsed.error());
                out.accelerator = *parsed;
            }
            return out;
        }
    };

    // A new node, with the nodes its `items` make; `handler` is the channel its
    // chosen items report to unless its options name their own.
    Result<std::shared_ptr<PageMenuNode>> create(const Invocation& call, DocumentMenus& doc, Kind kind,
                                                 const json& raw_options, std::optional<Channel> handler, Fresh& fresh,
                                                 int depth = 0) {
        // Each level of `items` adds one to the depth, starting from 0, so a node at depth 32 is
        // accepted and one at 33 refused. This bounds the mutual recursion with insert_items().
        if (depth > 32) return fail("menus are nested more than 32 deep");
        auto options = PageOptions::of(raw_options, "menu");
        if (!options) return std::unexpected(options.error());
        auto read = NodeOptions::read(call, *options);
        if (!read) return std::unexpected(read.error());
        const NodeOptions& o = *read;
        // Nodes of the running call reach doc.ids only in keep(), so the ones already finished
        // have to be looked up in `fresh` as well.
        auto made_now = [&](const std::string& id) {
            return std::ranges::any_of(fresh, [&](auto& n) { return n->id() == id; });
        };
        auto id =
            claim_id(o.id, {"menu", "a menu id cannot be empty", "a menu item"}, doc.next_id,
                     [&](const std::string& candidate) { return doc.id_in_use(candidate) || made_now(candidate); });
        if (!id) return std::unexpected(id.error());
        // The replacement also goes down to insert_items() below, so a submenu's own handler
        // serves its new items until one of them names another.
        if (o.handler) handler = o.handler;

        auto node = std::make_shared<PageMenuNode>(kind, *id);
        // The standard item is set up before the general options are applied, so a `text` given by
        // the page is set after it.
        if (kind == Kind::predefined) {
            auto item = options->text("item");
            if (!item) return std::unexpected(item.error());
            if (!*item) return fail("a Predefined item needs `item`, e.g. \"Copy\"");
            auto standard = predefined_from(**item);
            if (!standard) return std::unexpected(standard.error());
            const auto& context = call.app->context();
            // `*standard` is itself an optional; it is empty for a separator.
            node->make_predefined(*standard, context.product_name, context.version);
        }
        if (o.text) node->set_text(*o.text);
        node->set_enabled(o.enabled);
        if (kind == Kind::check) node->set_checked(o.checked);
        if (o.accelerator) node->set_accelerator(o.accelerator);
        if (o.icon) node->set_icon(o.icon);
        App* app = call.app;
        // The handler is captured by value, so each node keeps the channel that was in force when
        // it was made. Moving an existing item to another menu later does not change where it
        // reports.
        node->on_chosen([app, handler](PageMenuNode& chosen) {
            // The program's handlers see every id first, as for its own menus.
            app->deliver_menu_event({chosen.id()});
            if (handler) handler->send({{"id", chosen.id()}, {"checked", chosen.checked()}});
        });
        if (o.items) {
            // Returning here leaves the node out of `fresh`, so it is destroyed with the last
            // pointer to it.
            if (!node->is_container()) return fail(std::string("a ") + PageMenuNode::kind_name(kind) + " has no items");
            auto added = insert_items(call, doc, *node, *o.items, node->children().size(), handler, fresh, depth + 1);
            if (!added) return std::unexpected(added.error());
        }
        fresh.push_back(node);
        return node;
    }

    // `items`: resource ids of existing items, or options of new ones with their `kind`.
    Result<void> insert_items(const Invocation& call, DocumentMenus& doc, PageMenuNode& menu, const json& items,
                              std::size_t position, const std::optional<Channel>& handler, Fresh& fresh,
                              int depth = 0) {
        if (!items.is_array()) return fail("menu items must be a sequence");
        // Entries are first resolved or created into this list, then checked, and only then
        // inserted, so an error in the third entry leaves `menu` without the first two.
        std::vector<std::shared_ptr<PageMenuNode>> nodes;
        for (const auto& entry : items) {
            if (entry.is_number()) {
                auto node =
                    resource_from<PageMenuNode>(call.page->resources(), entry,
                                                "a menu item is a resource id or an object of options", "a menu item");
                if (!node) return std::unexpected(node.error());
                nodes.push_back(*node);
                continue;
            }
            if (!entry.is_object()) return fail("a menu item is a resource id or an object of options");
            auto kind_name = PageOptions::of(entry, "menu")->text("kind");
            if (!kind_name) return std::unexpected(kind_name.error());
            // `kind` may be left out: {"text": "Open"} makes a plain MenuItem.
            auto kind = kind_from(kind_name->value_or("MenuItem"));
            if (!kind) return fail("unknown menu item kind `" + kind_name->value_or("") + "`");
            auto node = create(call, doc, *kind, entry, handler, fresh, depth);
            if (!node) return std::unexpected(node.error());
            nodes.push_back(*node);
        }
        // Checked whole before any is put in, so a failing call changes nothing.
        for (const auto& node : nodes) {
            if (node->kind() == Kind::menu) return fail("a Menu cannot be put inside another menu; use a Submenu");
            // With A holding B, putting A into B is refused because A contains B. Such a loop
            // would make recursive walks like find() run without end, and its shared pointers
            // would keep each other alive.
            if (node.get() == &menu || node->contains(menu)) return fail("a submenu cannot be put inside itself");
        }
        if (!menu.is_container())
            return fail(std::string("a ") + PageMenuNode::kind_name(menu.kind()) + " has no items");
        for (const auto& node : nodes) {
            // The position moves on with each item, so the list keeps its order: [a, b] inserted
            // at 1 end up at 1 and 2.
            if (auto inserted = menu.insert(position++, node); !inserted) return inserted;
        }
        return {};
    }

    // The channel the call's `handler` argument names, if it names one.
    static Result<std::optional<Channel>> handler_arg(const Invocation& call) {
        // An absent and a null `handler` both mean no channel; anything else must be a valid one
        // or the call fails.
        if (auto it = call.args.find("handler"); it == call.args.end() || it->is_null())
            return std::optional<Channel>();
        auto channel = call.channel_arg("handler");
        if (!channel) return std::unexpected(channel.error());
        return std::optional<Channel>(*channel);
    }

    void make_new(const Invocation& call) {
        auto kind_name = call.string_arg("kind");
        if (call.reject_if_failed(kind_name)) return;
        auto kind = kind_from(*kind_name);
        if (!kind) return call.reject(call.invalid_args("kind", "unknown menu kind `" + *kind_name + "`"));
        auto handler = handler_arg(call);
        if (call.reject_if_failed(handler)) return;
        // The kind and handler are checked first, so a call refused for either does not create a
        // record for the document.
        DocumentMenus& doc = document(call);
        Fresh fresh;
        auto node = create(call, doc, *kind, call.args.value("options", json(nullptr)), *handler, fresh);
        if (call.reject_if_failed(node)) return;
        // Registers the node and everything nested in it, so the description sent below uses the
        // number stored here.
        keep(call, doc, fresh);
        call.resolve(describe(call, doc, *node));
    }

    void add_items(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        // For a menu with three children, `prepend` gives 0 and `append` 3; `insert` replaces this
        // default with the page's own position, which it must supply.
        std::size_t position = call.command == "prepend" ? 0 : (*menu)->children().size();
        if (call.command == "insert") {
            auto at = call.optional_uint_arg("position");
            if (!at || !*at) return call.reject(call.invalid_args("position", "expected a position from 0"));
            position = static_cast<std::size_t>(**at);
        }
        auto items = call.args.find("items");
        if (items == call.args.end())
            return call.reject(call.invalid_args("items", "command " + call.command + " missing required key items"));
        // A lone id or options object is wrapped into an array of one, because insert_items()
        // accepts only arrays.
        json list = items->is_array() ? *items : json::array({*items});
        auto handler = handler_arg(call);
        if (call.reject_if_failed(handler)) return;
        DocumentMenus& doc = document(call);
        Fresh fresh;
        if (call.reject_if_failed(insert_items(call, doc, **menu, list, position, *handler, fresh))) return;
        keep(call, doc, fresh);
        call.resolve();
    }

    void remove(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        auto item = node_arg(call, "item");
        if (call.reject_if_failed(item)) return;
        const auto& children = (*menu)->children();
        // Compares node pointers among the direct children only. An item that sits in a submenu of
        // this menu counts as not being in it.
        auto it = std::ranges::find(children, *item);
        if (it == children.end()) return call.reject("the item is not in this menu");
        (*menu)->remove_at(static_cast<std::size_t>(it - children.begin()));
        call.resolve();
    }

    void remove_at(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        auto at = call.optional_uint_arg("position");
        if (!at || !*at) return call.reject(call.invalid_args("position", "expected a position from 0"));
        if (!(*menu)->is_container())
            return call.reject(std::string("a ") + PageMenuNode::kind_name((*menu)->kind()) + " has no items");
        // The removed node is described to the page, which gives it a resource id if it had lost
        // one, so it can be inserted elsewhere. If remove_at() returns no node, the page gets
        // null.
        call.resolve(describe(call, document(call), (*menu)->remove_at(static_cast<std::size_t>(**at))));
    }

    void items(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        if (!(*menu)->is_container())
            return call.reject(std::string("a ") + PageMenuNode::kind_name((*menu)->kind()) + " has no items");
        DocumentMenus& doc = document(call);
        json out = json::array();
        // Describing a child can add it to the resource table, so listing a menu also renews the
        // numbers of items whose ids the page had closed.
        for (const auto& child : (*menu)->children()) out.push_back(describe(call, doc, child));
        call.resolve(out);
    }

    // Depth-first in menu order: a child is tested before its own children, and those before its
    // next sibling. The starting menu itself is not tested.
    static std::shared_ptr<PageMenuNode> find(const PageMenuNode& menu, const std::string& id) {
        for (const auto& child : menu.children()) {
            if (child->id() == id) return child;
            if (auto deeper = find(*child, id)) return deeper;
        }
        return nullptr;
    }

    void get(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        auto id = call.string_arg("id");
        if (call.reject_if_failed(id)) return;
        // An id that matches nothing resolves with null and is not treated as an error.
        call.resolve(describe(call, document(call), find(**menu, *id)));
    }

    // Serves eight commands. The getters resolve and return at once, while the setters run through
    // the chain below and share the final resolve(), so a setter branch must return early whenever
    // it has rejected the call.
    void properties(const Invocation& call) {
        auto found = node_arg(call, "rid");
        if (call.reject_if_failed(found)) return;
        PageMenuNode& node = **found;
        const std::string& command = call.command;
        std::string kind = PageMenuNode::kind_name(node.kind());
        // Menus and separators are turned away here for every property command, so the branches
        // below need not consider them.
        if (node.kind() == Kind::menu) return call.reject("`" + command + "` is not supported for a Menu");
        if (node.is_separator()) return call.reject("`" + command + "` is not supported for a separator");
        if (command == "text") return call.resolve(node.text());
        if (command == "is_enabled") return call.resolve(node.enabled());
        if (command == "is_checked") {
            if (node.kind() != Kind::check) return call.reject("only a Check item has a checked state");
            return call.resolve(node.checked());
        }
        if (command == "set_text") {
            auto text = call.string_arg("text");
            if (call.reject_if_failed(text)) return;
            node.set_text(*text);
        } else if (command == "set_enabled") {
            auto enabled = call.optional_bool_arg("enabled");
            // Two layers are tested: the argument may be malformed, or it may be absent, and a
            // setter has nothing to apply in either case.
            if (!enabled || !*enabled) return call.reject(call.invalid_args("enabled", "expected a boolean"));
            node.set_enabled(**enabled);
        } else if (command == "set_checked") {
            if (node.kind() != Kind::check) return call.reject("only a Check item has a checked state");
            auto checked = call.optional_bool_arg("checked");
            if (!checked || !*checked) return call.reject(call.invalid_args("checked", "expected a boolean"));
            node.set_checked(**checked);
        } else if (command == "set_accelerator") {
            if (node.kind() == Kind::submenu || node.kind() == Kind::predefined)
                return call.reject("a " + kind + " takes no accelerator");
            auto text = call.optional_string_arg("accelerator");
            if (call.reject_if_failed(text)) return;
            // Stays empty when the argument is absent, which removes the current shortcut. Text
            // that does not parse rejects the call and leaves the old one in place.
            std::optional<Accelerator> accelerator;
            if (*text) {
                auto parsed = parse_accelerator(**text);
                if (call.reject_if_failed(parsed)) return;
                accelerator = *parsed;
            }
            node.set_accelerator(accelerator);
        } else if (command == "set_icon") {
            if (node.kind() != Kind::item && node.kind() != Kind::submenu)
                return call.reject("a " + kind + " takes no icon");
            auto icon = image_arg(call, "icon");
            if (call.reject_if_failed(icon)) return;
            // With no icon given this passes a null pointer, which clears the icon.
            node.set_icon(icon->value_or(nullptr));
        }
        call.resolve();
    }

    // Rewrites the platform's default menu as the same JSON options a page could send and passes
    // it to create(), so ids, handlers and registration work as they do for `new`.
    void create_default(const Invocation& call) {
        const auto& context = call.app->context();
        Menu defaults = Menu::platform_default(context.product_name, context.version);
        json submenus = json::array();
        // The same menus the program's own bar starts from, as page items.
        for (const auto& entry : defaults.entries()) {
            const auto* submenu = std::get_if<Submenu>(&entry);
            if (!submenu) continue;
            json items = json::array();
            // Only separators and standard items are carried over; an entry of another type is
            // passed by.
            for (const auto& inner : submenu->entries) {
                if (std::holds_alternative<Separator>(inner)) {
                    items.push_back({{"kind", "Predefined"}, {"item", "Separator"}});
                } else if (const auto* standard = std::get_if<StandardItem>(&inner)) {
                    // Quit is the program's own, not an item pages may make.
                    if (*standard == StandardItem::quit) continue;
                    // Must name every standard item the default menu can contain, apart from quit,
                    // because at() throws for a missing key. Each name must also be known to
                    // predefined_from(), which reads it back.
                    static const std::map<StandardItem, const char*> names = {
                        {StandardItem::undo, "Undo"},
                        {StandardItem::redo, "Redo"},
                        {StandardItem::cut, "Cut"},
                        {StandardItem::copy, "Copy"},
                        {StandardItem::paste, "Paste"},
                        {StandardItem::select_all, "SelectAll"},
                        {StandardItem::minimize, "Minimize"},
                        {StandardItem::maximize, "Maximize"},
                        {StandardItem::close_window, "CloseWindow"},
                        {StandardItem::about, "About"}};
                    items.push_back({{"kind", "Predefined"}, {"item", names.at(*standard)}});
                }
            }
            submenus.push_back({{"kind", "Submenu"}, {"text", submenu->label}, {"items", items}});
        }
        auto handler = handler_arg(call);
        if (call.reject_if_failed(handler)) return;
        DocumentMenus& doc = document(call);
        Fresh fresh;
        auto node = create(call, doc, Kind::menu, {{"items", submenus}}, *handler, fresh);
        if (call.reject_if_failed(node)) return;
        keep(call, doc, fresh);
        call.resolve(describe(call, doc, *node));
    }

    // A point of the window, {x, y}; nullopt for none.
    static Result<std::optional<PopupPosition>> position_arg(const Invocation& call) {
        auto it = call.args.find("at");
        if (it == call.args.end() || it->is_null()) return std::optional<PopupPosition>();
        // For a value that is not an object both iterators become end(), so the one test below
        // covers a wrong type, a missing coordinate and a coordinate that is not a number.
        auto x = it->is_object() ? it->find("x") : it->end();
        auto y = it->is_object() ? it->find("y") : it->end();
        if (x == it->end() || y == it->end() || !x->is_number() || !y->is_number())
            return fail(call.invalid_args("at", "expected {x, y} in the window's coordinates"));
        // Fractions are cut off toward zero: {x: 10.7, y: 20} becomes 10, 20.
        return std::optional(PopupPosition{static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>())});
    }

    void popup(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        if (!(*menu)->is_container()) return call.reject("only a Menu or Submenu can be popped up");
        auto window = window_arg(call, "window");
        if (call.reject_if_failed(window)) return;
        auto at = position_arg(call);
        if (call.reject_if_failed(at)) return;
        // One menu at a time: GTK's grab belongs to the menu already open.
        GtkWidget* grab = gtk_grab_get_current();
        // Only a grab held by a menu or menu bar blocks the popup; a grab by some other widget
        // does not.
        if (grab && GTK_IS_MENU_SHELL(grab)) return call.reject("another menu is open");
        GtkWidget* widget = (*menu)->build_shell(false, (*window)->gtk_window());
        // Recorded before it is shown, so that release() can close it if the document goes away
        // while it is open. The reference also keeps the widget alive until the next popup
        // replaces it or the document closes.
        document(call).popup = GObjectPtr<GtkWidget>::ref(widget);
        auto shown = popup_menu_widget(**window, widget, *at, [] {});
        if (call.reject_if_failed(shown)) return;
        call.resolve();
    }

    void set_as_menu_bar(const Invocation& call) {
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        if ((*menu)->kind() != Kind::menu) return call.reject("only a Menu can be the menu bar");
        DocumentMenus& doc = document(call);
        std::vector<std::shared_ptr<WebviewWindow>> targets;
        json previous = nullptr;
        if (call.command == "set_as_window_menu") {
            auto window = window_arg(call, "window");
            if (call.reject_if_failed(window)) return;
            targets.push_back(*window);
            // The lookup creates an empty slot for a window that had no menu, and describe() then
            // yields null as the previous one. The old menu must be described before the slot is
            // overwritten on the next lines.
            auto& slot = doc.window_menus[(*window)->label()];
            previous = describe(call, doc, slot);
            slot = *menu;
        } else {
            // Windows for which this document has set a menu of their own keep it; the app-wide
            // menu goes only to the other live windows.
            for (auto& window : call.app->windows())
                if (window->alive() && !doc.window_menus.contains(window->label())) targets.push_back(window);
            previous = describe(call, doc, doc.app_menu);
            doc.app_menu = *menu;
        }
        // A bar is built for each window because a GTK widget can have only one parent; the node
        // tree behind the bars is shared.
        for (auto& window : targets) window->set_menu_bar((*menu)->build_shell(true, window->gtk_window()));
        call.resolve(previous);
    }

    // An application-wide help menu and list of windows are another
    // platform's menu bar's; a GTK window's bar has neither, so a page written
    // for both may name its submenus for them and nothing changes here.
    void set_as_application_submenu(const Invocation& call) {
        // The id and kind are still checked, so a wrong argument is reported even though a valid
        // one has no effect.
        auto menu = node_arg(call, "rid");
        if (call.reject_if_failed(menu)) return;
        if ((*menu)->kind() != Kind::submenu) return call.reject("`" + call.command + "` takes a Submenu");
        call.resolve();
    }

    // Entries are added by document() and erased by release() when the page closes. The address
    // serves only as a key and is not dereferenced. Shared ownership lets release() go on using a
    // record after erasing it.
    std::map<const PageContext*, std::shared_ptr<DocumentMenus>> documents_;
};

}  // namespace

std::unique_ptr<Component> make_menu_component() {
    return std::make_unique<MenuComponent>();
}

}  // namespace shell
