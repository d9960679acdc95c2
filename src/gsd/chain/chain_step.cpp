/*
 * Decides which command a project's stage chain sends next, or why the chain stops. run_chain_step
 * reads the seats and installed kits, picks a runtime for the router and fingerprints the planning
 * settings; a fixed step, the planning stage or the kit's manager answer then yields a candidate
 * command. The rules in choose_next are tried in order until one settles the matter, and
 * compose_next_step turns the candidate into a DecidedStep with seat, agent and flags. Decisions
 * made after the fingerprint pass through settled_decision, which compares the settings again
 * last. StepContext and ProjectState carry the shared reads by reference, so they must not outlive
 * the check.
 */
#include "gsd/chain/chain_step.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agents/agent_state.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "gsd/capabilities.h"
#include "gsd/chain/project_folder.h"
#include "gsd/router/command_line.h"
#include "gsd/runtime_table.h"
#include "log/log.h"
#include "util/json/parse.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Largest STATE.md, in bytes, that between_milestones reads into memory. A file of exactly
// 1,048,576 bytes is still read; one byte more makes the answer false without opening it.
constexpr std::uint64_t kStateFileLimit = 1048576;

// A sink supplied in the services takes the record instead of the decision trace, never in
// addition to it.
void trace(const ChainStepServices& s, std::string_view subtype, bj::object details) {
  if (s.trace)
    s.trace(subtype, std::move(details));
  else
    decision_trace::record_decision_trace(subtype, std::move(details));
}

// An absent value becomes JSON null, so the key stays in the record and a reader can tell "no
// stage" from an empty id.
bj::value opt_json(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// Gives all the seat-skip rules one record shape. The seat is null for the rule about skip flags,
// which can cover two seats at once; the other rules name the seat and pass an empty flag list.
void trace_seat_skip(const ChainStepServices& s, const std::string& project_id,
                     std::string_view phase, std::string_view rule,
                     std::optional<std::string_view> seat, const std::vector<std::string>& flags) {
  bj::object d;
  d["project_id"] = project_id;
  d["phase"] = phase;
  d["rule"] = rule;
  d["seat"] = seat ? bj::value(*seat) : bj::value(nullptr);
  bj::array f;
  for (const auto& flag : flags) f.emplace_back(flag);
  d["flags"] = std::move(f);
  trace(s, "gsd_seat_skip", std::move(d));
}

StopReason router_failed(std::string detail) {
  return stop::RouterFailed{std::move(detail)};
}

// The fingerprint of .planning's config.json files: empty when .planning is
// missing, not a folder, or a link.
RouterResult<std::map<std::string, std::string>> planning_config_snapshot(const fs::path& project) {
  const fs::path planning = project / ".planning";
  struct stat st {};
  // A missing folder is a normal state before the project is planned, so it yields an empty map.
  // Other errors are returned, because an empty map would then look like "no settings" and hide a
  // later change.
  if (::lstat(planning.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::map<std::string, std::string>{};
    return std::unexpected(std::string("cannot inspect .planning: ") + std::strerror(errno));
  }
  // lstat describes a link itself and not its target, so a link to a directory fails this test as
  // well.
  if (!S_ISDIR(st.st_mode)) return std::map<std::string, std::string>{};
  return planning_config_fingerprint(planning);
}

// Compares the union of both name sets, so a file that appeared, vanished or changed its
// fingerprint counts as rewritten. The set is sorted, which makes the reported file the first in
// name order: with a and b both changed, the message names a.
std::optional<std::string> config_difference(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
  std::set<std::string> names;
  for (const auto& [k, _] : before) names.insert(k);
  for (const auto& [k, _] : after) names.insert(k);
  for (const auto& name : names) {
    auto b = before.find(name);
    auto a = after.find(name);
    // The two end tests must come before the comparison, since a name present on one side has no
    // entry to dereference on the other.
    if (b == before.end() || a == after.end() || b->second != a->second)
      return fmt::format(
          "GSD rewrote {} while Quillbark asked it for the next step. GSD migrates old settings "
          "when it first reads them. Check the file, then try again.",
          name);
  }
  return std::nullopt;
}

// The kit's own auto-advance: a stop when either setting is on.
std::optional<StopReason> auto_advance_check(GsdRouter& router, const fs::path& project,
                                             const std::string& runtime) {
  // Asks the router for two views of the same settings, the resolved configuration and the auto
  // mode. A failed read of either stops the chain, because an unknown setting can't be taken as
  // off.
  auto resolved = router.resolved_config(project, runtime);
  if (!resolved) return router_failed(resolved.error());
  auto mode = router.auto_mode(project, runtime);
  if (!mode) return router_failed(mode.error());
  stop::GsdAutoAdvanceOn on;
  // Lists a setting once if either view has it on. It also goes into top_level when the resolved
  // view says on and the auto mode says off: true and false fill both lists, false and true fill
  // settings alone.
  const auto consider = [&](std::string_view name, bool res, bool am) {
    if (res) {
      on.settings.emplace_back(name);
      if (!am) on.top_level.emplace_back(name);
    } else if (am) {
      on.settings.emplace_back(name);
    }
  };
  consider("workflow.auto_advance", resolved->auto_advance, mode->auto_advance);
  consider("workflow._auto_chain_active", resolved->auto_chain_active, mode->auto_chain_active);
  if (!on.settings.empty()) return StopReason(std::move(on));
  return std::nullopt;
}

// Compares the number as exact text, unlike the callers that use phase_ids_equal. The pointer
// leads into the answer's own list and is valid for as long as that list is neither changed nor
// destroyed.
const ManagerPhase* phase_numbered(const ManagerAnswer& m, std::string_view number) {
  auto it = std::ranges::find(m.phases, number, &ManagerPhase::number);
  return it == m.phases.end() ? nullptr : &*it;
}

// Wraps the action in a one-element span, so the rule written for a list of actions can be asked
// about a single one.
bool action_needs_attention(const ManagerAction& action, const ManagerAnswer& m) {
  return verify_needs_attention(std::span<const ManagerAction>(&action, 1), m.phases).has_value();
}

// A failure that still names a verb is reported as a command without a seat; one without a verb
// leaves nothing to name and becomes Unsendable.
StopReason parse_failure_stop(const CommandLineFailure& f) {
  if (f.verb_word) return stop::NoSeat{*f.verb_word};
  return stop::Unsendable{};
}

// Removes trailing spaces and tabs but keeps leading ones, so between_milestones does not take an
// indented "## " for a heading.
std::string strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The casts are needed because std::isspace has undefined behaviour for a negative char, which
// bytes above 127 can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Phase P is depended on by Q, directly or through other phases' dep_phases.
bool depends_on(const ManagerAnswer& m, const ManagerPhase& q, std::string_view p) {
  // Walks the dependencies depth first from Q. If phase 5 depends on 4 and 4 depends on 3, asking
  // about 3 first finds 4, puts it on the list, and then finds 3 among the dependencies of 4.
  std::vector<const ManagerPhase*> todo{&q};
  // Each phase enters the work list at most once, which is what ends the walk when phases depend
  // on each other in a circle.
  std::set<const ManagerPhase*> seen{&q};
  while (!todo.empty()) {
    const ManagerPhase* at = todo.back();
    todo.pop_back();
    for (const std::string& dep : at->dep_phases) {
      // The name is compared before the phase is looked up, so a dependency on P is found even
      // when the kit's answer has no entry for P. Other unlisted dependencies lead nowhere and are
      // dropped.
      if (phase_ids_equal(dep, p)) return true;
      auto next = std::ranges::find_if(
          m.phases, [&](const ManagerPhase& x) { return phase_ids_equal(x.number, dep); });
      if (next != m.phases.end() && seen.insert(&*next).second) todo.push_back(&*next);
    }
  }
  return false;
}

}  // namespace

// Flattens a check and the recorded obligation into the plain request that run_chain_step works
// on. Absent parts stay absent, except the outcome, whose text is then "none".
ChainStepRequest chain_step_request(const CheckRequest& check,
                                    const std::optional<OutputObligation>& obligation) {
  ChainStepRequest r;
  r.project_id = check.project_id;
  r.project_folder = check.check_input;
  r.outcome_text = "none";
  if (check.outcome) {
    // An unfinished outcome passes on its own subtype text; the alternatives not named here all
    // fall through to "stopped".
    r.outcome_text = std::visit(
        [](const auto& o) -> std::string {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, outcome::Finished>) return "success";
          if constexpr (std::is_same_v<T, outcome::DidNotFinish>) return o.subtype;
          if constexpr (std::is_same_v<T, outcome::Failed>) return "failure";
          return "stopped";
        },
        *check.outcome);
  }
  if (check.started_step)
    r.started = StepStarted{check.started_step->command, check.started_step->turn_ended,
                            check.started_step->milestone};
  // Rebuilds the command that would write the owed file, so owing_step_runs_again can use it as a
  // candidate as it stands.
  if (obligation) {
    StepObligation o;
    o.phase = obligation->phase;
    o.command = GsdCommand{obligation->verb, obligation->phase, {}};
    o.review_lanes = obligation->review_lanes;
    o.stamped_at_ms = obligation->stamped_at_ms;
    // obligation_still_open reads this number back: 1 is the UI specification, 2 the code review,
    // and 0 stands for research and takes whatever other verb is recorded.
    o.kind = obligation->verb == "ui-phase" ? 1 : obligation->verb == "code-review" ? 2 : 0;
    // Research is told apart by its flags. An obligation for plan-phase on phase 3 gets
    // --research-phase 3, the same form research_or_ui_before_bare_plan builds, so the two can be
    // compared.
    if (o.kind == 0) o.command.flags = {"--research-phase", obligation->phase};
    r.obligation = std::move(o);
  }
  r.origin_stage_id = check.origin_stage_id;
  // Without a token in the check the request keeps the one it was constructed with;
  // run_idle_effects dereferences this field without a null test.
  if (check.cancel) r.cancel = check.cancel;
  r.step_generation = check.step_generation;
  r.epoch = check.epoch;
  r.background_tasks = check.background_tasks;
  r.quiet = check.quiet;
  // The fixed step is recorded without its prefix, which the parser needs. A text that does not
  // parse leaves fixed_step empty, and the check then decides by the ordinary rules.
  if (check.fixed_step)
    if (auto parsed = parse_gsd_command_line("/gsd-" + *check.fixed_step)) r.fixed_step = *parsed;
  r.start_mark = check.start_mark;
  return r;
}

// Binds the chain's services to the running application. The closures hold a weak pointer, so
// keeping the services around does not keep the managed state alive; each call locks it again and
// copes with it being gone.
ChainStepServices make_app_chain_step_services(std::shared_ptr<const ManagedState> app) {
  ChainStepServices s;
  std::weak_ptr<const ManagedState> weak = app;
  s.seats_reader = [weak](const std::string& project_id) -> std::expected<StageSeats, std::string> {
    auto pool = db::app_pool(weak.lock());
    // Before the database is registered the check is told so at once.
    if (!pool)
      return std::unexpected(std::string(pool.error() == db::AppPoolGap::NoState
                                             ? kDbNotReadyText
                                             : db::kAppDbNotInitializedText));
    // Holds a placeholder error until the callback replaces it. Two failures are kept apart here:
    // run_sync failing to run the callback at all, and the seats failing to load inside it.
    std::expected<StageSeats, std::string> seats = std::unexpected(std::string());
    auto ran = pool->run_sync([&](db::Connection& c) -> Result<void> {
      seats = seats_for_project(c, project_id);
      return {};
    });
    if (!ran) return std::unexpected(ran.error().message());
    return seats;
  };
  s.list_installed_kits = [] { return list_installed_kits(); };
  s.router_factory = node_router_factory;
  // Answers true when the state, the gate or the agents are missing, and run_chain_step refuses on
  // true. During start-up or shutdown the chain therefore stays still.
  s.engine_on_check = [weak] {
    auto state = weak.lock();
    auto gate = state ? state->get<agents::EngineGate>() : nullptr;
    auto agents = state ? state->get<agents::AgentState>() : nullptr;
    return !gate || !agents || gate->engine_enabled.load(std::memory_order_acquire);
  };
  // The trace sink, run_effects and usage_gate are not set here. Each is tested before use: an
  // empty sink falls back to the decision trace, and the other two steps are passed over.
  return s;
}

// The runtime name goes unused, since this runner is built from the kit folder and the cancel
// token alone. It stays in the signature that run_chain_step calls its factory with.
std::unique_ptr<GsdRouter> node_router_factory(const fs::path& kit_folder, const std::string&,
                                               std::shared_ptr<rt::CancelToken> cancel) {
  return std::make_unique<NodeRouterRunner>(kit_folder, std::move(cancel));
}

// Maps a command to the seat that runs it, whether or not an agent fills that seat. Starting a
// project or milestone moves to the Plan seat when Discuss is empty; other verbs go by their stage
// kind, and a command without one has no seat.
std::optional<StageSeat> seat_for_command(const GsdCommand& command, const StageSeats& seats) {
  if ((command.verb == "new-project" || command.verb == "new-milestone") &&
      !seats.seat(StageSeat::Discuss))
    return StageSeat::Plan;
  const StageKind kind = stage_kind(command);
  if (kind == StageKind::None) return std::nullopt;
  // The cast relies on StageKind and StageSeat using the same numbers. Reordering one enum without
  // the other would send commands to the wrong seat, here and in the reverse cast in seat_to_run.
  return static_cast<StageSeat>(static_cast<std::uint8_t>(kind));
}

// An unknown agent and a row with an empty runtime give the same empty answer, which
// compose_next_step reports as a failed seat.
std::optional<std::string> runtime_of_agent(std::string_view agent_id) {
  const RuntimeRow* row = gsd_runtime_for(agent_id);
  if (!row || row->runtime.empty()) return std::nullopt;
  return std::string(row->runtime);
}

// Returns 2 when both ROADMAP.md and STATE.md exist, 1 when at least one of them is missing but
// PROJECT.md is there, and 0 otherwise. A roadmap without a state file thus counts as 1 or 0, and
// run_chain_step does not ask the manager below 2.
int planning_stage(const fs::path& project) {
  if (planning_file_exists(project, "ROADMAP.md") && planning_file_exists(project, "STATE.md"))
    return 2;
  return planning_file_exists(project, "PROJECT.md") ? 1 : 0;
}

// Looks for a between-milestones status in STATE.md, first in the front matter and then under "##
// Current Position". A missing, linked, oversized or unreadable file answers false, so the chain
// does not offer a new milestone on a guess.
bool between_milestones(const fs::path& project) {
  const fs::path file = project / ".planning" / "STATE.md";
  struct stat st {};
  // lstat keeps a linked STATE.md from being followed, and the size is checked before the whole
  // file is loaded.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kStateFileLimit)
    return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Left in place, the three-byte UTF-8 mark would keep the first line from equalling "---", and
  // the front matter would be read as body text.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  {
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Drops a carriage return only when a line feed follows, so Windows line ends compare like
      // plain ones and a lone carriage return stays in its line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      if (text[i] == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += text[i];
      }
    }
    // Adds the text after the last line feed, which keeps a final line that has no line end. An
    // empty file gives one empty line.
    lines.push_back(std::move(cur));
  }
  std::size_t body = 0;
  if (!lines.empty() && trim(lines[0]) == "---") {
    std::size_t close = 1;
    while (close < lines.size() && trim(lines[close]) != "---") ++close;
    // An opening "---" that is never closed leaves no way to tell settings from body, so the
    // answer is false.
    if (close == lines.size()) return false;
    // The key must start in the first column, so an indented status inside a nested block is not
    // taken for the file's own. The 7 is the length of "status:".
    for (std::size_t i = 1; i < close; ++i)
      if (lines[i].starts_with("status:") &&
          matches_between_milestones_status(strip_decoration(lines[i].substr(7))))
        return true;
    body = close + 1;
  }
  bool in_position = false;
  for (std::size_t i = body; i < lines.size(); ++i) {
    const std::string line = lines[i];
    // A "### " line is no heading here because its third character is not a space, so subheadings
    // do not end the section. A bare "## " loses its trailing space and does not count either.
    if (strip_line_end(line).starts_with("## ")) {
      // Each level-two heading decides anew, so any heading other than Current Position closes the
      // section.
      in_position = trim(line) == "## Current Position";
      continue;
    }
    if (!in_position) continue;
    // Peels off indentation and opening bold marks, so that "  **Status:** x" is compared from
    // "Status:** x" on. List markers are not removed.
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    while (l.starts_with("**")) l.remove_prefix(2);
    // The two spellings cover bold text that closes after the colon, as in "**Status:** x", and
    // before it, as in "**Status**: x".
    for (std::string_view head : {"Status:", "Status**:"})
      if (l.starts_with(head) &&
          matches_between_milestones_status(strip_decoration(l.substr(head.size()))))
        return true;
    for (std::string_view head : {"Phase:", "Phase**:"}) {
      if (!l.starts_with(head)) continue;
      const std::string rest = strip_decoration(l.substr(head.size()));
      // A value starting with a digit, such as "3 of 5", names a numbered phase in progress and is
      // no sign of a gap between milestones.
      if (rest.empty() || std::isdigit(static_cast<unsigned char>(rest.front()))) continue;
      if (matches_between_milestones_phase(rest)) return true;
    }
  }
  return false;
}

namespace {

// The seat a candidate runs on, its agent and what that agent's program can do.
struct SeatChoice {
  StageSeat seat;
  std::string_view name;
  std::string agent;
  ShellCapabilities caps;
};

// What the chain adds to the kit's command for its own crew.
struct ChainFlags {
  // Set when --auto was added for a UI specification; compose_next_step copies it into the decided
  // step.
  bool auto_run = false;
  // The lanes whose flags really went into the command. This can be shorter than the configured
  // list, because a lane without a row in kReviewLaneFlags is passed over.
  std::vector<std::string> review_lanes;
};

// The program flag of each extra reviewer the code review may call.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReviewLaneFlags{
    {{"claude", "--claude"},
     {"codex", "--codex"},
     {"coderabbit", "--coderabbit"},
     {"opencode", "--opencode"},
     {"qwen", "--qwen"},
     {"cursor", "--cursor"},
     {"antigravity", "--antigravity"},
     {"ollama", "--ollama"},
     {"lm_studio", "--lm-studio"},
     {"llama_cpp", "--llama-cpp"},
     {"kimi-code", "--kimi-code"}}};

GsdCommand plan_when_no_discuss_seat(const ChainStepServices& services,
                                     const ChainStepRequest& request, const StageSeats& seats,
                                     GsdCommand candidate) {
  // Turns discuss-phase 3 into a bare plan-phase 3 when nobody can discuss, dropping any flags.
  // Being bare matters: candidate_scope and research_or_ui_before_bare_plan act on bare plans, so
  // research or a UI specification can still come first.
  if (candidate.verb != "discuss-phase" || seats.seat(StageSeat::Discuss)) return candidate;
  trace_seat_skip(services, request.project_id, candidate.phase, "discuss_remap",
                  seat_name(StageSeat::Discuss), {});
  return GsdCommand{"plan-phase", candidate.phase, {}};
}

// The phase's files, read only for a bare plan or a code review with extra
// reviewers: the only candidates whose command depends on them.
RouterResult<std::optional<PhaseStageFacts>> candidate_scope(GsdRouter& router,
                                                             const fs::path& project,
                                                             const std::string& runtime,
                                                             const GsdCommand& candidate,
                                                             bool lanes) {
  // An empty optional inside a successful result means the files were not needed, which callers
  // must keep apart from a failed read.
  if (!is_bare_plan(candidate) && !(lanes && candidate.verb == "code-review"))
    return std::optional<PhaseStageFacts>();
  auto facts = phase_stage_facts(router, project, candidate.phase, runtime, lanes);
  if (!facts) return std::unexpected(facts.error());
  return std::optional<PhaseStageFacts>(std::move(*facts));
}

GsdCommand research_or_ui_before_bare_plan(GsdCommand candidate,
                                           const std::optional<PhaseStageFacts>& scope,
                                           const StageSeats& seats) {
  // Research is tried before the UI specification, and at most one of them replaces the plan per
  // check. With both files missing and both seats filled, phase 3 gets its research now; once that
  // file exists, a later check can pick ui-phase 3.
  if (!is_bare_plan(candidate) || !scope) return candidate;
  if (scope->research_hook && !scope->research_present && seats.seat(StageSeat::Research))
    return GsdCommand{"plan-phase", candidate.phase, {"--research-phase", candidate.phase}};
  if (scope->ui_hook && scope->ui_gate_blocks && !scope->ui_spec_present &&
      seats.seat(StageSeat::UiSpec))
    return GsdCommand{"ui-phase", candidate.phase, {}};
  return candidate;
}

// The seat the candidate runs on, filled by an agent that can take the stage.
std::expected<SeatChoice, StopReason> seat_to_run(const GsdCommand& candidate,
                                                  const StageSeats& seats) {
  // Refuses in three steps: a command with no seat, a seat with no agent, and a seat that must ask
  // questions held by a program that can't. Past this point compose_next_step may rely on an agent
  // being present.
  auto seat = seat_for_command(candidate, seats);
  if (!seat) return std::unexpected(stop::NoSeat{candidate.verb});
  const std::string_view name = seat_name(*seat);
  const auto& agent = seats.seat(*seat);
  if (!agent)
    return std::unexpected(stop::SeatsInvalid{
        fmt::format("seat '{}': this seat is empty, so Quillbark does not run its step", name)});
  const ShellCapabilities caps = shell_capabilities(*agent);
  // Which seats must be able to ask depends on whether Discuss is filled, so the same agent on the
  // same seat can be accepted in one crew and refused in another.
  const auto kinds = required_seat_kinds(seats.seat(StageSeat::Discuss).has_value());
  if (std::ranges::find(kinds, static_cast<StageKind>(static_cast<std::uint8_t>(*seat))) !=
          kinds.end() &&
      caps.non_interactive)
    return std::unexpected(stop::SeatsInvalid{
        fmt::format("seat '{}': this stage needs a CLI that can ask questions", name)});
  return SeatChoice{*seat, name, *agent, caps};
}

// The step whose turn just ended would run again unchanged.
std::optional<StopReason> made_no_progress(const ChainStepRequest& request,
                                           const GsdCommand& candidate) {
  // Keeps the chain from sending one step over and over. If plan-phase 3 has just ended its turn
  // and the rules pick plan-phase 3 again, the chain stops; a step whose turn has not ended does
  // not count.
  if (request.started && request.started->turn_ended &&
      same_command(request.started->command, candidate))
    return stop::DidNotMove{command_text(candidate), std::nullopt};
  return std::nullopt;
}

// The changed files and the extra reviewers' flags of a code review; the
// lanes whose flags were added.
std::expected<std::vector<std::string>, StopReason> add_review_flags(
    GsdCommand& candidate, const StageSeats& seats, const std::optional<PhaseStageFacts>& scope) {
  // A review with extra reviewers must name its files, so a missing read is an error here and not
  // a reason to send the command without them.
  if (!scope)
    return std::unexpected(
        router_failed("Quillbark did not read the phase's files for the extra reviewers"));
  if (scope->review_scope.empty())
    return std::unexpected(stop::ReviewScope{
        candidate.phase, "the phase's SUMMARY files name no file that still exists"});
  // Checks every name before any flag is added. A comma inside a name would read as two entries in
  // the joined list and a space would break the command line, so "src/a b.cpp" stops the step by
  // name.
  for (const std::string& file : scope->review_scope) {
    const bool ok = std::ranges::all_of(file, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
             c == '/' || c == '@' || c == '_';
    });
    if (!ok)
      return std::unexpected(stop::ReviewScope{
          candidate.phase,
          fmt::format("the file {} has a character GSD's file list cannot carry", file)});
  }
  // Builds one flag with comma-separated names: a.cpp and b/c.h give "--files=a.cpp,b/c.h".
  std::string files = "--files=";
  for (std::size_t i = 0; i < scope->review_scope.size(); ++i)
    files += (i ? "," : "") + scope->review_scope[i];
  candidate.flags.push_back(std::move(files));
  std::vector<std::string> review_lanes;
  for (const std::string& lane : seats.code_review_lanes) {
    auto row = std::ranges::find(kReviewLaneFlags, lane,
                                 &std::pair<std::string_view, std::string_view>::first);
    // A lane unknown to the table adds no flag and is left out of the result, so the returned list
    // matches the command.
    if (row == kReviewLaneFlags.end()) continue;
    candidate.flags.emplace_back(row->second);
    review_lanes.push_back(lane);
  }
  // Measured on the complete text after the reviewer flags were added; 4,096 characters still pass
  // and 4,097 do not. The list is refused rather than cut, since a shortened one would leave files
  // unreviewed.
  if (command_text(candidate).size() > 4096)
    return std::unexpected(stop::ReviewScope{
        candidate.phase,
        "the phase changed more files than one review command can name (limit 4,096 characters)"});
  return review_lanes;
}

// Stages whose seat is empty are skipped; a program that cannot ask questions
// writes the UI specification on its own; a code review names its files and
// its extra reviewers.
std::expected<ChainFlags, StopReason> add_chain_flags(GsdCommand& candidate, const SeatChoice& seat,
                                                      const StageSeats& seats,
                                                      const std::optional<PhaseStageFacts>& scope) {
  ChainFlags flags;
  // Tells the kit not to do work whose seat is empty. With Research and UiSpec both empty, the
  // plan gets --skip-research and --skip-ui. The seat test keeps a plan-phase that runs on another
  // seat from receiving them.
  if (seat.seat == StageSeat::Plan && candidate.verb == "plan-phase") {
    if (!seats.seat(StageSeat::Research)) candidate.flags.push_back("--skip-research");
    if (!seats.seat(StageSeat::UiSpec)) candidate.flags.push_back("--skip-ui");
  }
  if (seat.seat == StageSeat::UiSpec && seat.caps.non_interactive) {
    candidate.flags.push_back("--auto");
    flags.auto_run = true;
  }
  if (seat.seat == StageSeat::CodeReview && !seats.code_review_lanes.empty()) {
    auto lanes = add_review_flags(candidate, seats, scope);
    if (!lanes) return std::unexpected(std::move(lanes.error()));
    flags.review_lanes = std::move(*lanes);
  }
  return flags;
}

// Reads the flags back from the finished candidate, so the record shows what will be sent. Nothing
// is recorded when neither flag is there.
void trace_skip_flags(const ChainStepServices& services, const std::string& project_id,
                      const GsdCommand& candidate) {
  std::vector<std::string> skip_flags;
  for (std::string_view flag : {"--skip-research", "--skip-ui"})
    if (std::ranges::find(candidate.flags, flag) != candidate.flags.end())
      skip_flags.emplace_back(flag);
  if (!skip_flags.empty())
    trace_seat_skip(services, project_id, candidate.phase, "skip_flag", std::nullopt, skip_flags);
}

// The kit's own form of the command for the seat's program; it must be one
// GSD command line that still says exactly the command.
std::expected<std::string, StopReason> program_form(GsdRouter& router, const std::string& text,
                                                    const std::string& agent_runtime) {
  // Asks the kit for the spelling the seat's program understands, then verifies the answer by
  // removing the prefix: "/gsd-plan-phase 3" must leave exactly "plan-phase 3". An altered, empty
  // or multi-line answer is Unsendable, so the router can't change what the chain decided.
  auto formatted = router.format_slash(text, agent_runtime);
  if (!formatted) return std::unexpected(router_failed(formatted.error()));
  auto prefix = gsd_prefix_length(*formatted);
  if (text.empty() || formatted->empty() || !is_single_gsd_command_line(*formatted) || !prefix ||
      std::string_view(*formatted).substr(*prefix) != text)
    return std::unexpected(stop::Unsendable{});
  return std::move(*formatted);
}

// The name the kit gives the candidate's phase: its recommended action's
// first, then the phase's own.
std::optional<std::string> phase_name_of(const std::optional<ManagerAnswer>& manager,
                                         const GsdCommand& candidate) {
  // Milestone verbs and commands without a phase have no phase name to look up. A matching action
  // that carries no name does not end the search; the phase entry is tried next.
  if (!manager || candidate.phase.empty() || is_milestone_verb(candidate.verb)) return std::nullopt;
  auto action = std::ranges::find(manager->actions, candidate.phase, &ManagerAction::phase);
  if (action != manager->actions.end() && action->phase_name) return action->phase_name;
  if (const ManagerPhase* p = phase_numbered(*manager, candidate.phase)) return p->name;
  return std::nullopt;
}

}  // namespace

// Turns a candidate into a step ready to send, or a stop. The order matters: the command is
// rewritten first, then given its seat, compared with the step that just ended, extended with
// chain flags and finally formatted. Its text is fixed after the flags, so the command line, the
// agent's form and the stored flags describe one command.
StepDecision compose_next_step(const ChainStepServices& services, GsdRouter& router,
                               const std::string& runtime, const ChainStepRequest& request,
                               const StageSeats& seats, GsdCommand candidate,
                               const std::optional<ManagerAnswer>& manager,
                               const std::vector<VersionBlock>& blocks,
                               const std::optional<MilestoneState>& milestone) {
  const fs::path& project = request.project_folder;
  candidate = plan_when_no_discuss_seat(services, request, seats, std::move(candidate));
  // Callers without a manager answer have not checked auto-advance yet, so it is done before any
  // phase files are read. With an answer, run_chain_step has already done it.
  if (!manager)
    if (auto stopped = auto_advance_check(router, project, runtime)) return *stopped;
  const bool lanes = !seats.code_review_lanes.empty();
  auto scope = candidate_scope(router, project, runtime, candidate, lanes);
  if (!scope) return router_failed(scope.error());
  candidate = research_or_ui_before_bare_plan(std::move(candidate), *scope, seats);
  auto seat = seat_to_run(candidate, seats);
  if (!seat) return std::move(seat.error());
  // Compares after the rewrites, so a discussion turned into a plan is caught too, and before the
  // chain adds its own flags.
  if (auto stuck = made_no_progress(request, candidate)) return *stuck;
  auto flags = add_chain_flags(candidate, *seat, seats, *scope);
  if (!flags) return std::move(flags.error());
  const std::string text = command_text(candidate);
  trace_skip_flags(services, request.project_id, candidate);
  auto agent_runtime = runtime_of_agent(seat->agent);
  if (!agent_runtime)
    return stop::SeatFailed{std::string(seat->name), seat->agent, text,
                            "GSD has no runtime for this CLI"};
  auto formatted = program_form(router, text, *agent_runtime);
  if (!formatted) return std::move(formatted.error());
  // Repeated after this function's last other router call, so a setting switched on while the step
  // was being composed still stops it; otherwise the kit and the chain could both start the next
  // step.
  if (auto stopped = auto_advance_check(router, project, runtime)) return *stopped;
  DecidedStep step;
  step.command_line = text;
  step.agent_command = std::move(*formatted);
  step.seat = std::string(seat->name);
  step.agent_id = seat->agent;
  step.runtime = *agent_runtime;
  step.epoch = request.epoch;
  step.verb = candidate.verb;
  step.phase = candidate.phase;
  step.flags = candidate.flags;
  step.phase_name = phase_name_of(manager, candidate);
  // The state before completion travels with the step. When the step has ended,
  // without_recommended_action hands it to milestone_gate along with the new answer.
  if (candidate.verb == "complete-milestone") step.milestone_state = milestone;
  step.auto_run = flags->auto_run;
  step.review_lanes = std::move(flags->review_lanes);
  // Seats whose kit is not at the pinned version do not stop this step; they are carried along for
  // whoever receives it.
  step.blocked_by_version = blocks;
  return step;
}

namespace {

using ConfigSnapshot = std::map<std::string, std::string>;

// The reads one check takes once and every rule of its decision consults.
struct StepContext {
  // All members are references to objects owned by run_chain_step or its caller, so a context must
  // not be stored beyond the check.
  const ChainStepServices& services;
  const ChainStepRequest& request;
  GsdRouter& router;
  const std::string& runtime;
  const StageSeats& seats;
  const std::vector<VersionBlock>& blocks;

  StepDecision compose(GsdCommand candidate, const std::optional<ManagerAnswer>& manager,
                       const std::optional<MilestoneState>& milestone) const {
    return compose_next_step(services, router, runtime, request, seats, std::move(candidate),
                             manager, blocks, milestone);
  }
};

// The seat agents, each once, and those of them whose kit is not the pinned one.
struct SeatKits {
  std::vector<std::string> agents;
  std::vector<VersionBlock> blocks;
};

// Null means the agent has no install record. The pointer leads into the given list and must not
// outlive it.
const KitInstallRecord* install_of(const std::vector<KitInstallRecord>& installs,
                                   std::string_view agent) {
  auto it = std::ranges::find(installs, agent, &KitInstallRecord::agent_id);
  return it == installs.end() ? nullptr : &*it;
}

// Written at the start of each check that gets past the engine test, even when no step had
// started. The key flush_ok carries the request's quiet flag.
void trace_turn_ended(const ChainStepServices& services, const ChainStepRequest& request) {
  bj::object d;
  d["project_id"] = request.project_id;
  d["stage_id"] = opt_json(request.origin_stage_id);
  d["run_serial"] = request.step_generation;
  d["outcome"] = request.outcome_text;
  d["background_tasks"] = request.background_tasks;
  d["flush_ok"] = request.quiet;
  trace(services, "gsd_stage_turn_ended", std::move(d));
}

// Workspace effects that wait for an idle moment run now, while nothing
// else of the project holds it.
void run_idle_effects(const ChainStepServices& services,
                      const std::shared_ptr<GsdAdmission>& admission,
                      const ChainStepRequest& request) {
  // Needs a quiet request, an effects callback and an admission table, and is skipped once the
  // check is cancelled.
  if (!request.quiet || !services.run_effects || !admission || request.cancel->cancelled()) return;
  bool entered = false;
  {
    // The lock covers the test and the mark together, so no other holder of the mutex can slip in
    // between them. It is released before the effects run, and the entry in flushes_running shows
    // meanwhile that the project is busy.
    std::lock_guard lock(admission->mutex);
    AdmissionTable& t = admission->table;
    // The project's own check must be admitted, while a kit change, running effects or a send
    // lease each forbid the flush, as they could touch the same workspace.
    if (!t.kit_being_changed && t.checks_in_flight.contains(request.project_id) &&
        !t.effects_running.contains(request.project_id) && !has_send_lease(t, request.project_id)) {
      t.flushes_running.insert(request.project_id);
      entered = true;
    }
  }
  if (!entered) return;
  services.run_effects(request.project_id, request.project_folder, 3, request.cancel);
  std::lock_guard lock(admission->mutex);
  // Erases through an iterator, which removes one entry; erasing by key would also drop equal
  // entries if the container holds duplicates.
  auto& f = admission->table.flushes_running;
  if (auto it = f.find(request.project_id); it != f.end()) f.erase(it);
}

// An agent sitting on several seats is judged once, under the first of them in kStageSeats order.
// An agent on two seats without an install record gives a single block that names the earlier
// seat.
SeatKits seat_kits(const StageSeats& seats, const std::vector<KitInstallRecord>& installs) {
  SeatKits kits;
  for (StageSeat s : kStageSeats) {
    const auto& agent = seats.seat(s);
    if (!agent || std::ranges::find(kits.agents, *agent) != kits.agents.end()) continue;
    kits.agents.push_back(*agent);
    const KitInstallRecord* r = install_of(installs, *agent);
    if (r && r->state == 0) continue;
    kits.blocks.push_back(VersionBlock{std::string(seat_name(s)), *agent,
                                       r ? r->version : std::nullopt,
                                       std::string(kPinnedGsdVersion), r && r->state == 4});
  }
  return kits;
}

// The runtime the kit's scripts run under: claude's first, then the seat
// agents', the first whose kit is installed at the pinned version.
std::optional<KitRuntime> router_runtime_for(const std::vector<KitInstallRecord>& installs,
                                             const std::vector<std::string>& seat_agents) {
  // The claude agent is tried even when it sits on no seat. Meeting it again among the seat agents
  // merely repeats a lookup that already gave nothing.
  std::vector<std::string> tries{"claude"};
  tries.insert(tries.end(), seat_agents.begin(), seat_agents.end());
  for (const auto& agent : tries) {
    const KitInstallRecord* r = install_of(installs, agent);
    if (!r || r->state != 0) continue;
    if (auto runtime = kit_runtime_for_agent(installs, agent)) return runtime;
  }
  return std::nullopt;
}

// Only a decided step can be held back. The gate's answer then replaces the step and takes over
// its verb and phase, so the stop still says what was waiting.
StepDecision held_at_usage_limit(const StepContext& c, StepDecision decision) {
  auto* step = std::get_if<DecidedStep>(&decision);
  if (!step || !c.services.usage_gate) return decision;
  if (auto limit = c.services.usage_gate(c.request.project_id, *step, c.request.start_mark)) {
    limit->verb = step->verb;
    limit->phase = step->phase;
    return StopReason(std::move(*limit));
  }
  return decision;
}

// A step that did not move is named as its seat's program would be given it.
void name_stuck_step_for_its_program(const StepContext& c, StepDecision& decision) {
  // Every lookup that fails simply returns and leaves the plain command text in place, because the
  // stop is valid without the program's spelling.
  auto* reason = std::get_if<StopReason>(&decision);
  auto* dnm = reason ? std::get_if<stop::DidNotMove>(reason) : nullptr;
  if (!dnm) return;
  auto parsed = parse_gsd_command_line("/gsd-" + dnm->command);
  if (!parsed) return;
  auto seat = seat_for_command(*parsed, c.seats);
  // Points at the seat's optional agent, so two things need testing: a null pointer when the
  // command has no seat, and an empty optional when the seat has no agent.
  const auto* agent = seat ? &c.seats.seat(*seat) : nullptr;
  auto rt = agent && *agent ? runtime_of_agent(**agent) : std::nullopt;
  if (!rt) return;
  auto formatted = c.router.format_slash(dnm->command, *rt);
  if (formatted && !formatted->empty() && is_single_gsd_command_line(*formatted))
    dnm->command = *formatted;
}

// The kit may rewrite .planning's settings while it is asked; the decision
// made on settings that changed under it does not stand.
StepDecision checked_against_config_change(const StepContext& c, const ConfigSnapshot& before,
                                           StepDecision decision) {
  // Taken after the last router call of the decision, so rewrites caused by any of its questions
  // show up against the first snapshot.
  auto after = planning_config_snapshot(c.request.project_folder);
  if (!after) return StopReason(router_failed(after.error()));
  auto changed = config_difference(before, *after);
  if (!changed) return decision;
  std::string detail = *changed;
  // A router failure may be a consequence of the rewrite, so its text is appended to the message.
  // Steps and other stop reasons are discarded, since they rested on the old settings.
  if (auto* reason = std::get_if<StopReason>(&decision))
    if (auto* rf = std::get_if<stop::RouterFailed>(reason)) detail += " " + rf->detail;
  return StopReason(router_failed(std::move(detail)));
}

// The order is deliberate: naming the stuck step asks the router once more, so the settings
// comparison has to come after it.
StepDecision settled_decision(const StepContext& c, const ConfigSnapshot& before,
                              StepDecision decision) {
  decision = held_at_usage_limit(c, std::move(decision));
  name_stuck_step_for_its_program(c, decision);
  return checked_against_config_change(c, before, std::move(decision));
}

// Before the roadmap: a new project or milestone waiting on the user's
// answer, the first milestone of a described project, or the start offer.
StepDecision decide_before_roadmap(const StepContext& c, int stage) {
  // These two verbs should have produced the roadmap. If their turn ended and it is still missing,
  // sending them again would talk over an open question, so the chain waits for the user.
  const auto& started = c.request.started;
  if (started && started->turn_ended &&
      (started->command.verb == "new-project" || started->command.verb == "new-milestone"))
    return stop::DidNotMove{command_text(started->command),
                            "GSD is waiting for your answer in the chat"};
  // Without a manager answer, compose_next_step runs its early auto-advance check itself.
  if (stage == 1) return c.compose(GsdCommand{"new-milestone", "", {}}, std::nullopt, std::nullopt);
  return stop::StartOffer{};
}

// The planning stage the kit's refusal shows when it found no roadmap or no
// state file; none for any other failure.
std::optional<int> stage_of_missing_roadmap(const std::string& error, const fs::path& project) {
  // The error may carry the 13-character lead "GSD stopped: " before its JSON body; without
  // removing it the parse would fail and the refusal would look like any other error.
  std::string_view body = error;
  if (body.starts_with("GSD stopped: ")) body.remove_prefix(13);
  auto v = json::parse(trim(body));
  if (!v || !v->is_object()) return std::nullopt;
  const bj::value* m = v->get_object().if_contains("message");
  // Matches the start of the message, so text following the file name does not matter. The result
  // is 1 or 0, never 2, and the caller can pass it straight to decide_before_roadmap.
  if (m && m->is_string() &&
      (m->get_string().starts_with("No ROADMAP.md found") ||
       m->get_string().starts_with("No STATE.md found")))
    return planning_file_exists(project, "PROJECT.md") ? 1 : 0;
  return std::nullopt;
}

// The kit's answer and the project's reads the rules of the next step consult.
struct ProjectState {
  const ManagerAnswer& manager;
  // Empty unless the started step's turn ended and it was an execution, a research plan, a UI
  // specification or a code review; rules that depend on files must test it first.
  const std::optional<PhaseStageFacts>& scope;
  const std::optional<StepStarted>& started;
  // Null when nothing was started, when the command has no phase, or when the kit's answer does
  // not list that phase number.
  const ManagerPhase* started_phase;
  // True implies that started holds a value, which lets the rules dereference started after
  // testing this alone.
  bool ended;
  // Whether extra reviewers are configured; it changes what counts as an unreviewed phase.
  bool lanes;
  bool between;
  // True implies that the request carries an obligation, as obligation_still_open answers false
  // without one.
  bool obligation_open;
};

// The phase files of a started step whose turn ended and that owed a file or
// a review.
RouterResult<std::optional<PhaseStageFacts>> started_step_scope(const StepContext& c) {
  // Steps that owe no file get an empty result without asking the router, and so do steps whose
  // turn has not ended.
  const auto& started = c.request.started;
  if (!started || !started->turn_ended) return std::optional<PhaseStageFacts>();
  const std::string& verb = started->command.verb;
  if (verb != "execute-phase" && verb != "ui-phase" && verb != "code-review" &&
      !is_research_plan(started->command))
    return std::optional<PhaseStageFacts>();
  auto facts = phase_stage_facts(c.router, c.request.project_folder, started->command.phase,
                                 c.runtime, true);
  if (!facts) return std::unexpected(facts.error());
  return std::optional<PhaseStageFacts>(std::move(*facts));
}

// Whether the file the record says a stage owes is still missing; an empty
// seat closes the obligation.
RouterResult<bool> obligation_still_open(const StepContext& c,
                                         const std::optional<PhaseStageFacts>& scope,
                                         StepOutcome& outcome) {
  const auto& ob = c.request.obligation;
  if (!ob) return false;
  const StageSeat ob_seat = ob->kind == 0   ? StageSeat::Research
                            : ob->kind == 1 ? StageSeat::UiSpec
                                            : StageSeat::CodeReview;
  // Nobody can write the file any more, so the obligation is marked closed and the chain goes on
  // instead of waiting forever.
  if (!c.seats.seat(ob_seat)) {
    outcome.obligation_closed = true;
    trace_seat_skip(c.services, c.request.project_id, ob->phase, "obligation_closed",
                    seat_name(ob_seat), {});
    return false;
  }
  const auto& started = c.request.started;
  const bool ended = started && started->turn_ended;
  std::optional<PhaseStageFacts> facts;
  // The started step's facts are reused when they concern the same phase, saving a second read; an
  // obligation for another phase needs its own.
  if (scope && started && started->command.phase == ob->phase) {
    facts = scope;
  } else {
    auto fresh = phase_stage_facts(c.router, c.request.project_folder, ob->phase, c.runtime, true);
    if (!fresh) return std::unexpected(fresh.error());
    facts = std::move(*fresh);
  }
  bool review_present = facts->review_present;
  if (ob->kind == 2 && !ob->review_lanes.empty()) {
    // With extra reviewers an existing review file proves nothing, as it may come from an earlier
    // run. The same command, chain flags aside, must have just ended, and the file must be no
    // older than the stamp. The stamp is scaled by 1,000,000 to match the file time: 5 ms becomes
    // 5,000,000.
    review_present = ended &&
                     command_text(without_chain_flags(started->command)) ==
                         command_text(without_chain_flags(ob->command)) &&
                     facts->review_file_time && ob->stamped_at_ms &&
                     *facts->review_file_time >= *ob->stamped_at_ms * 1000000;
  }
  // A missing file counts only while its hook is still on, so switching the hook off closes the
  // obligation. The UI specification must in addition still block the plan.
  const bool open =
      (ob->kind == 0 && facts->research_hook && !facts->research_present) ||
      (ob->kind == 1 && facts->ui_hook && facts->ui_gate_blocks && !facts->ui_spec_present) ||
      (ob->kind == 2 && facts->code_review_hook && !review_present);
  outcome.obligation_closed = !open;
  return open;
}

// Only writes a log line. In this same case review_after_execution finds nothing to cover and lets
// the next rule decide, which would otherwise go unexplained.
void log_review_without_files(const ProjectState& p) {
  if (p.ended && p.started->command.verb == "execute-phase" &&
      phase_on_disk_done(p.manager.phases, p.started->command.phase) && p.lanes && p.scope &&
      p.scope->code_review_hook && p.scope->review_scope.empty())
    QB_INFO("gsd", fmt::format("gsd chain: phase {}: extra reviewers skipped: {}",
                               p.started->command.phase,
                               "the phase's SUMMARY files name no file that still exists"));
}

// The seats passed over while deciding: a stage seat whose output check was
// passed, or the code review's step or action.
constexpr int kSkippedReviewStep = 7;
// Both markers share one list with plain StageSeat numbers, and trace_skipped_seats takes
// everything below 7 for a seat. Seat numbers must stay below that.
constexpr int kSkippedReviewAction = 8;

// The next step as the rules pick it: a command, or why there is none.
struct NextChoice {
  // A rule that settles the matter fills either this or stop. When both stay empty,
  // decide_from_kit_answer reports that nothing is next.
  std::optional<GsdCommand> candidate;
  std::optional<StopReason> stop;
  // May be filled by a rule that then declines, so entries can be present whichever rule decides
  // in the end.
  std::vector<int> skips;
};

bool partial_phase_executes_on(const ProjectState& p, NextChoice& choice) {
  // Goes first, so half-finished plans are executed before any other rule looks at the phase. The
  // turn need not have ended. If the ended step was that same execution, made_no_progress stops it
  // later.
  if (!p.started_phase || is_milestone_verb(p.started->command.verb) ||
      p.started_phase->disk_status != "partial")
    return false;
  choice.candidate = GsdCommand{"execute-phase", p.started->command.phase, {}};
  return true;
}

bool empty_plan_goes_back_to_discussion(const ProjectState& p, NextChoice& choice) {
  // Applies to a plan sent without flags that left neither context nor plans; an absent plan count
  // is taken as zero. If the Discuss seat is empty, compose_next_step turns the discussion back
  // into a plan, where made_no_progress can stop the loop.
  if (!p.ended || p.started->command.verb != "plan-phase" || !p.started_phase ||
      !p.started->command.flags.empty() || p.started_phase->has_context ||
      p.started_phase->plan_count.value_or(0) != 0 || p.started_phase->disk_status == "partial")
    return false;
  choice.candidate = GsdCommand{"discuss-phase", p.started->command.phase, {}};
  return true;
}

// The started step did not write the file it owed: the chain stops there,
// unless that stage's seat is empty.
bool owed_file_not_written(const ProjectState& p, const StageSeats& seats, NextChoice& choice) {
  // Commands without a stage shape owe no file and fall through to the next rule.
  if (!p.ended || !p.scope) return false;
  auto shape = stage_shape(p.started->command);
  if (!shape) return false;
  std::string_view file;
  bool present = false;
  StageSeat seat = StageSeat::Research;
  switch (shape->shape) {
    case StageShape::Kind::ResearchPlan:
      file = "RESEARCH.md", present = p.scope->research_present, seat = StageSeat::Research;
      break;
    case StageShape::Kind::UiPhase:
      file = "UI-SPEC.md", present = p.scope->ui_spec_present, seat = StageSeat::UiSpec;
      break;
    case StageShape::Kind::CodeReview:
      file = "REVIEW.md", present = p.scope->review_present, seat = StageSeat::CodeReview;
      break;
  }
  if (present) return false;
  // With the seat now empty nobody could write the file, so the gap is noted for the trace and the
  // next rule gets its turn.
  if (!seats.seat(seat)) {
    choice.skips.push_back(static_cast<int>(seat));
    return false;
  }
  choice.stop =
      stop::DidNotMove{command_text(p.started->command), fmt::format("the step wrote no {}", file)};
  return true;
}

bool owing_step_runs_again(const ProjectState& p, const ChainStepRequest& request,
                           NextChoice& choice) {
  // Runs after owed_file_not_written, so a step that has just failed to write its file stops there
  // and is not simply sent again.
  if (!p.obligation_open) return false;
  choice.candidate = request.obligation->command;
  return true;
}

bool review_after_execution(const ProjectState& p, const StageSeats& seats, NextChoice& choice) {
  if (!p.ended || p.started->command.verb != "execute-phase" || !p.scope ||
      !phase_on_disk_done(p.manager.phases, p.started->command.phase) || !p.scope->code_review_hook)
    return false;
  // With extra reviewers, any file in scope calls for a review even if a review file exists.
  // Without them, a missing review file decides. Two changed files and an existing review thus
  // lead to a review in the first case and none in the second.
  const bool uncovered = p.lanes ? !p.scope->review_scope.empty() : !p.scope->review_present;
  if (!uncovered) return false;
  if (!seats.seat(StageSeat::CodeReview)) {
    choice.skips.push_back(kSkippedReviewStep);
    return false;
  }
  choice.candidate = GsdCommand{"code-review", p.started->command.phase, {}};
  return true;
}

// An execution the kit recommends for a phase whose plans are all summed up
// stops when another phase is in progress, unless a phase that depends on it
// still waits on its missing verification.
std::optional<StopReason> phase_already_built(const ManagerAnswer& manager,
                                              const GsdCommand& command) {
  if (command.verb != "execute-phase") return std::nullopt;
  const std::string& p = command.phase;
  const ManagerPhase* phase = phase_numbered(manager, p);
  // Executing a stale phase again is legitimate, so only plans that are all summed up without a
  // stale verification can count as already built.
  if (!phase || !plans_all_summarized(*phase) || phase->verification_status == "stale")
    return std::nullopt;
  if (phase->verification_status == "missing" &&
      std::ranges::any_of(manager.phases, [&](const ManagerPhase& q) {
        // Comparing with true lets an unknown answer count as not satisfied. If phase 4 is in
        // progress and waits on phase 3, whose verification is missing, running phase 3 again may
        // unblock it, so no stop is raised.
        return other_phase_in_progress(p, q) && q.deps_satisfied != true &&
               depends_on(manager, q, p);
      }))
    return std::nullopt;
  auto q = std::ranges::find_if(
      manager.phases, [&](const ManagerPhase& x) { return other_phase_in_progress(p, x); });
  // With no other phase in progress the kit's recommendation stands.
  if (q == manager.phases.end()) return std::nullopt;
  return stop::PhaseAlreadyBuilt{p, q->number};
}

// The first of the kit's recommended actions that needs no attention, or its
// first when all do; a review the empty seat cannot run is passed over.
bool kits_recommended_action(const ProjectState& p, const StageSeats& seats, NextChoice& choice) {
  std::vector<const ManagerAction*> remaining;
  // The walk leaves out reviews when the CodeReview seat is empty. Whether it left any out is
  // asked after the loop has drained it.
  ReviewSkippingActions walk(p.manager.actions, !seats.seat(StageSeat::CodeReview));
  while (const ManagerAction* a = walk.next()) remaining.push_back(a);
  if (walk.skipped()) choice.skips.push_back(kSkippedReviewAction);
  if (remaining.empty()) return false;
  // Stays the choice when every action needs attention, so the chain follows the kit's own order
  // instead of ending without a step.
  const ManagerAction* chosen = remaining.front();
  for (const ManagerAction* a : remaining)
    if (!action_needs_attention(*a, p.manager)) {
      chosen = a;
      break;
    }
  // An action without a command is parsed as empty text, and a parse failure becomes a stop. The
  // rule still returns true then, so no later rule quietly replaces the kit's recommendation.
  auto parsed = parse_gsd_command_line(chosen->command.value_or(""));
  if (!parsed) {
    choice.stop = parse_failure_stop(parsed.error());
  } else if (auto built = phase_already_built(p.manager, *parsed)) {
    choice.stop = std::move(*built);
  } else {
    choice.candidate = *parsed;
  }
  return true;
}

// With no recommended action: the next milestone after a completed one, work
// on a partial phase, completing the milestone, or nothing.
void without_recommended_action(const ProjectState& p, NextChoice& choice) {
  const ManagerAnswer& manager = p.manager;
  // Compares the milestone state stored with the step against the new answer. If the gate does not
  // pass, the completion had no effect and the chain stops instead of opening another milestone.
  if (p.ended && p.started->command.verb == "complete-milestone") {
    if (milestone_gate(p.started->milestone, manager))
      choice.candidate = GsdCommand{"new-milestone", "", {}};
    else
      choice.stop = stop::DidNotMove{command_text(p.started->command), std::nullopt};
  } else if (!p.started && p.between && milestone_gate(std::nullopt, manager)) {
    // Covers a chain with no started step: STATE.md must say the project is between milestones and
    // the gate must agree without an earlier state to compare.
    choice.candidate = GsdCommand{"new-milestone", "", {}};
  } else if (auto partial = std::ranges::find_if(manager.phases,
                                                 [](const ManagerPhase& ph) {
                                                   return ph.disk_status == "partial" &&
                                                          !ph.number.empty() &&
                                                          is_regular_phase(ph.number);
                                                 });
             partial != manager.phases.end()) {
    choice.candidate = GsdCommand{"execute-phase", partial->number, {}};
  } else if (manager.all_complete) {
    // The completion command takes the version as its argument, so a finished milestone without
    // one can't be completed.
    if (!manager.milestone_version) {
      choice.stop = router_failed("GSD reported the milestone done but named no version");
    } else {
      // Goes through the parser instead of building the command directly, so a version the command
      // line can't carry becomes a stop. Version v1.2 is parsed from "/gsd-complete-milestone
      // v1.2".
      auto parsed = parse_gsd_command_line("/gsd-complete-milestone " + *manager.milestone_version);
      if (parsed)
        choice.candidate = *parsed;
      else
        choice.stop = parse_failure_stop(parsed.error());
    }
  } else {
    choice.stop = stop::NothingNext{};
  }
}

NextChoice choose_next(const StepContext& c, const ProjectState& p) {
  NextChoice choice;
  // Short-circuiting makes the order the priority: the first rule to return true settles the step
  // and the rest are not run. Moving a rule changes which step wins when several apply.
  const bool decided =
      partial_phase_executes_on(p, choice) || empty_plan_goes_back_to_discussion(p, choice) ||
      owed_file_not_written(p, c.seats, choice) || owing_step_runs_again(p, c.request, choice) ||
      review_after_execution(p, c.seats, choice) || kits_recommended_action(p, c.seats, choice);
  if (!decided) without_recommended_action(p, choice);
  return choice;
}

void trace_skipped_seats(const StepContext& c, const ProjectState& p, const NextChoice& choice) {
  // A skip is filed under the started step's phase, since the passed-over output belongs to it;
  // without a started step the chosen command's phase is used, or empty text.
  const std::string trace_phase = p.started          ? p.started->command.phase
                                  : choice.candidate ? choice.candidate->phase
                                                     : std::string();
  for (int s : choice.skips) {
    if (s < kSkippedReviewStep)
      trace_seat_skip(c.services, c.request.project_id, trace_phase, "output_check_passed",
                      seat_name(static_cast<StageSeat>(s)), {});
    else
      trace_seat_skip(c.services, c.request.project_id, trace_phase,
                      s == kSkippedReviewStep ? "review_step" : "review_action_passed",
                      seat_name(StageSeat::CodeReview), {});
  }
}

// The kit's verifications that need attention and come before the chosen
// action in its list: the chain passes them over, and says so.
void trace_checks_passed_over(const StepContext& c, const ManagerAnswer& manager,
                              const GsdCommand& candidate) {
  // Both sides are compared as parsed and rewritten text, so a different prefix does not hide a
  // match. A candidate that matches no listed action leaves no record.
  const std::string cand_text = command_text(candidate);
  for (std::size_t i = 0; i < manager.actions.size(); ++i) {
    auto parsed = parse_gsd_command_line(manager.actions[i].command.value_or(""));
    if (!parsed || command_text(*parsed) != cand_text) continue;
    // If the chosen action needs attention too, it was taken as the fallback and no check was
    // passed over in its favour.
    if (action_needs_attention(manager.actions[i], manager)) break;
    // For the list verify 2, execute 3 with the verification needing attention and the execution
    // chosen, one record is written that names phase 2 and the execution as next.
    for (std::size_t j = 0; j < i; ++j) {
      const ManagerAction& a = manager.actions[j];
      if (a.action != "verify" || !action_needs_attention(a, manager)) continue;
      auto p = std::ranges::find_if(manager.phases, [&](const ManagerPhase& x) {
        return phase_ids_equal(x.number, a.phase);
      });
      bj::object d;
      d["project_id"] = c.request.project_id;
      d["phase"] = a.phase;
      d["verification_status"] = p != manager.phases.end() ? p->verification_status : std::string();
      d["next_verb"] = candidate.verb;
      d["next_phase"] = candidate.phase;
      trace(c.services, "gsd_earlier_check_passed_over", std::move(d));
    }
    break;
  }
}

StepDecision decide_from_kit_answer(const StepContext& c, const ManagerAnswer& manager,
                                    StepOutcome& outcome) {
  const bool between = between_milestones(c.request.project_folder);
  // Stored before any rule can fail, so the caller gets the kit's answer even when the decision is
  // a stop.
  outcome.manager = manager;
  outcome.between_milestones = between;
  const std::optional<MilestoneState> milestone =
      MilestoneState{manager.milestone_version, manager.all_complete};
  auto scope = started_step_scope(c);
  if (!scope) return router_failed(scope.error());
  auto obligation_open = obligation_still_open(c, *scope, outcome);
  if (!obligation_open) return router_failed(obligation_open.error());
  const auto& started = c.request.started;
  // Holds references to the answer, the scope and the started step, all of which live until this
  // function returns.
  const ProjectState p{
      .manager = manager,
      .scope = *scope,
      .started = started,
      .started_phase = started && !started->command.phase.empty()
                           ? phase_numbered(manager, started->command.phase)
                           : nullptr,
      .ended = started && started->turn_ended,
      .lanes = !c.seats.code_review_lanes.empty(),
      .between = between,
      .obligation_open = *obligation_open,
  };
  log_review_without_files(p);
  NextChoice choice = choose_next(c, p);
  trace_skipped_seats(c, p, choice);
  // The skips were traced before this return, so a check that ends in a stop still records what it
  // passed over.
  if (!choice.candidate) return choice.stop.value_or(StopReason(stop::NothingNext{}));
  trace_checks_passed_over(c, manager, *choice.candidate);
  return c.compose(*choice.candidate, manager, milestone);
}

}  // namespace

// Runs one complete check and always returns an outcome. Up to the settings snapshot a failure
// returns through stopped; from there on it goes through finish, which adds the usage limit and
// the settings comparison.
StepOutcome run_chain_step(const ChainStepServices& services,
                           const std::shared_ptr<GsdAdmission>& admission,
                           const ChainStepRequest& request) {
  StepOutcome outcome{.decision = StopReason(stop::NothingNext{})};
  const auto stopped = [&](StopReason reason) {
    outcome.decision = std::move(reason);
    return outcome;
  };
  const fs::path& project = request.project_folder;
  // A missing engine check refuses just like an active engine. This comes before the trace and the
  // idle effects, so a refused check leaves neither behind.
  if (!services.engine_on_check || services.engine_on_check())
    return stopped(router_failed("the GSD chain runs in shell mode only"));
  trace_turn_ended(services, request);
  // Done before the seats, kits and planning files are read, so the decision sees the workspace as
  // the effects left it.
  run_idle_effects(services, admission, request);
  auto seats = services.seats_reader(request.project_id);
  if (!seats) return stopped(stop::SeatsInvalid{seats.error()});
  const std::vector<KitInstallRecord> installs = services.list_installed_kits
                                                     ? services.list_installed_kits()
                                                     : std::vector<KitInstallRecord>{};
  const SeatKits kits = seat_kits(*seats, installs);
  const std::optional<KitRuntime> router_runtime = router_runtime_for(installs, kits.agents);
  if (!router_runtime) {
    // Kits at a wrong version are listed seat by seat; the general message remains for a crew with
    // no blocks, such as one with all seats empty.
    if (!kits.blocks.empty()) return stopped(stop::VersionMismatch{kits.blocks});
    return stopped(router_failed("no installed GSD is at the version Quillbark needs"));
  }
  const std::string& runtime = router_runtime->runtime;
  std::unique_ptr<GsdRouter> router =
      services.router_factory(router_runtime->kit_folder, runtime, request.cancel);
  // Must precede the first question to the router, since a rewrite before this point would go
  // unnoticed by the later comparison.
  auto before = planning_config_snapshot(project);
  if (!before) return stopped(router_failed(before.error()));

  const StepContext c{services, request, *router, runtime, *seats, kits.blocks};
  const auto finish = [&](StepDecision decision) -> StepOutcome {
    outcome.decision = settled_decision(c, *before, std::move(decision));
    return outcome;
  };
  // A fixed step bypasses the rules and the manager answer, but compose_next_step still checks its
  // seat, its progress and auto-advance.
  if (request.fixed_step) return finish(c.compose(*request.fixed_step, std::nullopt, std::nullopt));
  // Tested before planning_stage looks at any planning file, so files outside the project do not
  // steer the decision.
  if (!planning_folder_inside(project))
    return finish(router_failed(
        "The .planning folder links outside this project, so Quillbark does not read it."));
  if (const int stage = planning_stage(project); stage < 2)
    return finish(decide_before_roadmap(c, stage));
  // Asked before the manager, because with the kit advancing by itself its answer could be
  // overtaken while the chain acts on it.
  if (auto on = auto_advance_check(*router, project, runtime)) return finish(*on);
  auto answer = router->init_manager(project, runtime);
  if (!answer) {
    // The kit can refuse for a missing roadmap although planning_stage found both files. That
    // refusal leads to the same choices as an unplanned project; other errors stop the chain with
    // the kit's own text.
    if (auto stage = stage_of_missing_roadmap(answer.error(), project))
      return finish(decide_before_roadmap(c, *stage));
    return finish(router_failed(std::move(answer.error())));
  }
  return finish(decide_from_kit_answer(c, *answer, outcome));
}

}  // namespace qb::gsd
