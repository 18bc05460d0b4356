#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

class WebviewWindow;

// What a page can ask the user for.
enum class Permission { notifications, clipboard_read, camera, microphone, screen_capture, geolocation };

// Stable names: those of the page's Permissions API where it has one.
std::string_view permission_name(Permission permission);
std::optional<Permission> permission_from_name(std::string_view name);

enum class PermissionState { granted, denied, ask };

struct PermissionPrompt {
    std::string title;
    std::string text;
    std::string secondary_text;
    std::string allow_label;
    std::string block_label;
};

// The decisions that belong to the program. Origins are serialised as
// scheme://host[:port], the port only when it is not the scheme's default.
struct PermissionPolicy {
    // The only origins that are asked; every other is refused without a prompt.
    std::vector<std::string> origins;
    std::function<PermissionState(const std::string& origin, Permission)> remembered;
    std::function<void(const std::string& origin, Permission, bool allowed)> remember;
    std::function<PermissionPrompt(const std::string& origin, const std::vector<Permission>&)> prompt;
    // Every origin with a remembered notification answer, given to each new web process.
    std::function<std::vector<std::pair<std::string, bool>>()> notification_answers;
};

// Answers the permission requests and queries of the windows' pages under a
// policy: one prompt on screen at a time, at most one per permission per
// document until it is answered, and a prompt whose document has gone is
// answered "block" for that document. Main thread only.
class PermissionGate {
public:
    explicit PermissionGate(PermissionPolicy policy);
    ~PermissionGate();
    PermissionGate(const PermissionGate&) = delete;
    PermissionGate& operator=(const PermissionGate&) = delete;

    void attach(WebKitWebContext* context);
    void watch(const std::shared_ptr<WebviewWindow>& window);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The origin of `url` in the form the policy is given, or empty for a URL
// without one.
std::string origin_of(std::string_view url);

}  // namespace shell
