#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/signal.h"

typedef struct _GtkWidget GtkWidget;

namespace shell {

// A bar with one line of text and buttons, placed by its owner (above a
// page, as a browser's notice). Hidden until shown. Main thread only.
// What a bar says of the page at `url`: its host, after "Not secure — " when
// it came over plain http.
std::string page_address_text(std::string_view url);

class InfoBar {
public:
    enum class Kind { info, warning };
    struct Button {
        std::string label;
        std::function<void()> action;
    };

    // `name` is the widget's name, which tests and accessibility tools read.
    explicit InfoBar(const std::string& name);
    ~InfoBar();
    InfoBar(const InfoBar&) = delete;
    InfoBar& operator=(const InfoBar&) = delete;

    GtkWidget* widget() const { return bar_; }
    // Replaces what the bar says and offers, and shows it.
    void show(const std::string& text, std::vector<Button> buttons, Kind kind = Kind::info);
    void hide();
    bool shown() const;

private:
    GtkWidget* bar_ = nullptr;  // held by us as well as by its container
    GtkWidget* label_ = nullptr;
    std::vector<Button> buttons_;
    ScopedConnection response_;
};

}  // namespace shell
