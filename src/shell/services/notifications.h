#pragma once

#include <memory>
#include <string>
#include <vector>

namespace shell {

class WebviewWindow;

// The pages' notifications, shown through the desktop's notification service
// (org.freedesktop.Notifications on the session bus) with their title and body
// as plain text, and the page's icon once the page has fetched it (the
// application's icon until then). A click on one brings its window
// to the front and reaches the page's onclick; closing it reaches onclose; a
// page's close() takes it off the desktop. Main thread only.
class DesktopNotifications {
public:
    // `icon_rgba`: width × height pixels, 8 bits per channel, or empty.
    DesktopNotifications(std::string app_name, std::vector<unsigned char> icon_rgba, int icon_width, int icon_height);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    void follow(const std::shared_ptr<WebviewWindow>& window);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell
