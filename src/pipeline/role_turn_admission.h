#pragma once
// The one door through which every new turn of a crew role starts: the gates
// in their order (engine, blind-UI pause, one writer per working tree, the
// turn-start lock, the seat), the run start, the turn's first prompt, the
// session start and, for Claude, the first prompt on its standard input.
//
//   auto session = co_await start_role_turn(request);
//   if (!session) ... the refusal, "quillbark:<code>:" first where callers branch on it

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "agents/session_start.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

struct RoleTurnRequest {
  // The body of the turn's first message; admission appends its blocks.
  std::string prompt;
  // (media type, base64 data): Claude receives them as image blocks.
  std::vector<std::pair<std::string, std::string>> images;
  // A lane worktree the turn works in instead of the project root.
  std::optional<std::string> working_directory_override;
  std::optional<std::string> bound_card_id;
  RoleId role = RoleId::coder();
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<agents::AgentState> agents;
  std::string project_id;
  bool allow_identity_scaffold = true;
  bool designer_check_turn = false;
};

inline constexpr std::string_view kBlindUiGatePrefix = "quillbark:blind-ui-gate:";
inline constexpr std::string_view kWriterTreeGatePrefix = "quillbark:writer-tree-gate:";

// Starts the session and answers its id, or refuses with one text.
rt::Task<Result<std::string>> start_role_turn(RoleTurnRequest request);

// The session start admission hands over, for tests and callers that start
// the session themselves.
using SessionStarter = std::function<rt::Task<Result<agents::SessionHandlePayload>>(
    agents::SessionStartEnv, std::string agent_id, agents::SessionOpts)>;
rt::Task<Result<std::string>> start_role_turn_with(RoleTurnRequest request, SessionStarter start);

// Reads a project file for a prompt: no link on the way or at the end, a
// regular file only, opened without blocking, at most `max_bytes` read. None
// with the reason when the file is missing or skipped.
struct PromptFileRead {
  std::optional<std::string> text;
  std::string skipped;  // empty: read, or simply absent
};
PromptFileRead read_prompt_file(const std::string& root, const std::string& relative,
                                std::size_t max_bytes);

// The task block of the role's open cards in the active phase (only the
// bound card when there is one), dependencies first, cut to 1200 characters;
// empty when no card matches.
std::string build_task_block(std::string_view board_text, std::string_view role_name,
                             const std::optional<std::string>& bound_card_id);

// The cold brief of a fresh turn: the role's active card and phase on the
// board with the project's decisions, the other roles' notes, the state
// digest and the recent changes, each bounded; none without an active card.
std::optional<std::string> compose_cold_brief(const std::string& root, std::string_view board,
                                              std::string_view role_name,
                                              const std::string& project_id);

}  // namespace qb::pipeline
