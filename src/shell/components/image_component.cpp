/*
 * Turns page-supplied pixels, encoded bytes or file paths into images held in the calling page's
 * resource table, and reads them back by resource id. Decoding and file loading run on workers,
 * and the three ways of making an image end in add(), which stores the result and answers with its
 * id. The argument readers at the top are also available to other components.
 */
#include "shell/components/image_component.h"

#include "shell/core/app.h"
#include "shell/core/path_ops.h"
#include "shell/core/worker_pool.h"

namespace shell {

Result<std::vector<std::uint8_t>> bytes_arg(const Invocation& call, std::string_view name) {
    auto it = call.args.find(std::string(name));
    if (it == call.args.end())
        return fail(call.invalid_args(name, "command " + call.command + " missing required key " + std::string(name)));
    if (!it->is_array()) return fail(call.invalid_args(name, "invalid type: expected a sequence of bytes"));
    // The size is checked before the reserve below, so an oversized array is refused before memory
    // is set aside for it.
    if (it->size() > Image::kMaxBytes)
        return fail(call.invalid_args(name, "more than " + std::to_string(Image::kMaxBytes) + " bytes"));
    std::vector<std::uint8_t> out;
    out.reserve(it->size());
    for (const auto& byte : *it) {
        // A value of -1 or 2.5 fails the first test and 256 the second. The range check must
        // precede the cast, which would turn 256 into 0.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
            return fail(call.invalid_args(name, "invalid value: expected a sequence of integers from 0 to 255"));
        out.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    return out;
}

// A successful result is either an empty optional or a non-null image. An id that finds no Image,
// or a call without a page, is an error, so callers can read an empty optional as "no image
// given".
Result<std::optional<std::shared_ptr<Image>>> image_arg(const Invocation& call, std::string_view name) {
    auto it = call.args.find(std::string(name));
    if (it == call.args.end() || it->is_null()) return std::optional<std::shared_ptr<Image>>();
    auto rid = call.rid_arg(name);
    if (!rid) return std::unexpected(rid.error());
    auto image = call.page ? call.page->resources().get<Image>(*rid) : nullptr;
    if (!image) return fail("resource id " + std::to_string(*rid) + " is not an image");
    return std::optional<std::shared_ptr<Image>>(std::move(image));
}

namespace {

Result<std::int64_t> dimension_arg(const Invocation& call, std::string_view name) {
    auto it = call.args.find(std::string(name));
    if (it == call.args.end())
        return fail(call.invalid_args(name, "command " + call.command + " missing required key " + std::string(name)));
    // Floating-point numbers are refused even when whole, such as 16.0. Sign and range are not
    // checked here; the value goes to Image::from_rgba as it is.
    if (!it->is_number_integer()) return fail(call.invalid_args(name, "invalid type: expected an integer"));
    return it->get<std::int64_t>();
}

class ImageComponent : public Component {
public:
    std::string_view name() const override { return "image"; }

    bool handle(const Invocation& call) override {
        if (call.command == "new") {
            make_new(call);
        } else if (call.command == "from_bytes") {
            from_bytes(call);
        } else if (call.command == "from_path") {
            from_path(call);
        } else if (call.command == "rgba" || call.command == "size") {
            read(call);
        } else {
            return false;
        }
        return true;
    }

private:
    static void read(const Invocation& call) {
        auto rid = call.rid_arg("rid");
        if (call.reject_if_failed(rid)) return;
        auto image = call.page ? call.page->resources().get<Image>(*rid) : nullptr;
        if (!image) return call.reject("resource id " + std::to_string(*rid) + " is not an image");
        if (call.command == "size") return call.resolve({{"width", image->width}, {"height", image->height}});
        call.resolve(image->rgba);
    }

    // Stored only while the calling document is still shown; otherwise the
    // image is dropped with the call.
    static void add(const Invocation& call, Result<Image> image) {
        // A failed decode or load is reported before the page is looked at; only a good image
        // depends on the document still being open.
        if (call.reject_if_failed(image)) return;
        if (!call.page || !call.page->open()) return;
        call.resolve(call.page->resources().add(std::make_shared<Image>(std::move(*image))));
    }

    static void make_new(const Invocation& call) {
        auto width = dimension_arg(call, "width");
        if (call.reject_if_failed(width)) return;
        auto height = dimension_arg(call, "height");
        if (call.reject_if_failed(height)) return;
        auto rgba = bytes_arg(call, "rgba");
        if (call.reject_if_failed(rgba)) return;
        add(call, Image::from_rgba(std::move(*rgba), *width, *height));
    }

    static void from_bytes(const Invocation& call) {
        auto bytes = bytes_arg(call, "bytes");
        if (call.reject_if_failed(bytes)) return;
        // The task outlives this method, so it owns a copy of the call and takes the byte buffer
        // by move.
        call.app->workers().spawn([call, bytes = std::move(*bytes)] { add(call, Image::decode(bytes)); });
    }

    static void from_path(const Invocation& call) {
        auto path = call.string_arg("path");
        if (call.reject_if_failed(path)) return;
        const std::string& id = call.app->context().identifier;
        std::vector<std::string> roots;
        // A directory that cannot be resolved is left out, so the list may hold fewer than three
        // roots. It is built before the spawn and copied into the task.
        for (auto dir : {path_ops::BaseDirectory::app_data, path_ops::BaseDirectory::app_local_data,
                         path_ops::BaseDirectory::resource})
            if (auto root = path_ops::resolve_directory(dir, id)) roots.push_back(*root);
        call.app->workers().spawn([call, path = *path, roots] { add(call, Image::from_path(path, roots)); });
    }
};

}  // namespace

std::unique_ptr<Component> make_image_component() {
    return std::make_unique<ImageComponent>();
}

}  // namespace shell
