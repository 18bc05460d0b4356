#pragma once

#include <string>

#include "shell/app.h"

namespace quillmet::app {

// The one-time set-up after window `main` exists: launch links, the
// connectivity probe, the menus and their handlers.
class StartupHook {
public:
    explicit StartupHook(std::string probe_address) : probe_address_(std::move(probe_address)) {}
    shell::Result<void> operator()(shell::App& app) const;

private:
    std::string probe_address_;
};

}  // namespace quillmet::app
