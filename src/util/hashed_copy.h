#pragma once
// Copying a file while hashing it, so that a recorded digest always describes
// the copy on disk (backups of agent configurations and of the GSD kit).
//
//   auto digest = copy_file_hashed(config, folder / "0-.claude.json", CopyMode::CreateNew, 0600);
//   if (!digest) log(io_kind_name(digest.error()));

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb {

enum class CopyMode : std::uint8_t { CreateNew, Overwrite };

// Streams `from` into `to` through one 64 KiB buffer, hashing the bytes copied.
// CreateNew refuses an existing target; Overwrite creates or truncates it. A
// new target gets `permissions`. The lower-case hex SHA-256, or the errno of
// the first failure; a failed copy may leave the target partly written.
std::expected<std::string, int> copy_file_hashed(const std::filesystem::path& from,
                                                 const std::filesystem::path& to, CopyMode mode,
                                                 mode_t permissions = 0644);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// Of a file's content, read in 64 KiB blocks; or the errno.
std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path);

// The standard name of an I/O error kind for an errno, as one word
// (NotFound, PermissionDenied, AlreadyExists, ...; Other for the rest).
std::string_view io_kind_name(int err) noexcept;

}  // namespace qb
