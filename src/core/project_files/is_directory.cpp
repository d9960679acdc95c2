/*
 * Answers whether a path given as text names a folder: the text is checked first, then the system
 * is asked, and a coroutine wrapper moves that work off the calling thread.
 */
#include "core/project_files/is_directory.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/project_files/relative_path.h"

namespace qb::project_files {

Result<bool> is_directory(const std::string& path) {
  auto checked = project_files::outside_path(path);
  if (!checked) return fail(ErrorKind::InvalidInput, std::move(checked).error());
  std::error_code ec;
  const auto status = std::filesystem::status(*checked, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("stat failed for {}: {}", path, ec.message()));
  return std::filesystem::is_directory(status);
}

rt::Task<Result<bool>> is_directory_command(std::string path) {
  auto stat = [path] { return is_directory(path); };
  // is_directory itself fails only with InvalidInput or Io, so Internal here means the blocking
  // call broke down and gets a text naming the path.
  auto result = co_await rt::run_blocking(std::move(stat));
  if (!result && result.error().kind() == ErrorKind::Internal)
    co_return fail(ErrorKind::Internal,
                   fmt::format("stat failed for {}: background task failed", path));
  co_return result;
}

}  // namespace qb::project_files
