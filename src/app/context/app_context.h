#pragma once
// The generated application context: the configuration, the permission table
// of the front end and the embedded front-end table, built once per start and
// owned by the window shell from then on.

#include "app/context/assets.h"
#include "app/context/config.h"
#include "app/context/permissions.h"

namespace qb::context {

struct AppContext {
  AppConfig config;
  PermissionTable permissions;
  AssetTable assets;
};

// The embedded table is handed in by the caller (the program passes
// embedded_asset_descriptor(); the smoke entries and tests build their own).
AppContext make_app_context(AssetDescriptor assets,
                            const PathVariables& vars = PathVariables::for_current_user());

}  // namespace qb::context
