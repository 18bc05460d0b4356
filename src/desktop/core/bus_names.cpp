/*
 * Derives the single-instance names on the session bus from the application identifier.
 */
#include "desktop/core/bus_names.h"

#include <algorithm>

namespace quillmet::desktop {

// Object path elements admit no dots or hyphens: "com.quillmet.desktopapp" becomes
// "com_quillmet_desktopapp", a single element in both the bus name and the path.
std::string bus_id(std::string_view identifier) {
    std::string id(identifier);
    std::ranges::replace(id, '.', '_');
    std::ranges::replace(id, '-', '_');
    return id;
}

std::string bus_name(std::string_view identifier) {
    return "org." + bus_id(identifier) + ".SingleInstance";
}

std::string object_path(std::string_view identifier) {
    return "/org/" + bus_id(identifier) + "/SingleInstance";
}

}  // namespace quillmet::desktop
