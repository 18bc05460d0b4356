#pragma once

#include <functional>
#include <memory>
#include <optional>

typedef struct _GVariant GVariant;

namespace quillmet::desktop {

// The desktop's colour-scheme preference, as the settings portal words it.
enum class ColorScheme { no_preference, prefer_dark, prefer_light };

// A value of the portal's org.freedesktop.appearance color-scheme (a uint32,
// possibly wrapped in variants, as Read and ReadOne give it); nullopt for
// anything else.
std::optional<ColorScheme> color_scheme_from_portal(GVariant* value);
// GNOME's org.gnome.desktop.interface color-scheme nick ("default",
// "prefer-dark", "prefer-light"); nullopt for anything else.
std::optional<ColorScheme> color_scheme_from_gnome(const char* nick);

// Follows the desktop's preference: the settings portal on the session bus
// where it answers, else GNOME's setting where its schema is installed.
// `on_change` runs on the thread whose main context was the default when the
// watch was made, with the first known value and each change after it.
class ColorSchemeWatch {
public:
    explicit ColorSchemeWatch(std::function<void(ColorScheme)> on_change);
    ~ColorSchemeWatch();
    ColorSchemeWatch(const ColorSchemeWatch&) = delete;
    ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmet::desktop
