#pragma once
// Getting the pinned kit archive onto the machine and proving it is the
// pinned one: the HTTPS download with a size cap, the SHA-512 integrity
// check, the archive cache, and the write-then-rename helper every kit record
// file uses.
//
//   ASSIGN_OR_RETURN(std::string bytes, download_kit_archive(pin.tarball_url));
//   TRY(verify_sri_sha512(bytes, pin.tarball_integrity));
//
// Blocking; run it on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::gsd {

inline constexpr std::uint64_t kArchiveCap = 64ull * 1024 * 1024;
inline constexpr long kDownloadTimeoutSeconds = 180;

// Fails with "refused a non-HTTPS download URL" before any network activity,
// "download request failed: {error}", "download failed: HTTP {code} {reason}",
// "download is larger than the allowed size" or "download read failed: {error}".
// Redirects are followed to https URLs only. The trust store is the system's,
// or the file that SSL_CERT_FILE names.
Result<std::string> download_kit_archive(std::string_view url,
                                         std::uint64_t max_bytes = kArchiveCap);

// "sha512-" and one canonical base64 value of a 64-byte digest.
Result<void> verify_sri_sha512(std::string_view bytes, std::string_view integrity);

// "sha512-" and the base64 form of the digest of the bytes.
std::string sri_sha512(std::string_view bytes);

// Replaces the file through "<path>.partial" and a rename.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// "gsd-core-{version}.tgz" and its ".integrity" beside it.
Result<void> write_cached_archive(const std::filesystem::path& cache, std::string_view version,
                                  std::string_view bytes, std::string_view integrity);

struct CachedArchive {
  std::string bytes;
  std::string integrity;
};
Result<CachedArchive> read_cached_archive(const std::filesystem::path& cache,
                                          std::string_view version);
std::filesystem::path cached_archive_path(const std::filesystem::path& cache,
                                          std::string_view version);

// 1 to 128 characters, the first an ASCII letter or digit, then letters,
// digits, "+", "-", ".", "_".
bool is_plain_backup_id(std::string_view text);
// "refused backup version '{version}': not a plain version string".
Result<void> check_backup_version(std::string_view version);

}  // namespace qb::gsd
