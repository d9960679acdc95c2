#pragma once
// The play length of a recording from its container's header alone (MP4's
// "mvhd", WebM's Info), read with a few reads at known offsets and no
// decoding. A file whose length cannot be read simply has none. Blocking.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::workspace {

// Seconds to the millisecond, within 0 to 86400; none otherwise. `extension`
// is "mp4" or "webm". Never changes the file.
std::optional<double> recording_length(int fd, std::uint64_t size, std::string_view extension);

}  // namespace qb::workspace
