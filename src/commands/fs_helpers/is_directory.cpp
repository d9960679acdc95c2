/*
 * Looks the path up once and judges folder or not from that status; the error_code overload turns
 * a failed lookup into an Io failure instead of an exception.
 */
#include "commands/fs_helpers/is_directory.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace qb::fs_helpers {

Result<bool> is_directory(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("stat failed for {}: {}", path, ec.message()));
  return std::filesystem::is_directory(status);
}

}  // namespace qb::fs_helpers
