#pragma once
// Seams of the guarded write for tests: a pause between the change check and
// the second resolution, and the rename call itself.

#include <functional>

#include "core/project_files/guarded_write.h"

namespace qb::project_files::detail {

struct GuardedWriteHooks {
  // Runs after the stamp check, before the folder is resolved again.
  std::function<void()> before_second_resolve;
  // Replaces renameat(2); returns 0 or an errno.
  std::function<int(int dirfd, const char* from, const char* to)> rename;
};

GuardedWriteResult write_project_file_guarded(const std::filesystem::path& root,
                                              std::string_view folder, std::string_view file_name,
                                              std::string_view temp_prefix, std::uint64_t cap,
                                              std::optional<std::string_view> expected_stamp,
                                              std::string_view content,
                                              const GuardedWriteHooks& hooks);

}  // namespace qb::project_files::detail
