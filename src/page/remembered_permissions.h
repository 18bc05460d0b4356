#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/base/error.h"
#include "shell/shell.h"

namespace quillmet::page {

// The user's answers to permission prompts, per origin, kept in a small JSON
// file that is replaced whole on every change:
//   {"version": 1, "answers": {"https://host": {"notifications": "allow"}}}
// A file that cannot be read or understood counts as no answers and is
// rewritten. Main thread only.
class RememberedPermissions {
public:
    explicit RememberedPermissions(std::string path);

    shell::PermissionState get(const std::string& origin, shell::Permission permission) const;
    shell::Result<void> set(const std::string& origin, shell::Permission permission, bool allowed);
    // Forgets every answer.
    shell::Result<void> reset();
    std::vector<std::pair<std::string, bool>> answers_for(shell::Permission permission) const;

    const std::string& path() const { return path_; }

private:
    shell::Result<void> save() const;

    std::string path_;
    std::map<std::string, std::map<shell::Permission, bool>> answers_;
};

// The file's place: the application's directory in the user's data directory
// (shell::UserDirectory::data); empty, so that nothing is kept, when the user
// has no home directory.
std::string remembered_permissions_path(const std::string& identifier);

}  // namespace quillmet::page
