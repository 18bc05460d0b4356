#pragma once

// The updater core in one include: settings, check, download, verification
// and installation.
#include "update/client.h"
#include "update/download.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/settings.h"
#include "update/ssl_env.h"
#include "update/update_description.h"
