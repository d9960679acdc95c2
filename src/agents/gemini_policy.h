#pragma once
// The Gemini CLI policy of a role session, written into the session folder and
// passed with "--policy": a read-only role may not edit files, run shell
// commands or use Gemini's own agentic tools; a writable role runs its edit
// tools (and, unless the project is careful, its shell tool) without a prompt.
// Also the choice of Gemini's transport from the settings store.
//
//   auto policy = write_gemini_policy(session_id, read_only, permission_level);
//   request.policy_path = policy;   // none: the session starts without --policy

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace qb::agents {

inline constexpr std::string_view kReadOnlyPolicyFile = "readonly-policy.toml";
inline constexpr std::string_view kWritablePolicyFile = "writable-policy.toml";

extern const std::string_view kReadOnlyGeminiPolicy;
extern const std::string_view kWritableGeminiPolicy;
// A careful project's writable roles: edits only, shell commands stay gated.
extern const std::string_view kCarefulWritableGeminiPolicy;

struct GeminiPolicy {
  std::string_view file_name;
  std::string_view label;  // "read-only" or "writable"
  std::string_view content;
};

// `permission_level` is the session's level; anything but "balanced" or
// "autonomous" counts as careful.
GeminiPolicy gemini_policy_for(bool read_only, std::string_view permission_level);

// Writes the policy into <local data>/sessions/<session id>/, replacing an
// earlier one; its path, or none after a warning when the folder or the file
// cannot be written.
std::optional<std::filesystem::path> write_gemini_policy(
    std::string_view session_id, bool read_only, std::string_view permission_level,
    const std::optional<std::filesystem::path>& local_data_dir = std::nullopt);

enum class GeminiTransport { StreamJson, Acp };

// From the settings store's "agentAuth.transport" value (null when absent):
// ACP only when its member "gemini" is exactly "acp".
GeminiTransport gemini_transport(const boost::json::value* agent_auth_transport);
// The same, read from the settings store file; any failure means stream-json.
GeminiTransport read_gemini_transport(const std::filesystem::path& store_file);

}  // namespace qb::agents
