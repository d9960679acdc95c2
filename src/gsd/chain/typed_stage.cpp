/*
 * Registers a GSD command that the user typed into a session as a stage of the project's chain,
 * and follows it to its end. Registration waits for a running check, takes a send lease, matches
 * the session to the stored project and then swaps the typed stage into the chain record, saving
 * what it replaced. A stage registered with start set stays unconfirmed until its delivery is
 * settled: success lets its events count, failure puts the saved chain back. From then on agent
 * events and the session's end are routed to the stage by session id.
 */
#include "gsd/chain/typed_stage.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "agents/stage_request.h"
#include "board/board_helpers.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/agent_event.h"
#include "gsd/chain/admission_waits.h"
#include "gsd/chain/project_folder.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_host.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/chain/turn_state.h"
#include "gsd/router/command_line.h"
#include "log/log.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::gsd {

// Everything a typed stage replaces on the record, as it stood before.
struct SavedChain {
  std::optional<CurrentStage> current_stage;
  ChainState state;
  std::optional<StartedStep> started_step;
  std::optional<OutputObligation> output_obligation;
  std::optional<NextStep> next_step;
  std::optional<std::string> origin_stage_id;
  std::optional<std::string> next_step_phase_name;
  // Restored with the stage it belongs to, so later history updates do not land on the withdrawn
  // stage's row.
  std::optional<StageHistoryRow> current_history_row;
};

namespace {

constexpr std::string_view kTarget = "gsd";

// Order matters: the first kPhaseVerbCount entries are the verbs that need a phase and may carry
// flags. A new phase verb goes before "new-project", with the count raised to match.
constexpr std::array<std::string_view, 9> kTypedVerbs = {
    "discuss-phase", "plan-phase",  "execute-phase", "verify-work",       "ui-phase",
    "code-review",   "new-project", "new-milestone", "complete-milestone"};
constexpr std::size_t kPhaseVerbCount = 6;

// A fixed ASCII set, independent of the locale, so no byte of a multi-byte UTF-8 character splits
// a word.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of white space give no empty words. The results are views into line and must not outlive
// its text.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A value the research flag may carry: starts with a letter or digit, then
// letters, digits, "-", "." and "_".
bool research_value(std::string_view word) {
  if (word.empty() || !ascii_alnum(word[0])) return false;
  return std::ranges::all_of(
      word, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// An empty stage id marks the attempt as skipped, and reason then says why; a registered stage is
// traced with an empty reason.
void trace_typed_stage(const TypedStageInput& input, std::string_view stage_id,
                       std::string_view reason) {
  boost::json::object trace;
  trace["project_id"] = input.project_id;
  trace["stage_id"] = stage_id;
  trace["verb"] = input.command.verb;
  trace["phase"] = input.command.phase;
  trace["agent_id"] = input.agent_id;
  trace["outcome"] = stage_id.empty() ? "skipped" : "registered";
  trace["reason"] = reason;
  decision_trace::record_decision_trace("gsd_typed_stage", std::move(trace));
}

// Folder names on Linux differ by case and may hold a backslash: only the
// surrounding white space and trailing separators are set aside.
std::string folder_key(std::string_view text) {
  // "/work/app// " becomes "/work/app", while a lone "/" stays because the loop keeps at least one
  // character.
  std::string s(trim_white_space(text));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The chain-started stage that runs in this session, if any.
bool session_runs_chain_stage(ChainRegistry& registry, std::string_view session_id) {
  std::lock_guard lock(RegistryAccess::records_mutex(registry));
  // Records are keyed by project, so finding a session means walking them all. The first stage
  // bound to the session decides the answer.
  for (const auto& [project, record] : RegistryAccess::records(registry)) {
    const auto& stage = record.current_stage;
    if (stage && stage->session_id == session_id) return stage->origin == StageOrigin::Chain;
  }
  return false;
}

// Runs after the stage is recorded. A failure here is only logged and the stage stays registered,
// since the mark is not needed for following the turn.
rt::Task<void> mark_conversation(std::shared_ptr<ChainRegistry> registry, std::string project_id,
                                 std::string stage_id) {
  struct Mark {
    std::string conversation_id;
    StageMeta meta;
  };
  // The stage may have been replaced or withdrawn since it was recorded, so its id and origin are
  // checked again. The needed values are copied out because the record must not be used across the
  // co_await below.
  auto mark = with_chain_record(*registry, project_id, [&](ChainRecord& r) -> std::optional<Mark> {
    if (!r.current_stage || r.current_stage->stage_id != stage_id ||
        r.current_stage->origin != StageOrigin::Typed)
      return std::nullopt;
    return Mark{r.current_stage->conversation_id, r.current_stage->meta};
  });
  if (!mark) co_return;
  auto factory = registry->services().stage_host_factory;
  auto host = factory ? factory() : nullptr;
  if (!host) {
    QB_WARN(kTarget, "gsd typed stage: could not mark the conversation",
            {"error", "no stage host"});
    co_return;
  }
  auto marked = co_await host->mark_typed_stage_chat(mark->conversation_id, mark->meta);
  if (!marked)
    QB_WARN(kTarget, "gsd typed stage: could not mark the conversation", {"error", marked.error()});
}

}  // namespace

// Only the first line counts, and text after the recognised arguments is dropped. After the
// prefix, "plan-phase 3 --gaps please" is parsed as "plan-phase 3 --gaps". Nothing is returned
// when the line is not a command that can become a typed stage.
std::optional<GsdCommand> gsd_parse_typed_command(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // Text with CRLF line ends leaves the carriage return behind when it is cut at the newline.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = words_of(line);
  if (words.empty()) return std::nullopt;
  // Either flag anywhere on the line rules the command out, even behind words that would be
  // dropped below.
  for (std::string_view w : words)
    if (w == "--auto" || w == "--chain") return std::nullopt;
  const auto prefix = gsd_prefix_length(words[0]);
  if (!prefix) return std::nullopt;
  const std::string_view verb = words[0].substr(*prefix);
  const auto found = std::ranges::find(kTypedVerbs, verb);
  if (found == kTypedVerbs.end()) return std::nullopt;

  // The position in kTypedVerbs tells whether the verb takes a phase: "ui-phase" is at 4 and does,
  // "new-project" at 6 does not.
  const bool phase_verb = static_cast<std::size_t>(found - kTypedVerbs.begin()) < kPhaseVerbCount;
  std::vector<std::string_view> kept{words[0]};
  // These verbs are meaningless without their argument, so a bare one is turned down. The two
  // remaining verbs keep nothing but the verb itself.
  if (verb == "complete-milestone" || phase_verb) {
    if (words.size() < 2) return std::nullopt;
    kept.push_back(words[1]);
  }
  if (phase_verb) {
    // Flags are read from the third word until the first one not recognised. "--research-phase
    // 2.1" takes both words; with no value, or one that starts with "-", the flag and everything
    // after it are dropped.
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (words[i] == "--gaps") {
        kept.push_back(words[i]);
      } else if (words[i] == "--research-phase" && i + 1 < words.size() &&
                 research_value(words[i + 1])) {
        kept.push_back(words[i]);
        kept.push_back(words[++i]);
      } else {
        break;
      }
    }
  }
  auto parsed = parse_gsd_command_line(join(kept));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The seat name is stored on the stage and shown in the running state. A command of no known kind
// gives an empty name.
std::string typed_stage_seat(const GsdCommand& command) {
  switch (stage_kind(command)) {
    case StageKind::Discuss:
      return "discuss";
    case StageKind::Research:
      return "research";
    case StageKind::Plan:
      return "plan";
    case StageKind::Ui:
      return "ui-spec";
    case StageKind::Execute:
      return "execute";
    case StageKind::Review:
      return "code-review";
    case StageKind::Verify:
      return "verify";
    case StageKind::None:
      break;
  }
  return "";
}

// A project without a stored folder matches no session, so a typed stage is never registered for
// it.
bool same_project_folder(const std::optional<std::string>& stored, std::string_view session) {
  return stored && folder_key(*stored) == folder_key(session);
}

// Makes the typed command the chain's current stage and returns the new stage id, or the text that
// explains a refusal. The state test, the admission and the replacement share one
// with_chain_record call, so the decision and the change apply to the same record.
std::expected<std::string, std::string> record_typed_stage(
    const std::shared_ptr<ChainRegistry>& registry, const TypedStageInput& input) {
  const auto services = registry->services();
  // Without a check to ask, the engine counts as on and the stage is refused.
  if (!services.engine_on_check || services.engine_on_check()) {
    const std::string refusal(kShellModeOnlyText);
    trace_typed_stage(input, "", refusal);
    return std::unexpected(refusal);
  }

  StageMeta meta;
  meta.stage_id = new_uuid_v4();
  meta.seat = typed_stage_seat(input.command);
  meta.agent_id = input.agent_id;
  meta.verb = input.command.verb;
  meta.phase = input.command.phase;
  meta.command = "/gsd-" + command_text(input.command);
  const std::string stage_id = meta.stage_id;

  std::optional<std::string> refusal = with_chain_record(
      *registry, input.project_id, [&](ChainRecord& r) -> std::optional<std::string> {
        // A chain that is checking or running owns its current stage, and replacing it would lose
        // track of that work.
        if (std::holds_alternative<chain_state::Checking>(r.state) ||
            std::holds_alternative<chain_state::Running>(r.state))
          return std::string(kChainStepRunningText);
        // A hold the record already has is used again. A new one is taken before any other field
        // changes, so a refusal leaves the chain as it was.
        if (!r.admission_hold) {
          auto hold = take_check_admission(registry->admission(), input.project_id);
          if (!hold)
            return std::string(hold.error() == kRefusedKitChanging ? kGsdBeingChangedText
                                                                   : kChainStepRunningText);
          r.admission_hold.emplace(std::move(*hold));
        }

        // The copy must be complete before the first reset below, because withdraw_typed_stage
        // rebuilds the earlier chain from it alone.
        auto saved = std::make_shared<SavedChain>();
        saved->current_stage = r.current_stage;
        saved->state = r.state;
        saved->started_step = r.started_step;
        saved->output_obligation = r.output_obligation;
        saved->next_step = r.next_step;
        saved->origin_stage_id = r.origin_stage_id;
        saved->next_step_phase_name = r.next_step_phase_name;
        saved->current_history_row = r.current_history_row;
        r.saved_chain = std::move(saved);

        r.next_step.reset();
        r.check_cancel.reset();
        // Neither counter is part of SavedChain, so a withdrawal does not wind them back to values
        // that were already used.
        r.epoch += 1;
        r.step_generation += 1;
        if (auto shape = stage_shape(input.command))
          r.output_obligation =
              OutputObligation{input.command.verb, input.command.phase, {}, epoch_millis_now()};
        r.started_step = StartedStep{input.command, false};
        r.usage_limit_memo.reset();
        r.usage_signal = UsageSignal::None;
        r.usage_resets_at = 0;
        r.check_input = input.project_folder;

        CurrentStage stage;
        stage.stage_id = stage_id;
        stage.conversation_id = input.conversation_id;
        stage.meta = meta;
        stage.session_id = input.session_id;
        stage.origin = StageOrigin::Typed;
        // The user's own message is the turn, so it counts as started and running from the outset.
        stage.turn_running = true;
        stage.turn_started = true;
        // While set, events from the session are taken to belong to the turn before this one.
        // settle_typed_delivery clears it on success, so a caller that passes start must settle
        // the delivery.
        stage.marks.delivery_unconfirmed = input.start;
        r.current_stage = std::move(stage);
        r.origin_stage_id.reset();
        r.state = chain_state::Running{meta.command, meta.seat, meta.agent_id, false, false};
        // Queued once the new stage is in place on the record.
        queue_stage_start_row(r, input.project_id, input.conversation_id,
                              std::string(trim_white_space(meta.command)));
        return std::nullopt;
      });

  if (refusal) {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (project_id={}, agent_id={}, "
                                 "reason={})",
                                 input.project_id, input.agent_id, *refusal));
    trace_typed_stage(input, "", *refusal);
    return std::unexpected(std::move(*refusal));
  }
  trace_typed_stage(input, stage_id, "");
  // The workspace lane registry is not part of this build, so there are no
  // lanes to tell about the stage.
  publish_chain_snapshot(*registry, input.project_id);
  return stage_id;
}

// Undoes record_typed_stage for a command that could not be sent. It does nothing when another
// stage has taken over, the stage was not typed, or it already has an outcome, so a late call
// cannot overwrite newer state.
void withdraw_typed_stage(const std::shared_ptr<ChainRegistry>& registry,
                          std::string_view project_id, std::string_view stage_id) {
  const bool applied = with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (!r.current_stage || r.current_stage->stage_id != stage_id || r.current_stage->outcome ||
        r.current_stage->origin != StageOrigin::Typed)
      return false;
    // Comes before the restore, while the record still describes the typed stage; afterwards the
    // row would be closed for the earlier one.
    queue_stage_end_row(r, 2, StopReason{stop::Unsendable{}});
    r.check_cancel.reset();
    // With nothing saved, an empty SavedChain resets the fields to their defaults, which leaves no
    // current stage.
    const auto saved = r.saved_chain ? std::move(r.saved_chain) : std::make_shared<SavedChain>();
    r.saved_chain.reset();
    r.started_step = saved->started_step;
    r.output_obligation = saved->output_obligation;
    r.state = saved->state;
    r.next_step = saved->next_step;
    r.current_stage = saved->current_stage;
    r.origin_stage_id = saved->origin_stage_id;
    r.next_step_phase_name = saved->next_step_phase_name;
    r.current_history_row = saved->current_history_row;
    return true;
  });
  if (applied) publish_chain_snapshot(*registry, project_id);
}

// Ends the unconfirmed period of a typed stage one way or the other. The stage id is compared in
// both cases, so settling a stage that has been replaced changes nothing.
void settle_typed_delivery(const std::shared_ptr<ChainRegistry>& registry,
                           std::string_view project_id, std::string_view stage_id, bool delivered) {
  if (!registry) return;
  if (!delivered) {
    withdraw_typed_stage(registry, project_id, stage_id);
    return;
  }
  with_chain_record(*registry, project_id, [&](ChainRecord& r) {
    if (r.current_stage && r.current_stage->stage_id == stage_id)
      r.current_stage->marks.delivery_unconfirmed = false;
  });
}

// Polls until the chain leaves the checking state or the limit passes, and returns the time
// waited. The state is read at least once, even with a limit of zero, and the wait can overrun the
// limit because it is compared only between sleeps. Reaching the limit is no error:
// record_typed_stage still refuses a chain that is checking.
rt::Task<std::chrono::milliseconds> wait_check_settled(std::shared_ptr<ChainRegistry> registry,
                                                       std::string project_id,
                                                       std::chrono::milliseconds limit) {
  const ChainClock clock = registry->clock();
  const auto start = clock.now();
  std::chrono::milliseconds waited{0};
  bool settled = false;
  for (;;) {
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    settled = !std::holds_alternative<chain_state::Checking>(chain_state_of(*registry, project_id));
    if (settled || waited >= limit) break;
    co_await clock.sleep(kAdmissionPoll);
  }
  // Waits of up to one poll interval are ordinary and leave no trace.
  if (waited > kAdmissionPoll) {
    boost::json::object trace;
    trace["project_id"] = project_id;
    trace["waited_ms"] = waited.count();
    trace["settled"] = settled;
    decision_trace::record_decision_trace("gsd_check_wait", std::move(trace));
  }
  co_return waited;
}

// Reads the two facts a typed stage needs. Each is filled in on its own, and whatever cannot be
// read stays empty, which the caller treats as a reason not to register.
rt::Task<TypedStageProject> read_typed_stage_project(std::shared_ptr<const db::PoolRegistry> db,
                                                     std::string project_id) {
  TypedStageProject out;
  if (!db) {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (project_id={}, reason=project "
                                 "row unavailable: {})",
                                 project_id, db::kAppDbNotInitializedText));
    co_return out;
  }
  auto folder = co_await course::resolve_project_root(db, project_id);
  if (folder) {
    out.folder = folder->string();
  } else {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (project_id={}, reason=project "
                                 "row unavailable: {})",
                                 project_id, folder.error().message()));
  }
  // Picks the newest conversation that is not archived; when two share a creation time, the higher
  // rowid wins. The project id is captured by value so that the work does not depend on this
  // coroutine's variables.
  auto work = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id FROM conversations WHERE project_id = ?1 AND "
                               "archived_at IS NULL ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<std::string>();
    return std::optional(s.column_text(0));
  };
  auto op = [work](db::PoolHandle pool) { return pool.run(work); };
  auto conversation = co_await db::with_app_db_pool(*db, std::move(op));
  if (conversation) out.conversation_id = std::move(*conversation);
  co_return out;
}

// Decides how a typed command goes out. PassThrough sends it as a plain message with no stage,
// Refused stops it with a text for the user, and Registered ties it to a new stage. Once the lease
// is taken, every result carries it onward, so it covers the send as well as the registration.
rt::Task<TypedStageResult> register_typed_stage(std::shared_ptr<const ManagedState> app,
                                                TypedStageRequest request) {
  auto registry = app ? app->get<ChainRegistry>() : nullptr;
  if (!registry) co_return typed_stage::PassThrough{};
  if (!request.project_id) {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (session_id={}, reason=no "
                                 "settings identity)",
                                 request.session_id));
    co_return typed_stage::PassThrough{};
  }
  const std::string project_id = *request.project_id;

  // Both waits come before the lease is requested, so work that is about to finish does not turn
  // the message away. Their results are not examined; the lease and record_typed_stage make the
  // actual decisions.
  co_await wait_check_settled(registry, project_id, kCheckSettleLimit);
  co_await wait_for_effect_lease(registry, project_id, kEffectLeaseWait);

  auto lease = take_send_lease(registry->admission(), project_id);
  if (!lease) {
    const std::string_view code = lease.error();
    boost::json::object trace;
    trace["project_id"] = project_id;
    trace["session_id"] = request.session_id;
    trace["decision"] = "refused-send";
    trace["refusal"] = code;
    decision_trace::record_decision_trace("workspace-effect-lease-wait", std::move(trace));
    // This is the one case that blocks the message itself; failures further down only leave it
    // without a stage.
    co_return typed_stage::Refused{
        std::string(code == "background-tasks" ? kBackgroundTasksText : kFinishingDecisionText)};
  }

  // A stage the chain started already follows this session, and a typed command in it must not
  // replace that stage.
  if (session_runs_chain_stage(*registry, request.session_id))
    co_return typed_stage::PassThrough{std::move(*lease)};

  auto project = co_await read_typed_stage_project(app->get<db::PoolRegistry>(), project_id);
  // The stage would be checked against the stored folder, so a session working in a different one
  // must not be tied to this project.
  if (!same_project_folder(project.folder, request.session_folder)) {
    QB_WARN(kTarget, fmt::format("gsd typed stage: not registered (project_id={}, reason=the "
                                 "stored project path differs from the session path, SEC-1)",
                                 project_id));
    co_return typed_stage::PassThrough{std::move(*lease)};
  }
  if (!project.conversation_id) {
    QB_INFO(kTarget, fmt::format("gsd typed stage: not registered (project_id={}, reason=no "
                                 "active conversation)",
                                 project_id));
    co_return typed_stage::PassThrough{std::move(*lease)};
  }

  // Both optionals hold values here: a missing folder fails same_project_folder, and a missing
  // conversation has returned above.
  TypedStageInput input{.project_id = project_id,
                        .project_folder = *project.folder,
                        .session_id = request.session_id,
                        .conversation_id = *project.conversation_id,
                        .agent_id = request.agent_id,
                        .command = request.command,
                        .start = request.start};
  auto recorded = record_typed_stage(registry, input);
  // The refusal was logged and traced by record_typed_stage; the message still goes out, just
  // without a stage.
  if (!recorded) co_return typed_stage::PassThrough{std::move(*lease)};

  co_await mark_conversation(registry, project_id, *recorded);
  co_return typed_stage::Registered{project_id, std::move(*recorded), std::move(*lease)};
}

// Holds the result, and with it any send lease, until the sender reports delivery or lets go of
// the object.
TypedStageAdmission::TypedStageAdmission(std::shared_ptr<ChainRegistry> registry,
                                         TypedStageResult result)
    : held_(std::make_unique<Held>()) {
  held_->registry = std::move(registry);
  held_->result = std::move(result);
}

// An admission dropped before delivered() was called, for instance on an early return or an
// exception in the sender, withdraws its stage. Results without a stage need no undoing.
TypedStageAdmission::Held::~Held() {
  if (settled) return;
  if (const auto* r = std::get_if<typed_stage::Registered>(&result))
    settle_typed_delivery(registry, r->project_id, r->stage_id, false);
}

// Only the first call has an effect. The flag is set before settling so that the destructor does
// not withdraw a stage whose delivery was reported. A moved-from admission holds nothing and is
// ignored.
void TypedStageAdmission::delivered() {
  if (!held_ || held_->settled) return;
  held_->settled = true;
  if (const auto* r = std::get_if<typed_stage::Registered>(&held_->result))
    settle_typed_delivery(held_->registry, r->project_id, r->stage_id, true);
}

// Empty for a command that passed through without a stage, so callers can tell the two kinds of
// admission apart.
std::optional<std::string> TypedStageAdmission::stage_id() const {
  if (!held_) return std::nullopt;
  if (const auto* r = std::get_if<typed_stage::Registered>(&held_->result)) return r->stage_id;
  return std::nullopt;
}

// The entry for a command about to be sent. It sets start, so a registered stage waits for
// delivered() on the returned admission. Only a refusal becomes an error; a pass-through is an
// admission with no stage id.
rt::Task<std::expected<TypedStageAdmission, std::string>> admit_gsd_typed_stage(
    std::shared_ptr<const ManagedState> app, GsdCommand command, std::string project_path,
    std::string session_id, std::string agent_id, std::optional<std::string> shell_project_id) {
  TypedStageRequest request{.command = std::move(command),
                            .session_folder = std::move(project_path),
                            .session_id = std::move(session_id),
                            .agent_id = std::move(agent_id),
                            .project_id = std::move(shell_project_id),
                            .start = true};
  auto result = co_await register_typed_stage(app, std::move(request));
  if (auto* refused = std::get_if<typed_stage::Refused>(&result))
    co_return std::unexpected(std::move(refused->message));
  co_return TypedStageAdmission(app ? app->get<ChainRegistry>() : nullptr, std::move(result));
}

namespace {

// The typed stage that runs in the session.
struct TypedStageOfSession {
  std::string project_id;
  std::string stage_id;
};
// Stages the chain started are passed over. Ids are returned by value because the lock ends with
// this call, so callers must check the stage again before changing it.
std::optional<TypedStageOfSession> typed_stage_of_session(ChainRegistry& registry,
                                                          std::string_view session_id) {
  std::lock_guard lock(RegistryAccess::records_mutex(registry));
  for (const auto& [project, record] : RegistryAccess::records(registry)) {
    const auto& stage = record.current_stage;
    if (stage && stage->session_id == session_id && stage->origin == StageOrigin::Typed)
      return TypedStageOfSession{project, stage->stage_id};
  }
  return std::nullopt;
}

}  // namespace

// Carries one agent event to the session's typed stage, if it has one. Live facts are noted and
// published first; a result event then goes on to settle the turn's outcome.
void feed_typed_stage_event(const std::shared_ptr<ChainRegistry>& registry,
                            std::string_view session_id, const events::AgentEvent& event) {
  if (!registry) return;
  auto typed = typed_stage_of_session(*registry, session_id);
  if (!typed) return;
  // Until delivery is confirmed, a result may come from the previous turn and would end the new
  // stage before it began.
  if (skip_earlier_turn_event(*registry, typed->project_id, typed->stage_id)) return;
  const bool changed = with_chain_record(*registry, typed->project_id, [&](ChainRecord& r) {
    // The stage may have changed between the lookup and this call, which take the lock separately.
    if (!r.current_stage || r.current_stage->stage_id != typed->stage_id) return false;
    return note_stage_agent_event(r, event);
  });
  if (changed) publish_chain_snapshot(*registry, typed->project_id);
  if (const auto* result = std::get_if<events::ResultEvent>(&event))
    stage_turn_outcome_of(registry, typed->project_id, typed->stage_id, *result);
}

// True only if a stage bound to the session carries the kept mark; an unknown session or a missing
// registry gives false.
bool stage_session_kept(const std::shared_ptr<ChainRegistry>& registry,
                        std::string_view session_id) {
  if (!registry) return false;
  std::lock_guard lock(RegistryAccess::records_mutex(*registry));
  for (const auto& [project, record] : RegistryAccess::records(*registry)) {
    const auto& stage = record.current_stage;
    if (stage && stage->session_id == session_id && stage->marks.session_kept) return true;
  }
  return false;
}

// Counts a stage of either origin, and one that already has an outcome, as long as it is still
// current on its record.
bool stage_bound_to_session(const std::shared_ptr<ChainRegistry>& registry,
                            std::string_view session_id) {
  if (!registry) return false;
  std::lock_guard lock(RegistryAccess::records_mutex(*registry));
  for (const auto& [project, record] : RegistryAccess::records(*registry)) {
    const auto& stage = record.current_stage;
    if (stage && stage->session_id == session_id) return true;
  }
  return false;
}

// Reports the end of the agent process as the end of the typed stage's turn. No final text is
// available here, so none is passed on.
void end_typed_stage_session(const std::shared_ptr<ChainRegistry>& registry,
                             std::string_view session_id, bool cancelled) {
  if (!registry) return;
  auto typed = typed_stage_of_session(*registry, session_id);
  if (!typed) return;
  // A session that ends before the typed command was confirmed ends the
  // turn before it; the delivery then keeps or withdraws the stage.
  if (skip_earlier_turn_event(*registry, typed->project_id, typed->stage_id)) return;
  end_stage_turn(registry, typed->project_id, typed->stage_id, std::nullopt, cancelled);
}

// Notes a stop for a stage whose turn has not begun, and tells whether one was marked. Typed
// stages, started turns, finished stages and unconfirmed deliveries are passed over.
bool mark_stage_stop_cancel(ChainRegistry& registry, std::string_view session_id) {
  std::lock_guard lock(RegistryAccess::records_mutex(registry));
  for (auto& [project, record] : RegistryAccess::records(registry)) {
    auto& stage = record.current_stage;
    if (!stage || stage->session_id != session_id) continue;
    if (stage->outcome || stage->turn_started || stage->origin == StageOrigin::Typed ||
        stage->marks.delivery_unconfirmed)
      continue;
    stage->marks.stop_pending = true;
    return true;
  }
  return false;
}

}  // namespace qb::gsd
