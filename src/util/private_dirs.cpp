/*
 * Creates a folder path by collecting the absent levels upwards, then making them from the top
 * down.
 */
#include "util/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qb {
namespace fs = std::filesystem;

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return fail(ErrorKind::InvalidInput, "empty folder path");
  std::vector<fs::path> missing;
  std::error_code ec;
  // For /a/b/c where only /a exists this collects c, then b; the reverse loop makes b first.
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    if (fs::exists(at, ec)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have just created it; the final check rejects
    // a non-folder.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
    }
  }
  if (!fs::is_directory(dir, ec)) {
    return fail(ErrorKind::Io, std::error_code(ENOTDIR, std::generic_category()).message());
  }
  return {};
}

}  // namespace qb
