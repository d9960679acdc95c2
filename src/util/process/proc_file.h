#pragma once
// Reading the kernel's files about a process (/proc/<pid>/stat, environ...).
// The process may end while its file is read, which makes the read fail
// with ESRCH; that is an answer here (nothing), never an exception.

#include <filesystem>
#include <optional>
#include <string>

namespace qb::process {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::filesystem::path& path);

}  // namespace qb::process
