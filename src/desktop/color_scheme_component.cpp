#include <memory>

#include "desktop/components.h"
#include "desktop/core/color_scheme.h"
#include "shell/shell.h"

namespace quillmet::desktop {
namespace {

// The desktop's light or dark preference, followed by the toolkit and the pages while the program runs.
class ColorSchemeComponent : public shell::Component {
public:
    std::string_view name() const override { return "color-scheme"; }

    shell::Result<void> initialize(shell::App& app, const nlohmann::json*) override {
        // Told from the main loop only, by which time the toolkit is up.
        auto watch = std::make_shared<ColorSchemeWatch>([](ColorScheme scheme) {
            switch (scheme) {
                case ColorScheme::prefer_dark:
                    return shell::set_prefer_dark_theme(true);
                case ColorScheme::prefer_light:
                    return shell::set_prefer_dark_theme(false);
                case ColorScheme::no_preference:
                    return shell::set_prefer_dark_theme(std::nullopt);
            }
        });
        app.state().manage(watch);
        return {};
    }
};

}  // namespace

std::unique_ptr<shell::Component> make_color_scheme_component() {
    return std::make_unique<ColorSchemeComponent>();
}

}  // namespace quillmet::desktop
