/*
 * Puts tray icons on the status area for pages and changes them on request. `dispatch` finds the
 * method for a command in one static table; most methods look up the icon by resource id in the
 * calling page's table, read the remaining arguments and only then change the icon. The page's
 * table owns each icon, while the component keeps weak references by id, so closing the resource
 * is enough to remove the icon. Images reach the desktop as PNG files, and an icon deletes its
 * current file when it is replaced, cleared or destroyed.
 */
#include "shell/components/tray_component.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "shell/base/unique_fd.h"
#include "shell/components/command_table.h"
#include "shell/components/image_component.h"
#include "shell/core/app.h"
#include "shell/core/path_ops.h"
#include "shell/menus/page_menu.h"
#include "shell/services/status_notifier_item.h"
#include "shell/window/webview_window.h"

namespace shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One page's tray icon: the bus object, the icon file written for it and the
// menu it shows. Dropping it takes the icon off the status area.
struct TrayIcon {
    std::string id;
    // Stays 0 until `make_new` has added the icon to the page's table; `own_icon` later looks the
    // icon up by this number.
    ResourceTable::Rid rid = 0;
    std::unique_ptr<StatusNotifierItem> item;
    // Held so that the menu's node lives as long as it is shown, even if the page closes its own
    // resource for it.
    std::shared_ptr<PageMenuNode> menu;
    // Kept after the file is written because `set_temp_dir_path` has to write the same image again
    // elsewhere.
    std::shared_ptr<Image> icon;
    // Empty means not chosen yet: `show_image` then fills in the default directory at the first
    // image.
    std::string dir;   // where its icon files go
    // The full path. Code that takes over the deletion empties this first, so that the destructor
    // does not unlink the path a second time.
    std::string file;  // the current icon file, if any

    ~TrayIcon() {
        if (!file.empty()) unlink(file.c_str());
    }
};

// Writes `png` as a new file in `dir`, never through a link and never over a
// file already there.
Result<std::string> write_icon_file(const std::string& dir, const std::string& name, const std::string& png) {
    std::string path = dir + "/" + name;
    // With `O_CREAT`, `O_EXCL` makes the open fail if the name exists in any form, a symbolic link
    // included.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) {
        // `next_file_` starts at 1 in each run, so a directory named by the page may still hold an
        // `icon-1.png` from a run that ended without cleaning up. `unlink` removes the name itself
        // and not what a link points to. The open is tried again just once; a second failure is
        // reported.
        unlink(path.c_str());
        fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) return fail("cannot write the tray icon file `" + path + "`: " + std::strerror(errno));
    std::size_t done = 0;
    // `write` may take fewer bytes than offered. For a 10000 byte image of which 4096 are taken,
    // `done` becomes 4096 and the next round offers the remaining 5904. An interrupted call is
    // repeated with `done` unchanged.
    while (done < png.size()) {
        ssize_t put = write(fd.get(), png.data() + done, png.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // The reason is copied before the cleanup, since closing and unlinking can overwrite
            // `errno`.
            std::string why = std::strerror(errno);
            fd.reset();
            unlink(path.c_str());
            return fail("cannot write the tray icon file `" + path + "`: " + why);
        }
        done += static_cast<std::size_t>(put);
    }
    // Closed by hand rather than by the destructor because some file systems report a failed write
    // only at close. The file is then incomplete and is removed.
    if (int error = fd.close(); error != 0) {
        unlink(path.c_str());
        return fail("cannot write the tray icon file `" + path + "`: " + std::strerror(error));
    }
    return path;
}

bool inside(const fs::path& path, const fs::path& root) {
    // Compares component by component, not character by character: with root `/run/user/100`, the
    // path `/run/user/100/app` is inside, while `/run/user/1000` differs at the last component and
    // is not. A path equal to the root counts as inside. Both sides must be normalized beforehand,
    // as `..` is compared like any other name.
    auto [end, ignored] = std::ranges::mismatch(root, path);
    (void)ignored;
    return end == root.end();
}

// How an activation reaches the page: `Activate` is the primary button's,
// `SecondaryActivate` the middle one's, anything else the menu button's.
json activation_event(const std::string& tray_id, const StatusNotifierItem::Activation& activation) {
    json event = {{"id", tray_id}};
    if (activation.kind == "Scroll") {
        // A scroll carries no position, and a click no delta or orientation, so the page has to
        // look at `type` first.
        event.update({{"type", "Scroll"}, {"delta", activation.delta}, {"orientation", activation.orientation}});
        return event;
    }
    std::string button = "Right";
    if (activation.kind == "Activate") button = "Left";
    if (activation.kind == "SecondaryActivate") button = "Middle";
    // `Activate` at 10, 20 becomes type `Click`, button `Left` and position x 10, y 20, next to
    // the icon's id.
    event.update({{"type", "Click"}, {"button", button}, {"position", {{"x", activation.x}, {"y", activation.y}}}});
    return event;
}

class TrayComponent : public Component {
public:
    std::string_view name() const override { return "tray"; }
    bool handle(const Invocation& call) override { return table().dispatch(*this, call); }
    std::vector<std::string> commands() const override { return table().names(); }

    void on_exit(App&) override {
        // Icons still shown go with the process; their files and the directory go with them.
        for (auto& [id, weak] : icons_)
            if (auto tray = weak.lock(); tray && !tray->file.empty()) unlink(std::exchange(tray->file, "").c_str());
        // An icon may outlive this call if a page's table still holds it. Its `file` was emptied
        // above, so its destructor has nothing left to unlink.
        icons_.clear();
        // Only the directory made by `default_dir` is removed. Directories named by pages stay,
        // which is why the files were unlinked one by one. Errors are ignored because the exit
        // goes on regardless.
        if (!default_dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(default_dir_, ignored);
        }
    }

private:
    static const CommandTable<TrayComponent>& table() {
        // Built at first use and read by both `dispatch` and `names`, so an entry added here is
        // handled and listed alike.
        static const CommandTable<TrayComponent> commands = {
            {"new", &TrayComponent::make_new},
            {"get_by_id", &TrayComponent::get_by_id},
            {"remove_by_id", &TrayComponent::remove_by_id},
            {"set_icon", &TrayComponent::set_icon},
            {"set_menu", &TrayComponent::set_menu},
            {"set_tooltip", &TrayComponent::set_tooltip},
            {"set_title", &TrayComponent::set_title},
            {"set_visible", &TrayComponent::set_visible},
            {"set_show_menu_on_left_click", &TrayComponent::set_show_menu_on_left_click},
            {"set_temp_dir_path", &TrayComponent::set_temp_dir_path},
            {"set_icon_as_template", &TrayComponent::set_icon_as_template},
        };
        return commands;
    }

    // A private directory for icon files: under the user's runtime directory,
    // else under the application's cache directory; 0700, removed at exit.
    Result<std::string> default_dir(const App& app) {
        // Made once and shared by the icons that have no directory of their own. A failure leaves
        // the member empty, so the next image tries again.
        if (!default_dir_.empty()) return default_dir_;
        const std::string& id = app.context().identifier;
        std::string base;
        if (auto runtime = path_ops::resolve_directory(path_ops::BaseDirectory::runtime, id);
            runtime && g_file_test(runtime->c_str(), G_FILE_TEST_IS_DIR)) {
            base = *runtime + "/" + id + "-tray-XXXXXX";
        } else if (auto cache = path_ops::resolve_directory(path_ops::BaseDirectory::app_cache, id)) {
            // The cache directory may not exist yet, unlike the runtime directory, which was just
            // tested. An existing directory is no error here.
            if (g_mkdir_with_parents(cache->c_str(), 0700) != 0)
                return fail("cannot create the tray icon directory under `" + *cache + "`: " + std::strerror(errno));
            base = *cache + "/tray-XXXXXX";
        } else {
            return fail("no runtime or cache directory for tray icon files");
        }
        // `mkdtemp` replaces the six X characters inside the string's own buffer, so `base` holds
        // the real name afterwards. They must stay at the end of the string.
        if (!mkdtemp(base.data()))
            return fail("cannot create the tray icon directory `" + base + "`: " + std::strerror(errno));
        default_dir_ = base;
        return default_dir_;
    }

    // A directory the page names: inside the application's cache or data
    // directory or the user's runtime directory, made 0700 when missing.
    static Result<std::string> page_dir(const App& app, const std::string& path) {
        if (path.empty() || path.front() != '/') return fail("tray icon directory `" + path + "` is not absolute");
        // Normalized before the comparison, so that a `..` in the page's path is resolved rather
        // than compared as a name.
        fs::path wanted = fs::path(path_ops::normalize(path));
        const std::string& id = app.context().identifier;
        std::vector<fs::path> roots;
        for (auto dir :
             {path_ops::BaseDirectory::app_cache, path_ops::BaseDirectory::app_data, path_ops::BaseDirectory::runtime})
            if (auto root = path_ops::resolve_directory(dir, id)) roots.emplace_back(path_ops::normalize(*root));
        // The path is tested twice, as written and with links resolved. In the second case the
        // roots are resolved too, because a root may itself lie behind a link. `weakly_canonical`
        // accepts a root that does not exist yet, and a root that cannot be resolved is passed
        // over.
        auto allowed = [&](const fs::path& candidate, bool resolved) {
            for (const auto& root : roots) {
                std::error_code error;
                fs::path real_root = resolved ? fs::weakly_canonical(root, error) : root;
                if (!error && inside(candidate, real_root)) return true;
            }
            return false;
        };
        std::string refused = "tray icon directory `" + path +
                              "` is outside the application's cache and data directories and the runtime directory";
        // Comes before the directory is made, so that a path refused as written leaves nothing
        // behind on disk.
        if (!allowed(wanted, false)) return fail(refused);
        if (g_mkdir_with_parents(wanted.c_str(), 0700) != 0)
            return fail("cannot create the tray icon directory `" + path + "`: " + std::strerror(errno));
        std::error_code error;
        // `canonical` needs an existing path, which is why this follows the creation.
        fs::path real = fs::canonical(wanted, error);
        // A link inside the allowed directories may not lead out of them.
        if (error || !allowed(real, true)) return fail(refused);
        if (!fs::is_directory(real, error)) return fail("tray icon directory `" + path + "` is not a directory");
        // The resolved path is returned instead of the page's spelling, so the files are written
        // under the path that passed the second check.
        return real.string();
    }

    static Result<std::shared_ptr<TrayIcon>> icon_arg(const Invocation& call) {
        auto rid = call.rid_arg("rid");
        if (!rid) return std::unexpected(rid.error());
        auto icon = call.page->resources().get<TrayIcon>(*rid);
        // The lookup asks for a `TrayIcon`, so a number that yields none fails here, before any
        // other argument is read.
        if (!icon) return fail("resource id " + std::to_string(*rid) + " is not a tray icon");
        return icon;
    }

    // Writes the icon's file first: on failure the icon keeps its old image.
    Result<void> show_image(TrayIcon& tray, std::shared_ptr<Image> image, const App& app) {
        // No image means clearing the icon: file, image and icon name go together. `dir` is kept
        // for a later image.
        if (!image) {
            if (!tray.file.empty()) unlink(tray.file.c_str());
            tray.file.clear();
            tray.icon = nullptr;
            tray.item->set_icon(nullptr, "", "");
            return {};
        }
        // Chosen only when there is an image to write, so an icon without one makes no directory.
        if (tray.dir.empty()) {
            auto dir = default_dir(app);
            if (!dir) return std::unexpected(dir.error());
            tray.dir = *dir;
        }
        auto png = image->to_png();
        if (!png) return std::unexpected(png.error());
        // A new name at every change: hosts that load icons by name cache them by name.
        std::string stem = "icon-" + std::to_string(next_file_++);
        auto written = write_icon_file(tray.dir, stem + ".png", *png);
        if (!written) return std::unexpected(written.error());
        // The old file goes only once the new one is complete. The two names differ because the
        // counter moves on at each attempt: `icon-1.png` gives way to `icon-2.png`.
        if (!tray.file.empty()) unlink(tray.file.c_str());
        tray.file = *written;
        tray.icon = std::move(image);
        // The item gets the name without `.png` and the directory separately, since icon lookup by
        // name adds the extension itself.
        tray.item->set_icon(tray.icon, stem, tray.dir);
        return {};
    }

    Result<void> show_menu(const Invocation& call, TrayIcon& tray, std::shared_ptr<PageMenuNode> menu) {
        // An empty `menu` passes this test and takes the present menu away, as `widget` then stays
        // null.
        if (menu && !menu->is_container()) return fail("a tray icon's menu must be a Menu or Submenu");
        GtkWidget* widget = nullptr;
        if (menu) {
            // The calling page's window may already be gone; the menu is then built with a null
            // window.
            auto window = live_window(*call.app, call.window_label);
            widget = menu->build_shell(false, window ? window->gtk_window() : nullptr);
            // GTK 3 widgets start hidden, so the items would not appear without this.
            gtk_widget_show_all(widget);
        }
        if (auto set = tray.item->set_menu(widget); !set) {
            // A refused widget was not taken over by the item and has to be destroyed here.
            // `tray.menu` still holds the previous node, because it is replaced only after
            // success.
            if (widget) gtk_widget_destroy(widget);
            return set;
        }
        tray.menu = std::move(menu);
        return {};
    }

    static Result<std::shared_ptr<PageMenuNode>> menu_from(const Invocation& call, const json& value) {
        return resource_from<PageMenuNode>(call.page->resources(), value, "a tray icon's menu is a menu's resource id",
                                           "a menu");
    }

    static Result<std::shared_ptr<Image>> image_from(const Invocation& call, const json& value) {
        return resource_from<Image>(call.page->resources(), value, "a tray icon's icon is an image's resource id",
                                    "an image");
    }

    // What `new` is asked for, read whole before anything is made.
    struct TrayOptions {
        std::optional<std::string> id;
        std::optional<std::string> tooltip;
        std::optional<std::string> title;
        std::optional<std::string> dir;
        std::shared_ptr<Image> icon;
        std::shared_ptr<PageMenuNode> menu;
        bool menu_on_left_click = false;
        std::optional<Channel> handler;

        static Result<TrayOptions> read(const Invocation& call) {
            static const json none = json::object();
            auto given = call.args.find("options");
            // Missing options are read as an empty object, which leaves each option at its
            // default. `none` is static because `raw` is a reference and must not outlive it.
            const json& raw = given == call.args.end() ? none : *given;
            if (!raw.is_object()) return fail(call.invalid_args("options", "expected an object"));
            auto options = PageOptions::of(raw, "tray");
            auto id = options->text("id");
            auto tooltip = options->text("tooltip");
            auto title = options->text("title");
            auto dir = options->text("tempDirPath");
            auto icon = image_from(call, options->member("icon"));
            auto menu = menu_from(call, options->member("menu"));
            auto on_left = options->flag("showMenuOnLeftClick", false);
            auto on_left_too = options->flag("menuOnLeftClick", false);
            // The options are read first and tested together, and nothing is dereferenced before
            // this point.
            if (auto failed = first_failure(id, tooltip, title, dir, icon, menu, on_left, on_left_too); !failed)
                return std::unexpected(failed.error());
            TrayOptions out{.id = *id,
                            .tooltip = *tooltip,
                            .title = *title,
                            .dir = *dir,
                            .icon = *icon,
                            .menu = *menu,
                            .menu_on_left_click = *on_left || *on_left_too,
                            .handler = std::nullopt};
            // The handler is an argument beside `options`, not a member of it. Without one,
            // `make_new` leaves `on_activation` unset.
            if (call.args.contains("handler")) {
                auto channel = call.channel_arg("handler");
                if (!channel) return std::unexpected(channel.error());
                out.handler = *channel;
            }
            return out;
        }
    };

    void make_new(const Invocation& call) {
        auto options = TrayOptions::read(call);
        if (call.reject_if_failed(options)) return;
        // `in_use` tells whether a candidate id is taken, across all pages and not just the
        // calling one.
        auto id = claim_id(options->id, {"tray", "a tray icon id cannot be empty", "a tray icon"}, next_id_,
                           [this](const std::string& candidate) { return in_use(candidate); });
        if (call.reject_if_failed(id)) return;
        // Each icon gets its own object path, `/StatusNotifierItem/1`, then
        // `/StatusNotifierItem/2`. A number is used up even if the creation fails.
        auto item = StatusNotifierItem::create(*id, "/StatusNotifierItem/" + std::to_string(next_path_++));
        if (call.reject_if_failed(item)) return;

        // Until it is added to the page's table, this local pointer is the only owner. A return on
        // failure therefore destroys the item and deletes an icon file already written.
        auto tray = std::make_shared<TrayIcon>();
        tray->id = *id;
        tray->item = std::move(*item);
        // Must precede `show_image`, which would otherwise settle on the default directory.
        if (options->dir) {
            auto dir = page_dir(*call.app, *options->dir);
            if (call.reject_if_failed(dir)) return;
            tray->dir = *dir;
        }
        tray->item->set_title(options->title.value_or(""));
        tray->item->set_tooltip(options->tooltip);
        tray->item->set_menu_on_left_click(options->menu_on_left_click);
        if (call.reject_if_failed(show_image(*tray, options->icon, *call.app))) return;
        if (call.reject_if_failed(show_menu(call, *tray, options->menu))) return;
        if (auto channel = options->handler) {
            // Captures copies of the channel and the id, not `tray`: the item belongs to the tray
            // icon, so a shared pointer in here would keep the icon alive forever.
            tray->item->on_activation = [channel = *channel, tray_id = *id](const StatusNotifierItem::Activation& a) {
                channel.send(activation_event(tray_id, a));
            };
        }
        // Registered last, when nothing can fail any more. The table gives out the number, and
        // `icons_` adds only a weak reference for lookups by id.
        tray->rid = call.page->resources().add(tray);
        icons_[*id] = tray;
        call.resolve({{"rid", tray->rid}, {"id", *id}});
    }

    bool in_use(const std::string& id) {
        auto it = icons_.find(id);
        if (it == icons_.end()) return false;
        // A page can close the icon as a plain resource, which leaves a dead entry here. It is
        // dropped on this occasion and the id becomes free again.
        if (it->second.expired()) {
            icons_.erase(it);
            return false;
        }
        return true;
    }

    // The calling document's own icon named `id`: another document's is not its to see.
    std::shared_ptr<TrayIcon> own_icon(const Invocation& call, const std::string& id) const {
        auto it = icons_.find(id);
        auto tray = it == icons_.end() ? nullptr : it->second.lock();
        // Compares the object and not just the number, since numbers belong to a page's table. If
        // the icon has number 3 in its own page, another page's resource 3 is something else, and
        // the answer is null.
        if (tray && call.page->resources().get<TrayIcon>(tray->rid) != tray) return nullptr;
        return tray;
    }

    void get_by_id(const Invocation& call) {
        auto id = call.string_arg("id");
        if (call.reject_if_failed(id)) return;
        auto tray = own_icon(call, *id);
        // An unknown id, a closed icon and another document's icon all answer null, so the page
        // cannot tell them apart.
        call.resolve(tray ? json{{"rid", tray->rid}, {"id", tray->id}} : json(nullptr));
    }

    void remove_by_id(const Invocation& call) {
        auto id = call.string_arg("id");
        if (call.reject_if_failed(id)) return;
        auto tray = own_icon(call, *id);
        if (tray) {
            // Drops the table's reference. The local `tray` still holds the icon, so it is
            // destroyed when this method returns, after the answer.
            call.page->resources().close(tray->rid);
            icons_.erase(*id);
        }
        call.resolve(tray != nullptr);
    }

    void set_icon(const Invocation& call) {
        auto tray = icon_arg(call);
        if (call.reject_if_failed(tray)) return;
        // A missing `icon` is read as JSON null, so leaving it out and passing null mean the same.
        auto image = image_from(call, call.args.value("icon", json(nullptr)));
        if (call.reject_if_failed(image)) return;
        call.respond(show_image(**tray, *image, *call.app));
    }

    void set_menu(const Invocation& call) {
        auto tray = icon_arg(call);
        if (call.reject_if_failed(tray)) return;
        auto menu = menu_from(call, call.args.value("menu", json(nullptr)));
        if (call.reject_if_failed(menu)) return;
        call.respond(show_menu(call, **tray, *menu));
    }

    void set_tooltip(const Invocation& call) {
        auto tray = icon_arg(call);
        if (call.reject_if_failed(tray)) return;
        auto tooltip = call.optional_string_arg("tooltip");
        if (call.reject_if_failed(tooltip)) return;
        (*tray)->item->set_tooltip(*tooltip);
        call.resolve();
    }

    void set_title(const Invocation& call) {
        auto tray = icon_arg(call);
        if (call.reject_if_failed(tray)) return;
        auto title = call.optional_string_arg("title");
        if (call.reject_if_failed(title)) return;
        (*tray)->item->set_title(title->value_or(""));
        call.resolve();
    }

    // The boolean argument `key`, which must be there.
    static Result<bool> flag_arg(const Invocation& call, std::string_view key) {
        // The outer result tells whether the value could be read, the inner optional whether it
        // was given. Both failures get the same message.
        auto flag = call.optional_bool_arg(key);
        if (!flag || !*flag) return fail(call.invalid_args(key, "expected a boolean"));
        return **flag;
    }

    // A command that sets one boolean of the icon, `key`: both are read before anything changes.
    void set_flag(const Invocation& call, std::string_view key, void (*apply)(TrayIcon&, bool)) {
        auto tray = icon_arg(call);
        if (call.reject_if_failed(tray)) return;
        auto value = flag_arg(call, key);
        if (call.reject_if_failed(value)) return;
        // `apply` is a plain function pointer, so the lambdas passed in cannot capture anything;
        // all they need comes as parameters.
        apply(**tray, *value);
        call.resolve();
    }

    void set_visible(const Invocation& call) {
        set_flag(call, "visible", [](TrayIcon& tray, bool visible) { tray.item->set_visible(visible); });
    }

    void set_show_menu_on_left_click(const Invocation& call) {
        set_flag(call, "onLeft", [](TrayIcon& tray, bool on_left) { tray.item->set_menu_on_left_click(on_left); });
    }

    // Template images are a macOS notion: accepted, and nothing changes here.
    void set_icon_as_template(const Invocation& call) {
        // The arguments are still checked, so a bad icon id or a missing boolean is rejected here
        // as well.
        set_flag(call, "asTemplate", [](TrayIcon&, bool) {});
    }

    void set_temp_dir_path(const Invocation& call) {
        auto found = icon_arg(call);
        if (call.reject_if_failed(found)) return;
        TrayIcon& tray = **found;
        auto path = call.optional_string_arg("path");
        if (call.reject_if_failed(path)) return;
        std::string dir;
        // Without a path, `dir` stays empty and the icon goes back to the default directory.
        if (*path) {
            auto resolved = page_dir(*call.app, **path);
            if (call.reject_if_failed(resolved)) return;
            dir = *resolved;
        }
        // The current icon moves to the new directory, or the call fails and nothing changes.
        std::string old_dir = std::exchange(tray.dir, dir);
        // With no image there is nothing to move, and the new directory takes effect at the next
        // one.
        if (tray.icon) {
            // Emptied so that `show_image` does not delete the old file itself; it has to survive
            // until the new one is written, and is put back if that fails.
            std::string old_file = std::exchange(tray.file, "");
            if (auto moved = show_image(tray, tray.icon, *call.app); !moved) {
                tray.dir = old_dir;
                tray.file = old_file;
                return call.reject(moved.error().message);
            }
            if (!old_file.empty()) unlink(old_file.c_str());
        }
        call.resolve();
    }

    // Weak, so that an entry here never keeps an icon on the status area. Entries can be expired
    // and must be locked before use.
    std::map<std::string, std::weak_ptr<TrayIcon>> icons_;
    std::string default_dir_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_path_ = 1;
    // Shared by all icons, so two of them writing to the same directory never choose the same
    // name.
    std::uint64_t next_file_ = 1;
};

}  // namespace

std::unique_ptr<Component> make_tray_component() {
    return std::make_unique<TrayComponent>();
}

}  // namespace shell
