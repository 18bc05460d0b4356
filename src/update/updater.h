#pragma once

// The updater core in one include: settings, check, download, verification
// and installation.
#include "update/core/client.h"
#include "update/core/download.h"
#include "update/core/install.h"
#include "update/core/minisign.h"
#include "update/core/semver.h"
#include "update/core/settings.h"
#include "update/core/ssl_env.h"
#include "update/core/update_description.h"
