/*
 * Answers permission requests without the user in autonomous projects. autonomous_decision_for
 * reads the level and the other projects' roots and has the request judged;
 * answer_autonomous_permission logs that decision and delivers a grant to the agent program. A
 * false result means the request is still open and the caller must handle it.
 */
#include "agents/guard/autonomous_answer.h"

#include <utility>

#include "agents/acp/permission_gate.h"
#include "agents/claude_stdin.h"
#include "agents/session_settings.h"
#include "db/night_mode.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::agents::guard::autonomous_answer";

rt::Task<Result<void>> write_session_line(std::shared_ptr<SessionStdin> input, std::string line) {
  // Held until the line is written, so two answers cannot mix on the pipe. The pipe is tested
  // after the lock is taken, since it may close while this waits.
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open())
    co_return fail(ErrorKind::Unavailable, "the agent program's input is closed");
  co_return co_await write_claude_stdin_line(input->pipe, std::move(line));
}

}  // namespace

rt::Task<std::optional<AutonomousDecision>> autonomous_decision_for(
    AutonomousAnswerEnv env, events::PermissionRequest ask) {
  const std::string level =
      co_await resolve_session_permission_level(env.app, env.project_id, env.project_path);
  // Leaves before the roots are read, so requests at other levels cost no database work here.
  if (level != "autonomous") co_return std::nullopt;
  const auto roots = co_await enumerate_other_project_roots(env.app, env.project_id.value_or(""));
  // The callee asks whether the role is writable, the opposite of read_only, hence the negation.
  AutonomousDecision d = decide_autonomous_permission(!env.read_only, level, ask.tool, ask.input,
                                                      env.project_path, roots);
  if (d.kind == DecisionKind::suppressed && env.project_id) {
    if (co_await db::read_night_mode(env.app, *env.project_id)) {
      d.kind = DecisionKind::prompt;
      d.message += kNightModeSuffix;
    }
  }
  co_return d;
}

rt::Task<bool> answer_autonomous_permission(AutonomousAnswerEnv env,
                                            events::PermissionRequest ask) {
  const auto decided = co_await autonomous_decision_for(env, ask);
  if (!decided) co_return false;
  const AutonomousDecision& d = *decided;
  QB_INFO(kTarget, "autonomous permission decision", {"session_id", env.session_id},
          {"project_id", env.project_id.value_or("")}, {"tool", ask.tool},
          {"tool_use_id", ask.tool_use_id}, {"decision", decision_kind_name(d.kind)},
          {"reason_code", d.reason_code}, {"message", d.message});
  // A refusal also returns false: this function sends grants and nothing else.
  if (d.kind != DecisionKind::allow && d.kind != DecisionKind::suppressed) co_return false;

  std::shared_ptr<SessionStdin> input = env.input;
  // Each lambda holds its own shared_ptr copy, so the input outlives this coroutine's locals for
  // as long as a writer exists. Without a Claude input the lookup offers no writer.
  acp::ClaudeInputLookup lookup = [input](std::string_view) -> std::optional<acp::ClaudeLineWriter> {
    if (!input) return std::nullopt;
    return acp::ClaudeLineWriter(
        [input](std::string line) { return write_session_line(input, std::move(line)); });
  };
  acp::SettledAllow allow{ask.request_id, ask.tool_use_id, ask.input, false};
  auto delivered = co_await acp::deliver_settled_permission(env.agents, env.session_id,
                                                            std::move(allow), std::move(lookup));
  // An error and a plain NotDelivered count the same. True is returned only for a grant that
  // arrived; otherwise the request would vanish while the agent still waits.
  if (delivered && *delivered != acp::Delivery::NotDelivered) co_return true;
  // The grant did not reach the program: the user still gets the prompt.
  QB_WARN(kTarget, "an autonomous grant could not be delivered; the request goes to the user",
          {"session_id", env.session_id}, {"tool_use_id", ask.tool_use_id},
          {"error", delivered ? std::string("not delivered") : std::string(delivered.error().message())});
  co_return false;
}

}  // namespace qb::agents
