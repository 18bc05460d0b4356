/*
 * Checks how an application identifier becomes an id, a bus name and an object path: dots and
 * hyphens turn into underscores, and the id is then set between org and SingleInstance, joined by
 * dots or slashes.
 */
#include "desktop/core/bus_names.h"

#include <gtest/gtest.h>

namespace quillmet::desktop {
namespace {

struct BusNameCase {
    const char* identifier;
    const char* id;
    const char* name;
    const char* path;
};

TEST(BusNames, DerivedFromTheIdentifier) {
    const BusNameCase cases[] = {
        {"com.quillmet.desktopapp", "com_quillmet_desktopapp", "org.com_quillmet_desktopapp.SingleInstance",
         "/org/com_quillmet_desktopapp/SingleInstance"},
        {"com.quill-met.desk-top", "com_quill_met_desk_top", "org.com_quill_met_desk_top.SingleInstance",
         "/org/com_quill_met_desk_top/SingleInstance"},
        // Everything but "." and "-" is kept as it is, in order.
        {"A.b-C_9", "A_b_C_9", "org.A_b_C_9.SingleInstance", "/org/A_b_C_9/SingleInstance"},
        {"..--", "____", "org.____.SingleInstance", "/org/____/SingleInstance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // The replacement matters for the path, as D-Bus allows only letters, digits and
        // underscores in its elements.
        EXPECT_EQ(bus_id(c.identifier), c.id);
        EXPECT_EQ(bus_name(c.identifier), c.name);
        EXPECT_EQ(object_path(c.identifier), c.path);
    }
}

}  // namespace
}  // namespace quillmet::desktop
