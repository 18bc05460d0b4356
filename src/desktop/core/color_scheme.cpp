/*
 * Follows the desktop's light or dark preference from two sources and reports it through one
 * callback. GNOME's setting is watched first and its present value is told from an idle source;
 * the settings portal is then subscribed to and asked without waiting for the reply. The first
 * portal value that can be understood sets portal_answered, and from then on GNOME's changes are
 * ignored. Both sources pass through deliver, which drops repeats. The state must already be owned
 * by a shared_ptr when watching begins, because portal calls refer to it weakly.
 */
#include "desktop/core/color_scheme.h"

#include <gio/gio.h>

#include <string_view>

#include "shell/base/glib_ptr.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/signal.h"

namespace quillmet::desktop {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";
// A portal that is being started on demand may take a while; its answer still wins when it comes.
constexpr int kPortalReplyTimeoutMs = 10000;

}  // namespace

std::optional<ColorScheme> color_scheme_from_portal(GVariant* value) {
    // The function holds a reference of its own, so the caller's value stays valid while the
    // wrappers are peeled off, and null ends as nullopt.
    shell::GVariantPtr held(value ? g_variant_ref(value) : nullptr);
    // Read wraps the value once more than ReadOne; the reply tuple is unwrapped by the caller.
    for (int depth = 0; held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT) && depth < 3; ++depth)
        held.reset(g_variant_get_variant(held.get()));
    // ReadOne's value arrives here as a plain uint32 without a turn of the loop, Read's after one
    // turn, so 1 gives prefer_dark either way. A value wrapped more than three deep is still a
    // variant and is refused.
    if (!held || !g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    switch (g_variant_get_uint32(held.get())) {
        case 0:
            return ColorScheme::no_preference;
        case 1:
            return ColorScheme::prefer_dark;
        case 2:
            return ColorScheme::prefer_light;
        default:
            return std::nullopt;
    }
}

std::optional<ColorScheme> color_scheme_from_gnome(const char* nick) {
    if (!nick) return std::nullopt;
    std::string_view value(nick);
    if (value == "default") return ColorScheme::no_preference;
    if (value == "prefer-dark") return ColorScheme::prefer_dark;
    if (value == "prefer-light") return ColorScheme::prefer_light;
    return std::nullopt;
}

struct ColorSchemeWatch::State : std::enable_shared_from_this<State> {
    std::function<void(ColorScheme)> on_change;
    // Empty until the first delivery, so the first known preference is passed on whatever it is.
    std::optional<ColorScheme> last;
    // Once the portal has spoken it is the one source: on GNOME it reads the same setting.
    bool portal_answered = false;
    shell::GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
    shell::GObjectPtr<GCancellable> cancellable = shell::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    shell::GObjectPtr<GSettings> gnome;
    shell::ScopedConnection gnome_changed;
    shell::GSourcePtr first_delivery;

    // The bus subscription and the idle source carry a bare pointer to this object, so both must
    // be removed before it goes. A cancelled portal call still gets its callback later, which
    // finds the weak pointer expired and touches nothing.
    ~State() {
        g_cancellable_cancel(cancellable.get());
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        if (first_delivery) g_source_destroy(first_delivery.get());
    }

    // The new value is stored before the callback runs, so a delivery made from inside the
    // callback is compared with the current preference.
    void deliver(ColorScheme scheme) {
        if (last == scheme) return;
        last = scheme;
        if (on_change) on_change(scheme);
    }

    void watch_gnome() {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return;
        // GLib aborts the program when settings are opened for a schema that is not installed or a
        // key that is absent is read, so both are looked up first. Without them `gnome` stays
        // null, and the portal is the only source.
        auto* schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
        if (!schema) return;
        bool has_key = g_settings_schema_has_key(schema, kColorSchemeKey);
        if (has_key) gnome = shell::GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, nullptr));
        // The settings object holds its own reference to the schema, so the one from the lookup is
        // released whether or not the key was found.
        g_settings_schema_unref(schema);
        if (!gnome) return;
        gnome_changed = shell::connect<void(const char*)>(gnome.get(), "changed::color-scheme", [this](const char*) {
            if (!portal_answered) deliver_gnome();
        });
    }

    void deliver_gnome() {
        shell::GCharPtr nick(g_settings_get_string(gnome.get(), kColorSchemeKey));
        if (auto scheme = color_scheme_from_gnome(nick.get())) deliver(*scheme);
    }

    void watch_portal() {
        // Without a session bus the portal is left out and GNOME's setting, if present, goes on
        // alone.
        bus = shell::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) return;
        // Subscribed before the present value is asked for, so a change made while the reply is on
        // its way is not missed.
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const gchar* name_space = nullptr;
                const gchar* key = nullptr;
                GVariant* raw = nullptr;
                // The shape is checked before unpacking, because g_variant_get requires a value
                // that matches its format. The two strings are borrowed from the parameters, while
                // the inner value comes with a reference that `value` releases.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
                g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw);
                shell::GVariantPtr value(raw);
                if (std::string_view(key) != kColorSchemeKey) return;
                auto* self = static_cast<State*>(data);
                if (auto scheme = color_scheme_from_portal(value.get())) {
                    // Set only for a value that was understood, so an unknown number from the
                    // portal does not silence GNOME's setting.
                    self->portal_answered = true;
                    self->deliver(*scheme);
                }
            },
            this, nullptr);
        read_portal("ReadOne");
    }

    // ReadOne first; a portal older than it answers Read with the value wrapped once more.
    void read_portal(const char* method) {
        // The weak pointer lives on the heap because the call outlasts this function. The callback
        // takes it over and frees it, also when the call fails or is cancelled.
        auto* weak = new std::weak_ptr<State>(weak_from_this());
        g_dbus_connection_call(
            bus.get(), kPortalName, kPortalPath, kSettingsInterface, method,
            g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            kPortalReplyTimeoutMs, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
                shell::GErrorPtr error;
                shell::GVariantPtr reply(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, shell::out_ptr(error)));
                auto self = weak->lock();
                if (!self) return;
                if (!reply) {
                    // Only an unknown method leads to the second question, and asked_read limits
                    // it to one, so a portal that knows neither method does not cause an endless
                    // exchange. Other errors, such as a timeout, end the inquiry, though the
                    // signal subscription stays.
                    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) && !self->asked_read) {
                        self->asked_read = true;
                        self->read_portal("Read");
                    }
                    return;  // no portal, or none that knows the setting: GNOME's stays
                }
                GVariant* raw = nullptr;
                g_variant_get(reply.get(), "(v)", &raw);
                shell::GVariantPtr value(raw);
                if (auto scheme = color_scheme_from_portal(value.get())) {
                    self->portal_answered = true;
                    self->deliver(*scheme);
                }
            },
            weak);
    }
    bool asked_read = false;
};

ColorSchemeWatch::ColorSchemeWatch(std::function<void(ColorScheme)> on_change) : state_(std::make_shared<State>()) {
    state_->on_change = std::move(on_change);
    // GNOME comes first so that its value is ready as a fallback; nothing is delivered before the
    // main loop runs.
    state_->watch_gnome();
    state_->watch_portal();
    if (state_->gnome) {
        // GNOME's value is at hand at once, but is told from the main loop like every later one.
        state_->first_delivery.reset(g_idle_source_new());
        g_source_set_callback(
            state_->first_delivery.get(),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<State*>(data);
                // The portal may have answered before this idle callback gets its turn, and its
                // value must not be overwritten by GNOME's.
                if (!self->portal_answered) self->deliver_gnome();
                return G_SOURCE_REMOVE;
            },
            state_.get(), nullptr);
        // Attached to the creating thread's default context, where null stands for the global one.
        // The source runs once, and the state keeps its reference so that the destructor can
        // remove it if it has not run yet.
        g_source_attach(state_->first_delivery.get(), g_main_context_get_thread_default());
    }
}

ColorSchemeWatch::~ColorSchemeWatch() = default;

}  // namespace quillmet::desktop
