/*
 * Decides whether a file holds text by checking its type and size first and scanning its bytes in
 * blocks only when those leave the answer open.
 */
#include "core/project_files/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace qb::project_files {

namespace {

bool is_blank_byte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

bool file_has_content(const std::filesystem::path& folder, std::string_view file_name) {
  const std::filesystem::path path = folder / file_name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // The limit itself is still scanned: a file of 524288 bytes is read, while one of 524289 counts
  // as content even if it is all spaces.
  if (static_cast<std::uintmax_t>(st.st_size) > kContentCheckedBytes) return true;
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<unsigned char, 8192> buffer{};
  bool content = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !content; ++i) content = !is_blank_byte(buffer[i]);
    if (content) break;
  }
  ::close(fd);
  // A read error ends the loop like the end of the file, so it gives false.
  return content;
}

}  // namespace qb::project_files
