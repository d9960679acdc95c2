#pragma once
// SHA-256 of a file, streamed in 64 KiB blocks.

#include <expected>
#include <filesystem>
#include <string>

namespace qb::gsd {

// 64 lowercase hexadecimal digits, or the errno of the open or read that failed.
std::expected<std::string, int> hash_file_hex(const std::filesystem::path& path);

}  // namespace qb::gsd
