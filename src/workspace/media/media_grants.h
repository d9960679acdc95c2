#pragma once
// The files the web view may load by absolute path through the window's
// local-file scheme, beyond the configured asset scope: each entry admits one
// file, the one the media checks opened, by its final path, device and inode.
// A request is served only from a fresh open that follows no link on the way
// and finds the same device and inode with a single hard link, so a file
// swapped for a link (or for another file) after it was allowed is refused.
//
//   media_grants().allow(opened.file);                 // after open_media_file
//   auto fd = media_grants().open_granted(request_path);  // in the scheme
//
// Entries stay for the life of the process. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"
#include "workspace/media/media_access.h"

namespace qb::workspace {

class MediaGrants {
 public:
  // Admits exactly this file (a later allow of the same path replaces its identity).
  void allow(const OpenedFile& file);
  bool has(std::string_view path) const;
  // The granted file opened for reading, or why it was not.
  std::expected<UniqueFd, std::string> open_granted(std::string_view path) const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Identity, std::less<>> entries_;
};

// The process-wide grants the window's scheme consults.
MediaGrants& media_grants();

// A request's byte range against a file of `size` bytes.
struct RangeAnswer {
  int status = 200;          // 200 whole file, 206 a part, 416 nothing satisfiable
  std::uint64_t first = 0;   // the first byte served
  std::uint64_t length = 0;  // bytes served
  std::uint64_t total = 0;   // the file's size

  friend bool operator==(const RangeAnswer&, const RangeAnswer&) = default;
};

// Most bytes one ranged answer carries; a player asks again for the rest.
inline constexpr std::uint64_t kRangeSliceCap = 8u << 20;

// `header` is the request's Range value ("bytes=100-199", "bytes=100-",
// "bytes=-500"); none or a form this does not read answers the whole file.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);
// "bytes first-last/total" for a 206, "bytes */total" for a 416.
std::string content_range_of(const RangeAnswer& answer);
// Reads the answer's bytes from the descriptor at their offset.
std::expected<std::string, int> read_range(int fd, const RangeAnswer& answer);

}  // namespace qb::workspace
