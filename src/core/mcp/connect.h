#pragma once
// Connect mode: the tool server finds the running studio through its handoff
// file and trades the connect secret and its own working folder for a session
// bearer at /connect. The file may outlive its studio (a crash, a kill), and
// then its port may belong to anyone: the process it names must still be that
// studio (same program, same start, this user), and the listener must prove
// it holds the secret before the secret, the folder or any call is sent. The
// session is cached while the handoff stays the same and the studio lives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/mcp/http_post.h"
#include "util/error.h"

namespace qb::mcp {

// How long a handshake step may take to connect, and the proof to be
// answered: the handshake holds the session lock, so a listener that never
// answers must not hold every call.
inline constexpr std::chrono::seconds kConnectTimeLimit{5};

struct ConnectSession {
  std::string bearer;
  std::string connect_secret;
  std::uint16_t bridge_port = 0;
  std::uint32_t app_pid = 0;
  // The studio that proved it holds the secret; the session is reused only
  // while the handoff names this very process.
  std::string app_exe;
  std::uint64_t app_start_time = 0;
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
  // The writer's identity; a file without it names no studio this reader
  // can recognise.
  std::optional<std::string> app_exe;
  std::optional<std::uint64_t> app_start_time;
};

// Where the listener proves it holds the connect secret: the client posts
// {"nonce": <hex>} without any bearer, and the answer {"proof": <hex>} must be
// HMAC-SHA-256(secret, kConnectProofContext + nonce).
inline constexpr std::string_view kConnectProofPath = "/connect/proof";
inline constexpr std::string_view kConnectProofContext = "quillbark-connect-proof:";
Result<std::string> connect_proof(std::string_view secret, std::string_view nonce);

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

// What a handshake step found out; `NoDescriptor` when this process had no
// descriptor left to look, so nothing is known.
enum class Verdict { Yes, No, NoDescriptor };

// Yes when the handoff's process is the studio that wrote it: alive, of this
// user, running the recorded program since the recorded start.
Verdict check_handoff_studio(const HandoffFile& handoff);

// Yes when the listener on the handoff's port proves, within
// kConnectTimeLimit, that it holds the handoff's secret.
Verdict check_listener_proof(const HttpClient& client, const HandoffFile& handoff);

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
