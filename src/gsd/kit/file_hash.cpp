/*
 * Feeds a file through OpenSSL's SHA-256 block by block, so memory use does not grow with the
 * file, and returns the digest as text or an errno value.
 */
#include "gsd/kit/file_hash.h"
#include "util/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace qb::gsd {

std::expected<std::string, int> hash_file_hex(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link in the last component fail with ELOOP; O_NONBLOCK keeps a FIFO without
  // a writer from hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(ENOMEM);
  }
  std::vector<unsigned char> block(65536);
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_lower({reinterpret_cast<const char*>(digest), length});
}

}  // namespace qb::gsd
