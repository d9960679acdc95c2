#pragma once
// A role session's system prompt (its charter): the project's own charter for
// the role or the built-in one, then blocks chosen by role, engine, project
// settings, board state and installed plug-ins, handed to the engines that
// take one (Claude as text, Codex as text and file, Gemini as file).
//
//   auto injection = co_await prepare_role_charter(app, request);   // never fails
//
// Composition only ever adds: whatever goes wrong, the session still starts,
// without the charter or without the failing part.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/launch.h"
#include "board/milestone_reads.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents::prompts {

// Between two appended blocks.
inline constexpr std::string_view kBlockSeparator = "\n\n---\n\n";
inline constexpr std::size_t kMilestoneTableMaxBytes = 1600;
inline constexpr std::size_t kMilestoneTableRows = 12;
inline constexpr std::size_t kMilestoneTitleChars = 60;

struct NoCharter {
  friend bool operator==(const NoCharter&, const NoCharter&) = default;
};
struct Inline {  // claude
  std::string text;
  friend bool operator==(const Inline&, const Inline&) = default;
};
struct CodexFile {  // codex: the text, and codex-system.md holding it
  std::string text;
  std::filesystem::path path;
  friend bool operator==(const CodexFile&, const CodexFile&) = default;
};
struct GeminiFile {  // gemini: gemini-system.md, named by GEMINI_SYSTEM_MD
  std::filesystem::path path;
  friend bool operator==(const GeminiFile&, const GeminiFile&) = default;
};
// Where an engine's system prompt goes; NoCharter when the engine takes none.
using CharterInjection = std::variant<NoCharter, Inline, CodexFile, GeminiFile>;
using SystemPromptPlacement = CharterInjection;

// The form the launches read.
Charter launch_charter(const CharterInjection& injection);

struct CharterInputs {
  std::string agent_id{};
  RoleId role = RoleId::coder();
  std::string role_id_text{};  // as the session received it; the override's key
  std::optional<std::string> charter_override{};
  std::optional<std::string> project_id{};
  bool request_hop_enabled = false;
  bool tool_server_attached = false;
  std::string session_id{};
};

using course::Milestone;
using course::MilestoneDependency;

// What the composition reads outside its inputs. A read that failed is absent.
struct CharterFacts {
  bool vercel_token = false;
  bool supabase_token = false;
  std::optional<std::string> deploy_mode{};
  std::optional<std::string> auth_mode{};
  std::optional<std::string> project_kind{};
  std::optional<std::string> kind{};
  std::optional<std::vector<Milestone>> milestones{};  // absent: the read failed
  std::vector<MilestoneDependency> dependencies{};
  // The joined plug-in overlay text as the engine will see it; empty for none.
  std::string overlay{};
};

// The capability flags of a role that decide its blocks.
struct RoleFlags {
  bool planner = false;
  bool review_verdict = false;
  bool test_verdict = false;
  bool researcher = false;
  bool presentational = false;
  bool plan_self_evaluation = false;
  bool goal_self_evaluation = false;
  bool phase_verification = false;
};
RoleFlags role_capability_flags(const RoleId& role);

// The board as the planner sees it; empty without milestones.
std::string milestone_table(const std::vector<Milestone>& milestones,
                            const std::vector<MilestoneDependency>& dependencies);

// The whole prompt text from inputs and facts (no reads, no writes).
std::string compose_charter_text(const CharterInputs& inputs, const CharterFacts& facts);

// The debug form of a role in messages: Lead ... Tester, Custom("designer").
std::string role_debug_form(const RoleId& role);

// Where the session folders live; local_data_dir() when absent.
struct CharterOptions {
  std::optional<std::filesystem::path> local_data_dir{};
};

// Hands `text` to the engine, named exactly: "claude" inline; "codex" and
// "gemini" also write their file into the session folder (replaced whole);
// any other name gets none.
// Errors: the folder's ("create_dir_all {path}: {cause}") or "write {path}: {cause}".
Result<CharterInjection> prepare_system_prompt(std::string_view agent_id, std::string text,
                                               std::string_view session_id,
                                               const CharterOptions& options = {});

// The project's own charter for the role, or none. A failed read is a warning.
rt::Task<std::optional<std::string>> resolve_role_charter_override(
    std::shared_ptr<const ManagedState> app, std::string project_id, std::string role_id_text);

// Reads the facts, composes and delivers; an error when the pool is missing or
// the final delivery fails.
rt::Task<Result<CharterInjection>> compose_role_system_prompt(
    std::shared_ptr<const ManagedState> app, CharterInputs inputs, CharterOptions options = {});

// What a session start asks for: the session's role id text (none: no role),
// agent, project, tool-server attachment and session id.
struct CharterRequest {
  std::string agent_id{};
  std::optional<std::string> role_id_text{};
  std::optional<std::string> project_id{};
  bool tool_server_attached = false;
  std::string session_id{};
  CharterOptions options{};
};

// The whole charter step of a session start. Never fails: every failure is
// logged and gives no charter.
rt::Task<CharterInjection> prepare_role_charter(std::shared_ptr<const ManagedState> app,
                                                CharterRequest request);

}  // namespace qb::agents::prompts
