#pragma once

#include "shell/shell.h"

namespace quillmet::app {

// The one-time set-up after window `main` exists: launch links, the
// connectivity probe, the menus and their handlers.
class MainWindowSetup {
public:
    shell::Result<void> operator()(shell::App& app) const;
};

}  // namespace quillmet::app
