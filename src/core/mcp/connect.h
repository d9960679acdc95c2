#pragma once
// Connect mode: the tool server finds the running studio through its handoff
// file and trades the connect secret and its own working folder for a session
// bearer at /connect. The session is cached while the handoff stays the same
// and the studio's process lives.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/mcp/http_post.h"

namespace qb::mcp {

struct ConnectSession {
  std::string bearer;
  std::string connect_secret;
  std::uint16_t bridge_port = 0;
  std::uint32_t app_pid = 0;
};

struct ConnectState {
  std::filesystem::path current_folder;
  std::optional<std::filesystem::path> handoff_path;
  // Held across the handoff read and the /connect request, so at most one
  // handshake runs at a time and a waiting call finds the fresh session.
  std::mutex session_lock;
  std::optional<ConnectSession> session;
  // How many /connect requests were sent; read by tests.
  std::uint64_t connects_sent = 0;
};

struct HandoffFile {
  std::uint16_t bridge_port = 0;
  std::string connect_secret;
  std::uint32_t app_pid = 0;
  std::string app_version;
  std::string written_at;
};

// Where cli-connect.json is expected: QUILLBARK_LOCAL_DATA_OVERRIDE (even
// when empty), else LOCALAPPDATA, else the user's local data folder, joined
// with "Quillbark/run/cli-connect.json".
std::optional<std::filesystem::path> handoff_path_from_env();

// True when the path lies under the user's local data or home folder, judged
// on its pieces (separators unified, letter case folded); a "." or ".." piece
// never passes.
bool handoff_path_allowed(const std::filesystem::path& path);

// The handoff at `path`, or none when it is refused, unreadable, not a regular
// file of this user, a link, or not a valid record.
std::optional<HandoffFile> read_handoff(const std::filesystem::path& path);

bool is_process_alive(std::uint32_t pid);

struct Connected {
  std::uint16_t bridge_port = 0;
  std::string bearer;
};
// 0: the studio cannot be reached; 1: this folder is not one of its projects;
// 3: this process has no descriptor left to look (nothing was sent).
using HandshakeOutcome = std::variant<Connected, int>;

HandshakeOutcome connect_handshake(ConnectState& state, const HttpClient& client,
                                   std::string_view client_name);
void clear_connect_session(ConnectState& state);

}  // namespace qb::mcp
