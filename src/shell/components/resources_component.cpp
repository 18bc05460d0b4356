/*
 * Lets a page close one of its own resources by id, through the `close` command; other commands
 * give false.
 */
#include "shell/components/components.h"
#include "shell/core/app.h"

namespace shell {
namespace {

class ResourcesComponent : public Component {
public:
    std::string_view name() const override { return "resources"; }
    bool handle(const Invocation& call) override {
        if (call.command != "close") return false;
        auto rid = call.rid_arg("rid");
        if (call.reject_if_failed(rid)) return true;
        // A call without a page is rejected just like an id that the page's table cannot close.
        if (call.page && call.page->resources().close(*rid))
            call.resolve();
        else
            call.reject("resource id " + std::to_string(*rid) + " is invalid");
        return true;
    }
};

}  // namespace

std::unique_ptr<Component> make_resources_component() {
    return std::make_unique<ResourcesComponent>();
}

}  // namespace shell
