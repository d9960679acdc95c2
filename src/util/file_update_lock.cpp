/*
 * Keeps one process-wide table from normalised path to mutex and hands the file's mutex back
 * already locked.
 */
#include "util/file_update_lock.h"

#include <map>
#include <memory>
#include <string>

namespace qb {

std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& file) {
  static std::mutex table_mutex;
  // Never shrinks: a program holds a few settings files.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(file, ec);
  if (ec) key = file;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(table_mutex);
    auto& slot = locks[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Taken after the table's mutex is released, so waiting for one file does not block callers that
  // want another.
  return std::unique_lock(*lock);
}

}  // namespace qb
