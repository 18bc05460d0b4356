/*
 * Holds allow and block answers per origin in a map and mirrors that map to a JSON file. The
 * constructor fills the map through parse, or rewrites the file when it cannot be used. Lookups
 * then read only the map, while a change alters the map first and writes the whole file through
 * save. What save writes must therefore stay something parse accepts.
 */
#include "page/remembered_permissions.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

#include "shell/base/glib_ptr.h"
#include "shell/base/user_directories.h"

namespace quillmet::page {
namespace {

// parse compares this for equality, so raising it makes files written before count as unusable,
// and the constructor replaces them with an empty set.
constexpr int kVersion = 1;

// The answers in `text`, or nothing when any part of it is not as written.
std::optional<std::map<std::string, std::map<shell::Permission, bool>>> parse(const std::string& text) {
    // With false as the last argument, malformed text gives a discarded value instead of an
    // exception, and is_object() turns that away.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || document.value("version", 0) != kVersion) return std::nullopt;
    auto answers = document.find("answers");
    if (answers == document.end() || !answers->is_object()) return std::nullopt;
    std::map<std::string, std::map<shell::Permission, bool>> out;
    for (const auto& [origin, entries] : answers->items()) {
        // get finds origins by exact string, so a key must already be in the form origin_of gives.
        if (!entries.is_object() || shell::origin_of(origin) != origin) return std::nullopt;
        for (const auto& [name, answer] : entries.items()) {
            auto permission = shell::permission_from_name(name);
            // One unknown name or other word rejects the whole document, so a permission name that
            // is changed or dropped costs the user every stored answer.
            if (!permission || !answer.is_string() || (answer != "allow" && answer != "block")) return std::nullopt;
            out[origin][*permission] = answer == "allow";
        }
    }
    return out;
}

}  // namespace

std::string remembered_permissions_path(const std::string& identifier) {
    auto data = shell::user_directory(shell::UserDirectory::data);
    if (!data) return "";
    return *data + "/" + identifier + "/permissions.json";
}

RememberedPermissions::RememberedPermissions(std::string path) : path_(std::move(path)) {
    shell::GCharPtr contents;
    gsize length = 0;
    shell::GErrorPtr error;
    if (g_file_get_contents(path_.c_str(), shell::out_ptr(contents), &length, shell::out_ptr(error))) {
        if (auto parsed = parse(std::string(contents.get(), length))) {
            answers_ = std::move(*parsed);
            return;
        }
    } else if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        // A missing file is the normal first start: the map stays empty and nothing is written
        // until set or reset.
        return;
    }
    // Unreadable or not ours: every permission is asked again, and the file
    // is put right now rather than at the first answer.
    (void)save();
}

shell::PermissionState RememberedPermissions::get(const std::string& origin, shell::Permission permission) const {
    auto entries = answers_.find(origin);
    if (entries == answers_.end()) return shell::PermissionState::ask;
    auto answer = entries->second.find(permission);
    if (answer == entries->second.end()) return shell::PermissionState::ask;
    return answer->second ? shell::PermissionState::granted : shell::PermissionState::denied;
}

shell::Result<void> RememberedPermissions::set(const std::string& origin, shell::Permission permission, bool allowed) {
    // Changed before the write: if save fails, the caller gets the error but get already returns
    // the new answer.
    answers_[origin][permission] = allowed;
    return save();
}

shell::Result<void> RememberedPermissions::reset() {
    answers_.clear();
    return save();
}

// Sorted by origin, as the map is; origins without an answer for this permission are left out.
std::vector<std::pair<std::string, bool>> RememberedPermissions::answers_for(shell::Permission permission) const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [origin, entries] : answers_)
        if (auto answer = entries.find(permission); answer != entries.end()) out.emplace_back(origin, answer->second);
    return out;
}

shell::Result<void> RememberedPermissions::save() const {
    // Starts as an object, because a default json value is null: with no answers it would be
    // written as null, which parse rejects.
    nlohmann::json answers = nlohmann::json::object();
    for (const auto& [origin, entries] : answers_)
        for (const auto& [permission, allowed] : entries)
            answers[origin][std::string(shell::permission_name(permission))] = allowed ? "allow" : "block";
    std::string text = nlohmann::json{{"version", kVersion}, {"answers", answers}}.dump(2) + "\n";

    shell::GCharPtr directory(g_path_get_dirname(path_.c_str()));
    if (g_mkdir_with_parents(directory.get(), 0700) != 0)
        return shell::fail("cannot create the directory of " + path_ + ": " + g_strerror(errno));
    // A whole new file renamed over the old one: a crash leaves one or the other.
    shell::GErrorPtr error;
    if (!g_file_set_contents_full(path_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0600, shell::out_ptr(error)))
        return shell::fail(error ? error->message : "cannot write " + path_);
    return {};
}

}  // namespace quillmet::page
