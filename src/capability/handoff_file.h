#pragma once
// The handoff file "cli-connect.json": how a tool server that the user started
// by hand finds this run of the studio (its bridge port and connect secret).
// It lives in the private "run" folder of the local data root, is written
// 0600 through a fresh temporary file and a rename, and is only ever written
// under the user's own data or home folder.
//
//   auto written = write_handoff_file(place, handoff);   // path, or why not

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::capability {

inline constexpr std::string_view kHandoffFileName = "cli-connect.json";
inline constexpr std::string_view kHandoffPlaceRefused =
    "cli connect handoff root is not under the user's local app data or profile";

struct Handoff {
  std::uint16_t bridge_port = 0;
  std::string connect_secret;
  std::uint32_t app_pid = 0;
  std::string app_version;
  std::string written_at;  // RFC 3339, UTC, "+00:00"
  // Who wrote it, so that a reader can tell this run of the studio from
  // another process that now holds its id.
  std::string app_exe;
  std::uint64_t app_start_time = 0;
};

// Two-space indentation, one member per line, no line break after the brace.
std::string serialize_handoff(const Handoff& handoff);

// The members in their fixed order with the current time in `written_at` and
// this process's identity.
Handoff make_handoff(std::uint16_t bridge_port, std::string connect_secret,
                     std::chrono::system_clock::time_point now);

// Where the file goes: the run folder, and the folders it must lie under.
struct HandoffPlace {
  std::filesystem::path run_dir;
  std::vector<std::filesystem::path> allowed_roots;
};

// The "run" folder of the local data root, with this user's local data and
// home folders as the allowed roots.
Result<HandoffPlace> handoff_place_for(Result<std::filesystem::path> local_data_root);
// The same for the local data root of this user.
Result<HandoffPlace> default_handoff_place();

// True when the pieces of one allowed root begin the pieces of `run_dir`; a
// relative folder, or one with a "." or ".." piece, never passes.
bool handoff_path_allowed(const std::filesystem::path& run_dir,
                          const std::vector<std::filesystem::path>& allowed_roots);

// Writes the file and answers its path. On failure an earlier file stays as
// it was and no temporary file is left behind. The run folder is created
// 0700; one owned by another user, or a link, is refused.
Result<std::filesystem::path> write_handoff_file(const HandoffPlace& place, const Handoff& handoff);

}  // namespace qb::capability
