/*
 * Copies and hashes files through raw POSIX calls and reports failures as errno values. Both file
 * functions feed blocks to a local Sha256, retry interrupted calls, and return a digest only after
 * reading to the end without an error. The copy also writes each block it has hashed, so one pass
 * over the source yields both the target and its digest. io_kind_name turns the returned errno
 * into a word for messages.
 */
#include "util/hashed_copy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/text.h"

namespace qb {
namespace {

constexpr std::size_t kBlock = 65536;

// Holds one digest computation: update any number of times, then hex once. hex finalises the
// context, so the object cannot be used for further input afterwards.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return hex_lower({reinterpret_cast<const char*>(digest), length});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

std::expected<std::string, int> copy_file_hashed(const std::filesystem::path& from,
                                                 const std::filesystem::path& to, CopyMode mode,
                                                 mode_t permissions) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link;
  // links in parent folders are still followed.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  // O_EXCL makes the existence check and the creation one atomic step, so CreateNew fails with
  // EEXIST even if another process creates the target just before.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                    (mode == CopyMode::CreateNew ? O_EXCL : O_TRUNC);
  const int out = ::open(to.c_str(), flags, permissions);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return std::unexpected(err);
  }
  Sha256 sha;
  std::vector<char> block(kBlock);
  int failure = 0;
  while (failure == 0) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
    std::size_t done = 0;
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, done
    // becomes 40000 and the next call offers the remaining 25536.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, block.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        // Leaves the inner loop only; the outer loop then stops because failure is no longer 0.
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(in);
  // Some filesystems report a delayed write error only at close, so a failed close fails the copy,
  // but it never replaces an earlier error.
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) return std::unexpected(failure);
  return sha.hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::expected<std::string, int> sha256_hex_of_file(const std::filesystem::path& path) {
  // Unlike the copy, this open follows a symbolic link and hashes the file it points to.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno);
  Sha256 sha;
  std::vector<char> block(kBlock);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      return std::unexpected(err);
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(in);
  return sha.hex();
}

std::string_view io_kind_name(int err) noexcept {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EBUSY:
      return "ResourceBusy";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EFBIG:
      return "FileTooLarge";
    case ELOOP:
      return "FilesystemLoop";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EXDEV:
      return "CrossesDevices";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EMLINK:
      return "TooManyLinks";
    default:
      return "Other";
  }
}

}  // namespace qb
