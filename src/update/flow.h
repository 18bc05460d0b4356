#pragma once

#include <span>
#include <string>

#include "shell/base/error.h"
#include "update/core/client.h"
#include "update/core/install.h"
#include "update/core/package_bytes.h"
#include "update/core/settings.h"
#include "update/core/update_description.h"

namespace shell {
class App;
}

namespace quillmet::update {

// What the updater component keeps for the flow and its page commands;
// managed state of the application.
struct UpdaterState {
    UpdaterSettings settings;
    std::string ca_bundle_pem;
};

// A fresh client from the component's settings, for the running version and
// the application image. Fails when the component is not registered.
shell::Result<UpdateClient> updater_client(shell::App& app, ClientOverrides overrides = {});

// Installs like `install`, one installation at a time in this process: flows
// and page commands may finish their downloads together, and the installer
// must not rename the image while another installation rewrites it.
shell::Result<void> install_exclusively(const UpdateDescription& update, const PackageBytes& bytes,
                                        const InstallEnvironment& environment = {});

// The "Update Available" question: the new version first, then the running one.
std::string update_available_message(const std::string& version, const std::string& current_version);

}  // namespace quillmet::update
