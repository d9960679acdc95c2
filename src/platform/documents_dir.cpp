/*
 * Finds the documents folder through GLib, falling back to the real home, which
 * QUILLBARK_HOME_OVERRIDE does not move, then to a temporary folder, so it has no error result.
 */
#include "platform/documents_dir.h"

#include <glib.h>

#include "platform/data_dirs.h"

namespace qb::platform {

std::filesystem::path documents_dir() {
  if (const gchar* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      xdg != nullptr && *xdg != '\0')
    return std::filesystem::path(xdg);
  if (auto home = user_home_dir()) return *home / "Documents";
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace qb::platform
