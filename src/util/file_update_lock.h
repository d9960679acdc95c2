#pragma once
// One lock per file for the writers of this program that read a file, change
// it and replace it whole: without it two such writers of one settings file
// each write back what they read, and the one that finishes first loses its
// change.
//
//   auto lock = lock_file_updates(settings_file);
//   read, change, replace ...

#include <filesystem>
#include <mutex>

namespace qb {

// The same lock for every spelling of one path (made absolute and normal).
std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& file);

}  // namespace qb
