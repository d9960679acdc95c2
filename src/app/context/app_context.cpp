/*
 * Resolves configuration and permissions with the same path variables and indexes the assets.
 */
#include "app/context/app_context.h"

namespace qb::context {

AppContext make_app_context(AssetDescriptor assets, const PathVariables& vars) {
  return AppContext{make_app_config(vars), make_permission_table(vars), AssetTable(assets)};
}

}  // namespace qb::context
