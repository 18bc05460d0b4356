#include "shell/components/tray_component.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "shell/base/unique_fd.h"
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
    ResourceTable::Rid rid = 0;
    std::unique_ptr<StatusNotifierItem> item;
    std::shared_ptr<PageMenuNode> menu;
    std::shared_ptr<Image> icon;
    std::string dir;   // where its icon files go
    std::string file;  // the current icon file, if any

    ~TrayIcon() {
        if (!file.empty()) unlink(file.c_str());
    }
};

// Writes `png` as a new file in `dir`, never through a link and never over a
// file already there.
Result<std::string> write_icon_file(const std::string& dir, const std::string& name, const std::string& png) {
    std::string path = dir + "/" + name;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) {
        unlink(path.c_str());
        fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) return fail("cannot write the tray icon file `" + path + "`: " + std::strerror(errno));
    std::size_t done = 0;
    while (done < png.size()) {
        ssize_t put = write(fd.get(), png.data() + done, png.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            std::string why = std::strerror(errno);
            fd.reset();
            unlink(path.c_str());
            return fail("cannot write the tray icon file `" + path + "`: " + why);
        }
        done += static_cast<std::size_t>(put);
    }
    if (int error = fd.close(); error != 0) {
        unlink(path.c_str());
        return fail("cannot write the tray icon file `" + path + "`: " + std::strerror(error));
    }
    return path;
}

bool inside(const fs::path& path, const fs::path& root) {
    auto [end, ignored] = std::ranges::mismatch(root, path);
    (void)ignored;
    return end == root.end();
}

class TrayComponent : public Component {
public:
    std::string_view name() const override { return "tray"; }

    bool handle(const Invocation& call) override {
        static const std::map<std::string, void (TrayComponent::*)(const Invocation&)> commands = {
            {"new", &TrayComponent::make_new},
            {"get_by_id", &TrayComponent::by_id},
            {"remove_by_id", &TrayComponent::by_id},
            {"set_icon", &TrayComponent::set},
            {"set_menu", &TrayComponent::set},
            {"set_tooltip", &TrayComponent::set},
            {"set_title", &TrayComponent::set},
            {"set_visible", &TrayComponent::set},
            {"set_show_menu_on_left_click", &TrayComponent::set},
            {"set_temp_dir_path", &TrayComponent::set},
            {"set_icon_as_template", &TrayComponent::set},
        };
        auto command = commands.find(call.command);
        if (command == commands.end()) return false;
        if (!call.page || !call.page->open()) return true;  // the document is gone: dropped
        (this->*command->second)(call);
        return true;
    }

    void on_exit(App&) override {
        // Icons still shown go with the process; their files and the directory go with them.
        for (auto& [id, weak] : icons_)
            if (auto tray = weak.lock(); tray && !tray->file.empty()) unlink(std::exchange(tray->file, "").c_str());
        icons_.clear();
        if (!default_dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(default_dir_, ignored);
        }
    }

private:
    // A private directory for icon files: under the user's runtime directory,
    // else under the application's cache directory; 0700, removed at exit.
    Result<std::string> default_dir(const App& app) {
        if (!default_dir_.empty()) return default_dir_;
        const std::string& id = app.context().identifier;
        std::string base;
        if (auto runtime = path_ops::resolve_directory(path_ops::BaseDirectory::runtime, id);
            runtime && g_file_test(runtime->c_str(), G_FILE_TEST_IS_DIR)) {
            base = *runtime + "/" + id + "-tray-XXXXXX";
        } else if (auto cache = path_ops::resolve_directory(path_ops::BaseDirectory::app_cache, id)) {
            if (g_mkdir_with_parents(cache->c_str(), 0700) != 0)
                return fail("cannot create the tray icon directory under `" + *cache + "`: " + std::strerror(errno));
            base = *cache + "/tray-XXXXXX";
        } else {
            return fail("no runtime or cache directory for tray icon files");
        }
        if (!mkdtemp(base.data()))
            return fail("cannot create the tray icon directory `" + base + "`: " + std::strerror(errno));
        default_dir_ = base;
        return default_dir_;
    }

    // A directory the page names: inside the application's cache or data
    // directory or the user's runtime directory, made 0700 when missing.
    static Result<std::string> page_dir(const App& app, const std::string& path) {
        if (path.empty() || path.front() != '/') return fail("tray icon directory `" + path + "` is not absolute");
        fs::path wanted = fs::path(path_ops::normalize(path));
        const std::string& id = app.context().identifier;
        std::vector<fs::path> roots;
        for (auto dir :
             {path_ops::BaseDirectory::app_cache, path_ops::BaseDirectory::app_data, path_ops::BaseDirectory::runtime})
            if (auto root = path_ops::resolve_directory(dir, id)) roots.emplace_back(path_ops::normalize(*root));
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
        if (!allowed(wanted, false)) return fail(refused);
        if (g_mkdir_with_parents(wanted.c_str(), 0700) != 0)
            return fail("cannot create the tray icon directory `" + path + "`: " + std::strerror(errno));
        std::error_code error;
        fs::path real = fs::canonical(wanted, error);
        // A link inside the allowed directories may not lead out of them.
        if (error || !allowed(real, true)) return fail(refused);
        if (!fs::is_directory(real, error)) return fail("tray icon directory `" + path + "` is not a directory");
        return real.string();
    }

    Result<std::shared_ptr<TrayIcon>> icon_arg(const Invocation& call) {
        auto rid = call.rid_arg("rid");
        if (!rid) return std::unexpected(rid.error());
        auto icon = call.page->resources().get<TrayIcon>(*rid);
        if (!icon) return fail("resource id " + std::to_string(*rid) + " is not a tray icon");
        return icon;
    }

    // Writes the icon's file first: on failure the icon keeps its old image.
    Result<void> show_image(TrayIcon& tray, std::shared_ptr<Image> image, const App& app) {
        if (!image) {
            if (!tray.file.empty()) unlink(tray.file.c_str());
            tray.file.clear();
            tray.icon = nullptr;
            tray.item->set_icon(nullptr, "", "");
            return {};
        }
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
        if (!tray.file.empty()) unlink(tray.file.c_str());
        tray.file = *written;
        tray.icon = std::move(image);
        tray.item->set_icon(tray.icon, stem, tray.dir);
        return {};
    }

    Result<void> show_menu(const Invocation& call, TrayIcon& tray, std::shared_ptr<PageMenuNode> menu) {
        if (menu && !menu->is_container()) return fail("a tray icon's menu must be a Menu or Submenu");
        GtkWidget* widget = nullptr;
        if (menu) {
            auto window = call.app->window(call.window_label);
            widget = menu->build_shell(false, window && window->alive() ? window->gtk_window() : nullptr);
            gtk_widget_show_all(widget);
        }
        if (auto set = tray.item->set_menu(widget); !set) {
            if (widget) gtk_widget_destroy(widget);
            return set;
        }
        tray.menu = std::move(menu);
        return {};
    }

    static Result<std::shared_ptr<PageMenuNode>> menu_from(const Invocation& call, const json& value) {
        if (value.is_null()) return std::shared_ptr<PageMenuNode>();
        if (!value.is_number_unsigned()) return fail("a tray icon's menu is a menu's resource id");
        auto menu = call.page->resources().get<PageMenuNode>(value.get<std::uint32_t>());
        if (!menu) return fail("resource id " + value.dump() + " is not a menu");
        return menu;
    }

    static Result<std::shared_ptr<Image>> image_from(const Invocation& call, const json& value) {
        if (value.is_null()) return std::shared_ptr<Image>();
        if (!value.is_number_unsigned()) return fail("a tray icon's icon is an image's resource id");
        auto image = call.page->resources().get<Image>(value.get<std::uint32_t>());
        if (!image) return fail("resource id " + value.dump() + " is not an image");
        return image;
    }

    void make_new(const Invocation& call) {
        json options = call.args.value("options", json::object());
        if (!options.is_object()) return call.reject(call.invalid_args("options", "expected an object"));
        auto text = [&](const char* key) -> Result<std::optional<std::string>> {
            auto it = options.find(key);
            if (it == options.end() || it->is_null()) return std::optional<std::string>();
            if (!it->is_string()) return fail(std::string("tray option `") + key + "` must be a string");
            return std::optional<std::string>(it->get<std::string>());
        };
        auto id = text("id"), tooltip = text("tooltip"), title = text("title"), dir = text("tempDirPath");
        for (auto* checked : {&id, &tooltip, &title, &dir})
            if (call.reject_if_failed(*checked)) return;
        std::string chosen = id->value_or("");
        if (id->has_value() && chosen.empty()) return call.reject("a tray icon id cannot be empty");
        if (chosen.empty()) {
            do chosen = "tray-" + std::to_string(next_id_++);
            while (in_use(chosen));
        } else if (in_use(chosen)) {
            return call.reject("a tray icon with id `" + chosen + "` already exists");
        }
        auto image = image_from(call, options.value("icon", json(nullptr)));
        if (call.reject_if_failed(image)) return;
        auto menu = menu_from(call, options.value("menu", json(nullptr)));
        if (call.reject_if_failed(menu)) return;
        bool on_left = options.value("showMenuOnLeftClick", false) || options.value("menuOnLeftClick", false);

        auto item = StatusNotifierItem::create(chosen, "/StatusNotifierItem/" + std::to_string(next_path_++));
        if (call.reject_if_failed(item)) return;
        auto tray = std::make_shared<TrayIcon>();
        tray->id = chosen;
        tray->item = std::move(*item);
        if (*dir) {
            auto resolved = page_dir(*call.app, **dir);
            if (call.reject_if_failed(resolved)) return;
            tray->dir = *resolved;
        }
        tray->item->set_title(title->value_or(""));
        tray->item->set_tooltip(*tooltip);
        tray->item->set_menu_on_left_click(on_left);
        if (call.reject_if_failed(show_image(*tray, *image, *call.app))) return;
        if (call.reject_if_failed(show_menu(call, *tray, *menu))) return;
        if (call.args.contains("handler")) {
            auto channel = call.channel_arg("handler");
            if (call.reject_if_failed(channel)) return;
            const std::string& tray_id = chosen;
            tray->item->on_activation = [channel = *channel, tray_id](const StatusNotifierItem::Activation& a) {
                json event = {{"id", tray_id}};
                if (a.kind == "Scroll") {
                    event.update({{"type", "Scroll"}, {"delta", a.delta}, {"orientation", a.orientation}});
                } else {
                    const char* button = a.kind == "Activate"            ? "Left"
                                         : a.kind == "SecondaryActivate" ? "Middle"
                                                                         : "Right";
                    event.update({{"type", "Click"}, {"button", button}, {"position", {{"x", a.x}, {"y", a.y}}}});
                }
                channel.send(event);
            };
        }
        tray->rid = call.page->resources().add(tray);
        icons_[chosen] = tray;
        call.resolve({{"rid", tray->rid}, {"id", chosen}});
    }

    bool in_use(const std::string& id) {
        auto it = icons_.find(id);
        if (it == icons_.end()) return false;
        if (it->second.expired()) {
            icons_.erase(it);
            return false;
        }
        return true;
    }

    void by_id(const Invocation& call) {
        auto id = call.string_arg("id");
        if (call.reject_if_failed(id)) return;
        std::shared_ptr<TrayIcon> tray;
        if (auto it = icons_.find(*id); it != icons_.end()) tray = it->second.lock();
        // Another document's icon is not this one's to see.
        if (tray && call.page->resources().get<TrayIcon>(tray->rid) != tray) tray = nullptr;
        if (call.command == "get_by_id")
            return call.resolve(tray ? json{{"rid", tray->rid}, {"id", tray->id}} : json(nullptr));
        if (tray) {
            call.page->resources().close(tray->rid);
            icons_.erase(*id);
        }
        call.resolve(tray != nullptr);
    }

    void set(const Invocation& call) {
        auto found = icon_arg(call);
        if (call.reject_if_failed(found)) return;
        TrayIcon& tray = **found;
        const std::string& command = call.command;
        if (command == "set_icon") {
            auto image = image_from(call, call.args.value("icon", json(nullptr)));
            if (call.reject_if_failed(image)) return;
            return call.respond(show_image(tray, *image, *call.app));
        }
        if (command == "set_menu") {
            auto menu = menu_from(call, call.args.value("menu", json(nullptr)));
            if (call.reject_if_failed(menu)) return;
            return call.respond(show_menu(call, tray, *menu));
        }
        if (command == "set_tooltip" || command == "set_title") {
            const char* key = command == "set_tooltip" ? "tooltip" : "title";
            auto value = call.optional_string_arg(key);
            if (call.reject_if_failed(value)) return;
            if (command == "set_tooltip")
                tray.item->set_tooltip(*value);
            else
                tray.item->set_title(value->value_or(""));
            return call.resolve();
        }
        if (command == "set_temp_dir_path") {
            auto path = call.optional_string_arg("path");
            if (call.reject_if_failed(path)) return;
            std::string dir;
            if (*path) {
                auto resolved = page_dir(*call.app, **path);
                if (call.reject_if_failed(resolved)) return;
                dir = *resolved;
            }
            // The current icon moves to the new directory, or the call fails and nothing changes.
            std::string old_dir = std::exchange(tray.dir, dir);
            if (tray.icon) {
                std::string old_file = std::exchange(tray.file, "");
                if (auto moved = show_image(tray, tray.icon, *call.app); !moved) {
                    tray.dir = old_dir;
                    tray.file = old_file;
                    return call.reject(moved.error().message);
                }
                if (!old_file.empty()) unlink(old_file.c_str());
            }
            return call.resolve();
        }
        const char* key = command == "set_visible"            ? "visible"
                          : command == "set_icon_as_template" ? "asTemplate"
                                                              : "onLeft";
        auto flag = call.optional_bool_arg(key);
        if (!flag || !*flag) return call.reject(call.invalid_args(key, "expected a boolean"));
        if (command == "set_visible")
            tray.item->set_visible(**flag);
        else if (command == "set_show_menu_on_left_click")
            tray.item->set_menu_on_left_click(**flag);
        // set_icon_as_template: template images are a macOS notion; accepted, and nothing changes here.
        call.resolve();
    }

    std::map<std::string, std::weak_ptr<TrayIcon>> icons_;
    std::string default_dir_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_path_ = 1;
    std::uint64_t next_file_ = 1;
};

}  // namespace

std::unique_ptr<Component> make_tray_component() {
    return std::make_unique<TrayComponent>();
}

}  // namespace shell
