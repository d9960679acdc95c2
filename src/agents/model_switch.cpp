/*
 * Carries out a model switch as one request and one answer that meet in the session's
 * pending_control map. agent_switch_model checks the session, claims its busy mark, files a sender
 * under the request id, writes the line to standard input and waits. route_control_response,
 * called with what the program sends back, finds the sender by id and passes the answer on. Guards
 * undo the claim and the pending id on every way out, and the new model is recorded only after an
 * accepted answer.
 */
#include "agents/model_switch.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agents/claude_stdin.h"
#include "agents/input/delivery.h"
#include "agents/session_observer.h"
#include "core/agent_ids/agent_capabilities.h"
#include "core/agent_ids/agent_flags.h"
#include "core/decision_trace/decision_trace.h"
#include "util/rt/runtime.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace bj = boost::json;

// Indexed by the numeric value of ModelSwitchCode, so the order must follow the enum: NoModel is 0
// and gives "no-model", Late is 10 and gives "late". A new code needs its text at the same
// position.
constexpr std::array<std::string_view, 11> kCodes = {
    "no-model",   "not-found",    "unsupported", "in-flight", "stage-session", "plan-only",
    "unverified", "write-failed", "rejected",    "malformed", "late"};

bj::value text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

void trace(std::string_view decision, const std::optional<std::string>& project_id,
           std::string_view session_id, const std::optional<std::string>& from, std::string_view to,
           std::string_view reason) {
  bj::object detail{
      {"session_id", session_id}, {"from", text_or_null(from)}, {"to", to}, {"reason", reason}};
  decision_trace::record_decision_trace("chat-model-switch",
                                        bj::object{{"project_id", text_or_null(project_id)},
                                                   {"decision", decision},
                                                   {"detail", std::move(detail)}});
}

// Clears the busy mark on every way out once it is held.
struct BusyClaim {
  // A share of the flag itself, so clearing it still works after the session's entry has been
  // released.
  std::shared_ptr<std::atomic<bool>> busy;
  ~BusyClaim() {
    if (busy) busy->store(false);
  }
};

// Removes the request id once the exchange is over, answered or not.
struct PendingEntry {
  std::shared_ptr<SessionInfo> info;
  std::string request_id;
  // Erasing does nothing when route_control_response has already taken the id out. The guard is
  // declared after BusyClaim in the switch and so is destroyed first: the id is gone before the
  // busy mark clears and another switch can begin.
  ~PendingEntry() {
    std::lock_guard lock(info->mutex);
    info->pending_control.erase(request_id);
  }
};

// One layer of optional comes from the time limit and one from the receiver; the caller treats
// either being empty as Late.
rt::Task<std::optional<std::optional<SetModelReply>>> wait_reply(
    rt::OneShot<SetModelReply>::Receiver receiver) {
  auto waiting = receiver.wait();
  auto answer = co_await rt::with_timeout(std::move(waiting), kModelSwitchAnswerLimit);
  co_return answer;
}

}  // namespace

std::string_view model_switch_reason_code(ModelSwitchCode code) {
  return kCodes[static_cast<std::size_t>(code)];
}

// The detail shows up only for WriteFailed and Rejected. InFlight has a prefix of its own, and the
// other codes give just their reason, as in "quillbark:model-switch-refused: plan-only".
std::string model_switch_refusal_text(ModelSwitchCode code, std::string_view detail) {
  switch (code) {
    case ModelSwitchCode::InFlight:
      return "quillbark:turn-in-flight: a turn is still running on this session, retry when it "
             "finishes";
    case ModelSwitchCode::WriteFailed:
      return fmt::format("quillbark:model-switch-refused: write-failed: {}", detail);
    case ModelSwitchCode::Rejected:
      return fmt::format("quillbark:model-switch-refused: rejected: {}", detail);
    default:
      return fmt::format("quillbark:model-switch-refused: {}", model_switch_reason_code(code));
  }
}

bool route_control_response(SessionInfo& info, const bj::value& raw) {
  const auto* response = raw.is_object() ? raw.get_object().if_contains("response") : nullptr;
  const auto* fields = response && response->is_object() ? &response->get_object() : nullptr;
  // The answer to the launch's initialize names the program's version, so a
  // chat is known to be on the proven version before its first turn.
  if (const auto* inner = fields ? fields->if_contains("response") : nullptr;
      inner && inner->is_object())
    if (const auto* version = inner->get_object().if_contains("claude_code_version");
        version && version->is_string()) {
      // This runs before the request id is looked up, so the version is kept even when no switch
      // waits for the answer and the function returns false. A blank version leaves the earlier
      // one in place.
      const std::string_view trimmed = trim_white_space(std::string_view(version->get_string()));
      if (!trimmed.empty()) {
        std::lock_guard lock(info.mutex);
        info.claude_code_version = std::string(trimmed);
      }
    }
  const auto* id = fields ? fields->if_contains("request_id") : nullptr;
  if (!id || !id->is_string()) return false;
  std::optional<rt::OneShot<SetModelReply>::Sender> sender;
  {
    std::lock_guard lock(info.mutex);
    auto it = info.pending_control.find(std::string_view(id->get_string()));
    if (it == info.pending_control.end()) return false;
    // The sender is moved out and its id erased under the lock, then used after it. Each request
    // is thus answered at most once: a second response with the same id finds nothing and returns
    // false.
    sender.emplace(std::move(it->second));
    info.pending_control.erase(it);
  }
  // Starts as Malformed and stays so when the subtype is missing, not a string or neither
  // "success" nor "error".
  SetModelReply reply;
  const auto* subtype = fields->if_contains("subtype");
  if (subtype && subtype->is_string() && subtype->get_string() == "success") {
    reply.kind = SetModelReply::Kind::Accepted;
    if (const auto* inner = fields->if_contains("response"); inner && inner->is_object())
      if (const auto* model = inner->get_object().if_contains("model"); model && model->is_string())
        reply.text = std::string(model->get_string());
  } else if (subtype && subtype->is_string() && subtype->get_string() == "error") {
    reply.kind = SetModelReply::Kind::Refused;
    const auto* error = fields->if_contains("error");
    reply.text = error && error->is_string() && !error->get_string().empty()
                     ? std::string(error->get_string())
                     : std::string("the CLI refused the model change");
  }
  std::move(*sender).send(std::move(reply));
  return true;
}

rt::Task<Result<std::string>> agent_switch_model(cmd::State<AgentState> state, cmd::AppHandle app,
                                                 std::string session_id, std::string model) {
  auto entry = state->sessions->find(session_id);
  if (!entry) {
    trace("refused", std::nullopt, session_id, std::nullopt, model,
          model_switch_reason_code(ModelSwitchCode::NotFound));
    co_return fail(ErrorKind::NotFound, model_switch_refusal_text(ModelSwitchCode::NotFound));
  }
  // The shared parts are copied out so that the entry can be dropped before the awaits. Holding it
  // through the wait would keep the record, and what it owns, alive after the session is removed.
  const std::string agent_id = entry->agent_id;
  const auto project_id = entry->shell_project_id ? entry->shell_project_id : entry->project_id;
  const auto info = entry->info;
  const auto input = entry->input;
  const auto busy = entry->busy;
  std::optional<std::string> from;
  std::optional<std::string> version;
  {
    std::lock_guard lock(info->mutex);
    from = info->model;
    version = info->claude_code_version;
  }
  // Traces and builds the error in one step, so no refusal past this point goes unrecorded.
  // InFlight becomes a Conflict, which a caller can retry; the others are InvalidInput.
  auto refuse = [&](ModelSwitchCode code, std::string detail = {}) -> Result<std::string> {
    trace(code == ModelSwitchCode::Unverified ? "unverified" : "refused", project_id, session_id,
          from, model, model_switch_reason_code(code));
    return fail(code == ModelSwitchCode::InFlight ? ErrorKind::Conflict : ErrorKind::InvalidInput,
                model_switch_refusal_text(code, detail));
  };

  auto filtered = agent_model_or_none(agent_id, model);
  if (!filtered || trim_white_space(*filtered).empty()) co_return refuse(ModelSwitchCode::NoModel);
  const bool live_switch = effort_flag_support(agent_id).live_model_switch;
  if (entry->role_id || !entry->shell || !live_switch)
    co_return refuse(ModelSwitchCode::Unsupported);
  if (busy->load()) co_return refuse(ModelSwitchCode::InFlight);
  auto observers = observers_of(delivery::shared_state(app));
  if (observers && observers->drives_session(session_id))
    co_return refuse(ModelSwitchCode::StageSession);
  if (entry->plan_only) co_return refuse(ModelSwitchCode::PlanOnly);
  // A version not yet reported is an empty optional, which compares unequal and is refused as
  // well.
  if (version != kModelSwitchClaudeVersion) co_return refuse(ModelSwitchCode::Unverified);
  bool expected = false;
  // The load above only gives an early answer; this exchange is the real claim, since another
  // thread may have set the mark in between. The guard must come after it succeeds, or a refused
  // switch would clear someone else's mark.
  if (!busy->compare_exchange_strong(expected, true)) co_return refuse(ModelSwitchCode::InFlight);
  BusyClaim claim{busy};
  entry.reset();

  claude_stdin::SetModel message = set_model_message(*filtered);
  auto slot = rt::OneShot<SetModelReply>::make();
  {
    std::lock_guard lock(info->mutex);
    // Filed before the line is written, because the answer may arrive before this coroutine runs
    // again.
    info->pending_control.emplace(message.request_id, std::move(slot.first));
  }
  PendingEntry pending{info, message.request_id};
  const std::string line = claude_stdin_line(message);
  {
    // The input lock covers only the write and is released before the wait, so an interrupt can
    // still be written while the answer is outstanding.
    auto lock = co_await input->mutex.lock();
    if (!input->pipe) co_return refuse(ModelSwitchCode::WriteFailed, "session stdin closed");
    auto writing = write_claude_stdin_line(input->pipe, line);
    auto written = co_await std::move(writing);
    if (!written) co_return refuse(ModelSwitchCode::WriteFailed, written.error().message());
  }
  auto waiting = wait_reply(std::move(slot.second));
  auto answer = co_await std::move(waiting);
  if (!answer || !*answer) co_return refuse(ModelSwitchCode::Late);
  const SetModelReply& reply = **answer;
  if (reply.kind == SetModelReply::Kind::Malformed) co_return refuse(ModelSwitchCode::Malformed);
  if (reply.kind == SetModelReply::Kind::Refused)
    co_return refuse(ModelSwitchCode::Rejected, reply.text);
  {
    std::lock_guard lock(info->mutex);
    // The name recorded is the filtered request, not the one in the reply. The info lock ends with
    // this block, before set_model takes the map lock; that second record is skipped if the
    // session has left the map meanwhile.
    info->model = *filtered;
  }
  state->sessions->set_model(session_id, *filtered);
  trace("control", project_id, session_id, from, model, "control");
  co_return *filtered;
}

}  // namespace qb::agents
