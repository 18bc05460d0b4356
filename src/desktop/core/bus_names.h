#pragma once

#include <string>
#include <string_view>

namespace quillmet::desktop {

// The interface is shared by every application; only the bus name and the
// object path carry the application identifier.
inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kHandoverMethod = "ExecuteCallback";

// The identifier with every "." and "-" replaced by "_".
std::string bus_id(std::string_view identifier);
// "org." + bus id + ".SingleInstance"
std::string bus_name(std::string_view identifier);
// "/org/" + bus id + "/SingleInstance"
std::string object_path(std::string_view identifier);

}  // namespace quillmet::desktop
