#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/base/error.h"
#include "shell/shell.h"

namespace shell {
class App;
}

namespace quillmet::update {

// The updater component; `ca_bundle_pem` is the root set its TLS trusts.
std::unique_ptr<shell::Component> make_updater_component(std::string ca_bundle_pem);

// The user-visible update procedure, run on a worker: check, ask, download,
// verify, install, offer a restart. A failure carries the updater's message.
shell::Result<void> check_for_updates(shell::App& app);

// Page interfaces on the bridge's global object.
std::string_view updater_page_script();

}  // namespace quillmet::update
