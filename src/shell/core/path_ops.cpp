/*
 * Treats paths as text: it folds "." and "..", joins parts and splits off parents, names and
 * extensions without touching the disk, so symbolic links are not followed. join, resolve, dirname
 * and basename all rely on normalize, and extname on basename. resolve_directory is the exception:
 * it maps a directory number to a real location taken from GLib, the user directory helpers or the
 * environment.
 */
#include "shell/core/path_ops.h"

#include <glib.h>

#include <cstdlib>
#include <utility>

#include "shell/base/user_directories.h"
#include "shell/core/app.h"

namespace shell::path_ops {

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// Collects the parts that remain, then rebuilds the path: "/a/./b/../c/" keeps a and c and gives
// "/a/c/". A trailing slash survives, and an empty path becomes ".".
std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    bool absolute = is_absolute(path);
    bool trailing = path.back() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // After a trailing slash `start` equals the size, and the empty part found there is skipped;
    // stepping past the last part ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            // ".." cancels the part before it. With nothing to cancel, a relative path keeps it
            // ("../../a" is unchanged) and an absolute one drops it ("/../a" gives "/a").
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.emplace_back("..");
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    // Everything cancelled out, as in "a/..", which gives "."; returning here also keeps "a/../"
    // from ending in a slash.
    if (out.empty()) return absolute ? "/" : ".";
    if (trailing && out != "/") out += '/';
    return out;
}

// A later absolute part does not restart the path, unlike in resolve: {"a", "/b"} becomes "a//b"
// and then "a/b". No parts at all give ".".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string path(cwd);
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // An absolute part discards all before it: {"a", "/b", "c"} on any working directory gives
        // "/b/c".
        path = is_absolute(part) ? part : path + "/" + part;
    }
    std::string out = normalize(path);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// "/a/b/" gives "/a" and "/a" gives "/"; the root itself and a lone name such as "a" have no
// parent and fail.
Result<std::string> dirname(std::string_view path) {
    std::string normal = normalize(path);
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    auto slash = normal.rfind('/');
    if (slash == std::string::npos) return fail("path has no parent");
    if (slash == 0) return normal.size() == 1 ? fail("path has no parent") : Result<std::string>("/");
    return normal.substr(0, slash);
}

Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext) {
    std::string normal = normalize(path);
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == "/" || normal == "." || normal == "..") return fail("path has no file name");
    auto slash = normal.rfind('/');
    std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    // The name must be longer than `ext`, so ".txt" with ext ".txt" stays whole. The suffix is
    // matched exactly as given: "a.txt" with ext "txt" leaves "a.".
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return name;
}

Result<std::string> extname(std::string_view path) {
    auto name = basename(path, std::nullopt);
    if (!name) return name;
    auto dot = name->rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".bashrc" fails while
    // "a.tar.gz" gives "gz" and "a." an empty string.
    if (dot == std::string::npos || dot == 0) return fail("path has no extension");
    return name->substr(dot + 1);
}

namespace {
Result<std::string> known(std::optional<std::string> directory) {
    if (!directory) return fail("unknown path");
    return std::move(*directory);
}
Result<std::string> special(GUserDirectory which) {
    // GLib owns the returned string, so it is copied and not freed; null means the directory is
    // not configured.
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return fail("unknown path");
    return std::string(dir);
}
}  // namespace

Result<std::string> resolve_directory(BaseDirectory directory, std::string_view identifier) {
    // Unknown only when the user has no home directory; then so is each
    // directory under one of them.
    auto data = known(user_directory(UserDirectory::data));
    auto config = known(user_directory(UserDirectory::config));
    auto cache = known(user_directory(UserDirectory::cache));
    // Passes the error of a missing base through, so that no path is built from the suffix alone.
    auto under = [](const Result<std::string>& base, const std::string& rest) -> Result<std::string> {
        if (!base) return base;
        return *base + rest;
    };
    std::string id(identifier);
    switch (directory) {
        case BaseDirectory::audio:
            return special(G_USER_DIRECTORY_MUSIC);
        case BaseDirectory::cache:
            return cache;
        case BaseDirectory::config:
            return config;
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            return data;
        case BaseDirectory::document:
            return special(G_USER_DIRECTORY_DOCUMENTS);
        case BaseDirectory::download:
            return special(G_USER_DIRECTORY_DOWNLOAD);
        case BaseDirectory::picture:
            return special(G_USER_DIRECTORY_PICTURES);
        case BaseDirectory::public_share:
            return special(G_USER_DIRECTORY_PUBLIC_SHARE);
        case BaseDirectory::video:
            return special(G_USER_DIRECTORY_VIDEOS);
        case BaseDirectory::desktop:
            return special(G_USER_DIRECTORY_DESKTOP);
        case BaseDirectory::template_dir:
            return special(G_USER_DIRECTORY_TEMPLATES);
        case BaseDirectory::resource: {
            auto image = process_image_path();
            if (!image) return std::unexpected(image.error());
            auto parent = dirname(*image);
            return parent;
        }
        case BaseDirectory::temp:
            // A TMPDIR that is empty or relative is ignored, since the result must not depend on
            // the working directory.
            if (const char* temp = std::getenv("TMPDIR"); temp && *temp == '/') return std::string(temp);
            return std::string("/tmp");
        case BaseDirectory::app_config:
            return under(config, "/" + id);
        case BaseDirectory::app_data:
        case BaseDirectory::app_local_data:
            return under(data, "/" + id);
        case BaseDirectory::app_cache:
            return under(cache, "/" + id);
        case BaseDirectory::app_log:
            return under(data, "/" + id + "/logs");
        case BaseDirectory::executable:
            return known(user_directory(UserDirectory::bin));
        case BaseDirectory::font:
            return under(data, "/fonts");
        case BaseDirectory::home:
            return known(home_directory());
        case BaseDirectory::runtime:
            return known(user_runtime_directory());
    }
    // Reached only by a number cast to the enum that matches no enumerator.
    return fail("unknown path");
}

}  // namespace shell::path_ops
