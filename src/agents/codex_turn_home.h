#pragma once
// The per-turn Codex home. Every Codex turn runs with a fresh private folder
// as CODEX_HOME: the user's Codex configuration merged with the turn's own
// overlay (its MCP servers and instructions), the user's credential as a hard
// link (so a token refresh lands in the user's own file), and links into the
// studio's shared Codex home for what must outlive the turn. The user's own
// configuration is only read, never written.
//
//   ASSIGN_OR_RETURN(CodexTurnHome home,
//                    compose_codex_turn_home(session_id, codex_overlay_toml(...), read_only));
//   request.codex_home = home.paths();
//   ...                                       // at the turn's end:
//   remove_turn_home_overlay(home.overlay);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/launch.h"
#include "util/error.h"

namespace qb::agents {

// The user's credential file as it was when the overlay linked it: which
// file it is and a fingerprint of what it held.
struct CodexCredentialMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t fingerprint = 0;
};

struct CodexTurnHome {
  std::string turn_home_id;  // "{session id}#{sequence}"
  std::filesystem::path overlay;
  std::filesystem::path shared;
  // None when the overlay carries no credential (an API key in the environment).
  std::optional<CodexCredentialMark> credential{};
  CodexHomePaths paths() const { return {overlay, shared}; }
};

struct CodexHomeOptions {
  // local_data_dir() when absent.
  std::optional<std::filesystem::path> data_root{};
  // The user's home ($HOME) when absent.
  std::optional<std::filesystem::path> user_home{};
  // The system temporary folder when absent; a turn home never lives under it.
  std::optional<std::filesystem::path> temp_dir{};
};

// The file's identity and content fingerprint; none when it cannot be read.
std::optional<CodexCredentialMark> codex_credential_mark(const std::filesystem::path& file);

// The user's own Codex credential file: ".codex/auth.json" in the user's home.
Result<std::filesystem::path> codex_user_credential_file(const CodexHomeOptions& options);

// Whether Codex refreshed its credential during the turn and the refresh
// landed in the user's own file: the overlay's link and the user's file are
// still the one file recorded, and its content changed. False when any of it
// cannot be read.
bool codex_credential_refreshed_through(const CodexTurnHome& home,
                                        const std::filesystem::path& user_credential);

// What the session start answers when the composition fails.
inline constexpr std::string_view kCodexTurnHomeFailedPrefix =
    "codex turn home composition failed: ";

// One file-name component of ASCII letters, digits, '-', '_' and '.', at most
// 128 bytes, not "." or "..", no final dot, no Windows device name.
Result<void> check_path_component(std::string_view component);

// {data root}/agent-homes/codex with sessions, plugins, cache and skills.
Result<std::filesystem::path> ensure_shared_codex_home(const CodexHomeOptions& options = {});

// Deletes one overlay folder; refuses a path without a "codex-home" component
// or one whose parent lies outside the data root. A missing overlay is success.
Result<void> remove_turn_home_overlay(const std::filesystem::path& overlay,
                                      const CodexHomeOptions& options = {});

// Composes {data root}/sessions/{session}/codex-home/{n}: `overrides_toml` (the
// turn's TOML overlay) deep-merged over ~/.codex/config.toml, without the
// user's developer_instructions and stale quillbark entries; a read-only seat
// keeps only the studio's own MCP server. A failure after the folder was
// claimed removes it again.
Result<CodexTurnHome> compose_codex_turn_home(std::string_view session_id,
                                              std::string_view overrides_toml, bool read_only,
                                              const CodexHomeOptions& options = {});

}  // namespace qb::agents
