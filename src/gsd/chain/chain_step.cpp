#include "gsd/chain/chain_step.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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

constexpr std::uint64_t kStateFileLimit = 1048576;

void trace(const ChainStepServices& s, std::string_view subtype, bj::object details) {
  if (s.trace)
    s.trace(subtype, std::move(details));
  else
    decision_trace::record_decision_trace(subtype, std::move(details));
}

bj::value opt_json(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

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
  if (::lstat(planning.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::map<std::string, std::string>{};
    return std::unexpected(std::string("cannot inspect .planning: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::map<std::string, std::string>{};
  return planning_config_fingerprint(planning);
}

std::optional<std::string> config_difference(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
  std::set<std::string> names;
  for (const auto& [k, _] : before) names.insert(k);
  for (const auto& [k, _] : after) names.insert(k);
  for (const auto& name : names) {
    auto b = before.find(name);
    auto a = after.find(name);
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
  auto resolved = router.resolved_config(project, runtime);
  if (!resolved) return router_failed(resolved.error());
  auto mode = router.auto_mode(project, runtime);
  if (!mode) return router_failed(mode.error());
  stop::GsdAutoAdvanceOn on;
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

const ManagerPhase* phase_numbered(const ManagerAnswer& m, std::string_view number) {
  auto it = std::ranges::find(m.phases, number, &ManagerPhase::number);
  return it == m.phases.end() ? nullptr : &*it;
}

bool action_needs_attention(const ManagerAction& action, const ManagerAnswer& m) {
  return verify_needs_attention(std::span<const ManagerAction>(&action, 1), m.phases).has_value();
}

StopReason parse_failure_stop(const CommandLineFailure& f) {
  if (f.verb_word) return stop::NoSeat{*f.verb_word};
  return stop::Unsendable{};
}

std::string strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Phase P is depended on by Q, directly or through other phases' dep_phases.
bool depends_on(const ManagerAnswer& m, const ManagerPhase& q, std::string_view p) {
  std::vector<const ManagerPhase*> todo{&q};
  std::set<const ManagerPhase*> seen{&q};
  while (!todo.empty()) {
    const ManagerPhase* at = todo.back();
    todo.pop_back();
    for (const std::string& dep : at->dep_phases) {
      if (phase_ids_equal(dep, p)) return true;
      auto next = std::ranges::find_if(
          m.phases, [&](const ManagerPhase& x) { return phase_ids_equal(x.number, dep); });
      if (next != m.phases.end() && seen.insert(&*next).second) todo.push_back(&*next);
    }
  }
  return false;
}

}  // namespace

ChainStepRequest chain_step_request(const CheckRequest& check,
                                    const std::optional<OutputObligation>& obligation) {
  ChainStepRequest r;
  r.project_id = check.project_id;
  r.project_folder = check.check_input;
  r.outcome_text = "none";
  if (check.outcome) {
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
  if (obligation) {
    StepObligation o;
    o.phase = obligation->phase;
    o.command = GsdCommand{obligation->verb, obligation->phase, {}};
    o.review_lanes = obligation->review_lanes;
    o.stamped_at_ms = obligation->stamped_at_ms;
    o.kind = obligation->verb == "ui-phase" ? 1 : obligation->verb == "code-review" ? 2 : 0;
    if (o.kind == 0) o.command.flags = {"--research-phase", obligation->phase};
    r.obligation = std::move(o);
  }
  r.origin_stage_id = check.origin_stage_id;
  if (check.cancel) r.cancel = check.cancel;
  r.step_generation = check.step_generation;
  r.epoch = check.epoch;
  r.background_tasks = check.background_tasks;
  r.quiet = check.quiet;
  if (check.fixed_step)
    if (auto parsed = parse_gsd_command_line("/gsd-" + *check.fixed_step)) r.fixed_step = *parsed;
  r.start_mark = check.start_mark;
  return r;
}

ChainStepServices make_app_chain_step_services(std::shared_ptr<const ManagedState> app) {
  ChainStepServices s;
  std::weak_ptr<const ManagedState> weak = app;
  s.seats_reader = [weak](const std::string& project_id) -> std::expected<StageSeats, std::string> {
    auto state = weak.lock();
    auto pools = state ? state->get<db::PoolRegistry>() : nullptr;
    // Before the database is registered the check is told so at once.
    if (!pools) return std::unexpected(std::string(kDbNotReadyText));
    std::optional<db::PoolHandle> pool;
    {
      std::shared_lock lock(pools->mutex);
      if (const db::PoolHandle* p = db::app_db_pool(pools->pools)) pool = *p;
    }
    if (!pool) return std::unexpected(std::string(db::kAppDbNotInitializedText));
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
  s.engine_on_check = [weak] {
    auto state = weak.lock();
    auto gate = state ? state->get<agents::EngineGate>() : nullptr;
    auto agents = state ? state->get<agents::AgentState>() : nullptr;
    return !gate || !agents || gate->engine_enabled.load(std::memory_order_acquire);
  };
  return s;
}

std::unique_ptr<GsdRouter> node_router_factory(const fs::path& kit_folder, const std::string&,
                                               std::shared_ptr<rt::CancelToken> cancel) {
  return std::make_unique<NodeRouterRunner>(kit_folder, std::move(cancel));
}

std::optional<StageSeat> seat_for_command(const GsdCommand& command, const StageSeats& seats) {
  if ((command.verb == "new-project" || command.verb == "new-milestone") &&
      !seats.seat(StageSeat::Discuss))
    return StageSeat::Plan;
  const StageKind kind = stage_kind(command);
  if (kind == StageKind::None) return std::nullopt;
  return static_cast<StageSeat>(static_cast<std::uint8_t>(kind));
}

std::optional<std::string> runtime_of_agent(std::string_view agent_id) {
  const RuntimeRow* row = gsd_runtime_for(agent_id);
  if (!row || row->runtime.empty()) return std::nullopt;
  return std::string(row->runtime);
}

int planning_stage(const fs::path& project) {
  if (planning_file_exists(project, "ROADMAP.md") && planning_file_exists(project, "STATE.md"))
    return 2;
  return planning_file_exists(project, "PROJECT.md") ? 1 : 0;
}

bool between_milestones(const fs::path& project) {
  const fs::path file = project / ".planning" / "STATE.md";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kStateFileLimit)
    return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  {
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      if (text[i] == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += text[i];
      }
    }
    lines.push_back(std::move(cur));
  }
  std::size_t body = 0;
  if (!lines.empty() && trim(lines[0]) == "---") {
    std::size_t close = 1;
    while (close < lines.size() && trim(lines[close]) != "---") ++close;
    if (close == lines.size()) return false;
    for (std::size_t i = 1; i < close; ++i)
      if (lines[i].starts_with("status:") &&
          matches_between_milestones_status(strip_decoration(lines[i].substr(7))))
        return true;
    body = close + 1;
  }
  bool in_position = false;
  for (std::size_t i = body; i < lines.size(); ++i) {
    const std::string line = lines[i];
    if (strip_line_end(line).starts_with("## ")) {
      in_position = trim(line) == "## Current Position";
      continue;
    }
    if (!in_position) continue;
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    while (l.starts_with("**")) l.remove_prefix(2);
    for (std::string_view head : {"Status:", "Status**:"})
      if (l.starts_with(head) &&
          matches_between_milestones_status(strip_decoration(l.substr(head.size()))))
        return true;
    for (std::string_view head : {"Phase:", "Phase**:"}) {
      if (!l.starts_with(head)) continue;
      const std::string rest = strip_decoration(l.substr(head.size()));
      if (rest.empty() || std::isdigit(static_cast<unsigned char>(rest.front()))) continue;
      if (matches_between_milestones_phase(rest)) return true;
    }
  }
  return false;
}

StepDecision compose_next_step(const ChainStepServices& services, GsdRouter& router,
                               const std::string& runtime, const ChainStepRequest& request,
                               const StageSeats& seats, GsdCommand candidate,
                               const std::optional<ManagerAnswer>& manager,
                               const std::vector<VersionBlock>& blocks,
                               const std::optional<MilestoneState>& milestone) {
  const fs::path& project = request.project_folder;
  // 1. Discuss without a discuss seat goes straight to the plan.
  if (candidate.verb == "discuss-phase" && !seats.seat(StageSeat::Discuss)) {
    trace_seat_skip(services, request.project_id, candidate.phase, "discuss_remap",
                    seat_name(StageSeat::Discuss), {});
    candidate = GsdCommand{"plan-phase", candidate.phase, {}};
  }
  // 2.
  if (!manager)
    if (auto stopped = auto_advance_check(router, project, runtime)) return *stopped;
  // 3.
  const bool lanes = !seats.code_review_lanes.empty();
  std::optional<PhaseStageFacts> scope;
  if (is_bare_plan(candidate) || (lanes && candidate.verb == "code-review")) {
    auto facts = phase_stage_facts(router, project, candidate.phase, runtime, lanes);
    if (!facts) return router_failed(facts.error());
    scope = std::move(*facts);
  }
  // 4. Research or a UI specification before a bare plan.
  if (is_bare_plan(candidate) && scope) {
    if (scope->research_hook && !scope->research_present && seats.seat(StageSeat::Research)) {
      candidate = GsdCommand{"plan-phase", candidate.phase, {"--research-phase", candidate.phase}};
    } else if (scope->ui_hook && scope->ui_gate_blocks && !scope->ui_spec_present &&
               seats.seat(StageSeat::UiSpec)) {
      candidate = GsdCommand{"ui-phase", candidate.phase, {}};
    }
  }
  // 5-7.
  auto seat = seat_for_command(candidate, seats);
  if (!seat) return stop::NoSeat{candidate.verb};
  const std::string_view name = seat_name(*seat);
  const auto& agent = seats.seat(*seat);
  if (!agent)
    return stop::SeatsInvalid{
        fmt::format("seat '{}': this seat is empty, so Quillbark does not run its step", name)};
  const ShellCapabilities caps = shell_capabilities(*agent);
  const auto kinds = required_seat_kinds(seats.seat(StageSeat::Discuss).has_value());
  if (std::ranges::find(kinds, static_cast<StageKind>(static_cast<std::uint8_t>(*seat))) !=
          kinds.end() &&
      caps.non_interactive)
    return stop::SeatsInvalid{
        fmt::format("seat '{}': this stage needs a CLI that can ask questions", name)};
  // 8. No progress.
  if (request.started && request.started->turn_ended &&
      same_command(request.started->command, candidate))
    return stop::DidNotMove{command_text(candidate), std::nullopt};
  // 9. The chain's own flags.
  bool auto_run = false;
  std::vector<std::string> review_lanes;
  if (*seat == StageSeat::Plan && candidate.verb == "plan-phase") {
    if (!seats.seat(StageSeat::Research)) candidate.flags.push_back("--skip-research");
    if (!seats.seat(StageSeat::UiSpec)) candidate.flags.push_back("--skip-ui");
  }
  if (*seat == StageSeat::UiSpec && caps.non_interactive) {
    candidate.flags.push_back("--auto");
    auto_run = true;
  }
  if (*seat == StageSeat::CodeReview && lanes) {
    if (!scope)
      return router_failed("Quillbark did not read the phase's files for the extra reviewers");
    if (scope->review_scope.empty())
      return stop::ReviewScope{candidate.phase,
                               "the phase's SUMMARY files name no file that still exists"};
    for (const std::string& file : scope->review_scope) {
      const bool ok = std::ranges::all_of(file, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
               c == '/' || c == '@' || c == '_';
      });
      if (!ok)
        return stop::ReviewScope{
            candidate.phase,
            fmt::format("the file {} has a character GSD's file list cannot carry", file)};
    }
    std::string files = "--files=";
    for (std::size_t i = 0; i < scope->review_scope.size(); ++i)
      files += (i ? "," : "") + scope->review_scope[i];
    candidate.flags.push_back(std::move(files));
    for (const std::string& lane : seats.code_review_lanes) {
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFlags{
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
      auto row =
          std::ranges::find(kFlags, lane, &std::pair<std::string_view, std::string_view>::first);
      if (row == kFlags.end()) continue;
      candidate.flags.emplace_back(row->second);
      review_lanes.push_back(lane);
    }
    if (command_text(candidate).size() > 4096)
      return stop::ReviewScope{
          candidate.phase,
          "the phase changed more files than one review command can name (limit 4,096 characters)"};
  }
  const std::string text = command_text(candidate);
  // 10.
  std::vector<std::string> skip_flags;
  for (std::string_view flag : {"--skip-research", "--skip-ui"})
    if (std::ranges::find(candidate.flags, flag) != candidate.flags.end())
      skip_flags.emplace_back(flag);
  if (!skip_flags.empty())
    trace_seat_skip(services, request.project_id, candidate.phase, "skip_flag", std::nullopt,
                    skip_flags);
  // 11.
  auto agent_runtime = runtime_of_agent(*agent);
  if (!agent_runtime)
    return stop::SeatFailed{std::string(name), *agent, text, "GSD has no runtime for this CLI"};
  // 12. The kit's own form for that program.
  auto formatted = router.format_slash(text, *agent_runtime);
  if (!formatted) return router_failed(formatted.error());
  auto prefix = gsd_prefix_length(*formatted);
  if (text.empty() || formatted->empty() || !is_single_gsd_command_line(*formatted) || !prefix ||
      std::string_view(*formatted).substr(*prefix) != text)
    return stop::Unsendable{};
  // 13.
  if (auto stopped = auto_advance_check(router, project, runtime)) return *stopped;
  // 14.
  DecidedStep step;
  step.command_line = text;
  step.agent_command = *formatted;
  step.seat = std::string(name);
  step.agent_id = *agent;
  step.runtime = *agent_runtime;
  step.epoch = request.epoch;
  step.verb = candidate.verb;
  step.phase = candidate.phase;
  step.flags = candidate.flags;
  if (manager && !candidate.phase.empty() && !is_milestone_verb(candidate.verb)) {
    auto action = std::ranges::find(manager->actions, candidate.phase, &ManagerAction::phase);
    if (action != manager->actions.end() && action->phase_name) {
      step.phase_name = action->phase_name;
    } else if (const ManagerPhase* p = phase_numbered(*manager, candidate.phase)) {
      step.phase_name = p->name;
    }
  }
  if (candidate.verb == "complete-milestone") step.milestone_state = milestone;
  step.auto_run = auto_run;
  step.review_lanes = std::move(review_lanes);
  step.blocked_by_version = blocks;
  return step;
}

StepOutcome run_chain_step(const ChainStepServices& services,
                           const std::shared_ptr<GsdAdmission>& admission,
                           const ChainStepRequest& request) {
  StepOutcome outcome{.decision = StopReason(stop::NothingNext{})};
  const auto stopped = [&](StopReason reason) {
    outcome.decision = std::move(reason);
    return outcome;
  };
  const fs::path& project = request.project_folder;
  // 1.
  if (!services.engine_on_check || services.engine_on_check())
    return stopped(router_failed("the GSD chain runs in shell mode only"));
  // 2.
  {
    bj::object d;
    d["project_id"] = request.project_id;
    d["stage_id"] = opt_json(request.origin_stage_id);
    d["run_serial"] = request.step_generation;
    d["outcome"] = request.outcome_text;
    d["background_tasks"] = request.background_tasks;
    d["flush_ok"] = request.quiet;
    trace(services, "gsd_stage_turn_ended", std::move(d));
  }
  // 3. Workspace effects that wait for an idle moment.
  if (request.quiet && services.run_effects && admission && !request.cancel->cancelled()) {
    bool entered = false;
    {
      std::lock_guard lock(admission->mutex);
      AdmissionTable& t = admission->table;
      if (!t.kit_being_changed && t.checks_in_flight.contains(request.project_id) &&
          !t.effects_running.contains(request.project_id) &&
          !has_send_lease(t, request.project_id)) {
        t.flushes_running.insert(request.project_id);
        entered = true;
      }
    }
    if (entered) {
      services.run_effects(request.project_id, project, 3, request.cancel);
      std::lock_guard lock(admission->mutex);
      auto& f = admission->table.flushes_running;
      if (auto it = f.find(request.project_id); it != f.end()) f.erase(it);
    }
  }
  // 4. Seats and version blocks.
  auto seats = services.seats_reader(request.project_id);
  if (!seats) return stopped(stop::SeatsInvalid{seats.error()});
  const std::vector<KitInstallRecord> installs = services.list_installed_kits
                                                     ? services.list_installed_kits()
                                                     : std::vector<KitInstallRecord>{};
  const auto record_of = [&](std::string_view agent) -> const KitInstallRecord* {
    auto it = std::ranges::find(installs, agent, &KitInstallRecord::agent_id);
    return it == installs.end() ? nullptr : &*it;
  };
  std::vector<std::string> seat_agents;
  std::vector<VersionBlock> blocks;
  for (StageSeat s : kStageSeats) {
    const auto& agent = seats->seat(s);
    if (!agent || std::ranges::find(seat_agents, *agent) != seat_agents.end()) continue;
    seat_agents.push_back(*agent);
    const KitInstallRecord* r = record_of(*agent);
    if (r && r->state == 0) continue;
    blocks.push_back(VersionBlock{std::string(seat_name(s)), *agent, r ? r->version : std::nullopt,
                                  std::string(kPinnedGsdVersion), r && r->state == 4});
  }
  // 5. The router's runtime: claude first, then the seat agents.
  std::optional<KitRuntime> router_runtime;
  std::vector<std::string> tries{"claude"};
  tries.insert(tries.end(), seat_agents.begin(), seat_agents.end());
  for (const auto& agent : tries) {
    const KitInstallRecord* r = record_of(agent);
    if (!r || r->state != 0) continue;
    if ((router_runtime = kit_runtime_for_agent(installs, agent))) break;
  }
  if (!router_runtime) {
    if (!blocks.empty()) return stopped(stop::VersionMismatch{blocks});
    return stopped(router_failed("no installed GSD is at the version Quillbark needs"));
  }
  const std::string& runtime = router_runtime->runtime;
  // 6.
  std::unique_ptr<GsdRouter> router =
      services.router_factory(router_runtime->kit_folder, runtime, request.cancel);
  // 7.
  auto before = planning_config_snapshot(project);
  if (!before) return stopped(router_failed(before.error()));

  // The decision, then the usage gate and the config comparison (19-21).
  const auto finish = [&](StepDecision decision) -> StepOutcome {
    outcome.decision = std::move(decision);
    if (auto* step = std::get_if<DecidedStep>(&outcome.decision)) {
      if (services.usage_gate)
        if (auto limit = services.usage_gate(request.project_id, *step, request.start_mark)) {
          limit->verb = step->verb;
          limit->phase = step->phase;
          outcome.decision = StopReason(std::move(*limit));
        }
    }
    if (auto* reason = std::get_if<StopReason>(&outcome.decision)) {
      if (auto* dnm = std::get_if<stop::DidNotMove>(reason)) {
        auto parsed = parse_gsd_command_line("/gsd-" + dnm->command);
        if (parsed) {
          auto seat = seat_for_command(*parsed, *seats);
          const auto* agent = seat ? &seats->seat(*seat) : nullptr;
          auto rt = agent && *agent ? runtime_of_agent(**agent) : std::nullopt;
          if (rt) {
            auto formatted = router->format_slash(dnm->command, *rt);
            if (formatted && !formatted->empty() && is_single_gsd_command_line(*formatted))
              dnm->command = *formatted;
          }
        }
      }
    }
    auto after = planning_config_snapshot(project);
    if (!after) {
      outcome.decision = StopReason(router_failed(after.error()));
    } else if (auto changed = config_difference(*before, *after)) {
      std::string detail = *changed;
      if (auto* reason = std::get_if<StopReason>(&outcome.decision))
        if (auto* rf = std::get_if<stop::RouterFailed>(reason)) detail += " " + rf->detail;
      outcome.decision = StopReason(router_failed(std::move(detail)));
    }
    return outcome;
  };

  if (request.fixed_step)
    return finish(compose_next_step(services, *router, runtime, request, *seats,
                                    *request.fixed_step, std::nullopt, blocks, std::nullopt));
  // 8.
  if (!planning_folder_inside(project))
    return finish(router_failed(
        "The .planning folder links outside this project, so Quillbark does not read it."));
  // 9-10.
  const auto early = [&](int stage) -> StepOutcome {
    const auto& started = request.started;
    if (started && started->turn_ended &&
        (started->command.verb == "new-project" || started->command.verb == "new-milestone"))
      return finish(stop::DidNotMove{command_text(started->command),
                                     "GSD is waiting for your answer in the chat"});
    if (stage == 1)
      return finish(compose_next_step(services, *router, runtime, request, *seats,
                                      GsdCommand{"new-milestone", "", {}}, std::nullopt, blocks,
                                      std::nullopt));
    return finish(stop::StartOffer{});
  };
  const int stage = planning_stage(project);
  if (stage < 2) return early(stage);
  // 11.
  if (auto on = auto_advance_check(*router, project, runtime)) return finish(*on);
  // 12.
  auto answer = router->init_manager(project, runtime);
  if (!answer) {
    std::string text = answer.error();
    std::string_view body = text;
    if (body.starts_with("GSD stopped: ")) body.remove_prefix(13);
    auto v = json::parse(trim(body));
    if (v && v->is_object()) {
      const bj::value* m = v->get_object().if_contains("message");
      if (m && m->is_string() &&
          (m->get_string().starts_with("No ROADMAP.md found") ||
           m->get_string().starts_with("No STATE.md found")))
        return early(planning_file_exists(project, "PROJECT.md") ? 1 : 0);
    }
    return finish(router_failed(std::move(text)));
  }
  const ManagerAnswer& manager = *answer;
  // 13.
  const bool between = between_milestones(project);
  outcome.manager = manager;
  outcome.between_milestones = between;
  const std::optional<MilestoneState> milestone =
      MilestoneState{manager.milestone_version, manager.all_complete};
  // 14. The scope of the started step.
  const auto& started = request.started;
  const bool ended = started && started->turn_ended;
  std::optional<PhaseStageFacts> scope;
  if (ended && (started->command.verb == "execute-phase" || started->command.verb == "ui-phase" ||
                started->command.verb == "code-review" || is_research_plan(started->command))) {
    auto facts = phase_stage_facts(*router, project, started->command.phase, runtime, true);
    if (!facts) return finish(router_failed(facts.error()));
    scope = std::move(*facts);
  }
  // 15. The output obligation.
  bool obligation_open = false;
  if (const auto& ob = request.obligation) {
    const StageSeat ob_seat = ob->kind == 0   ? StageSeat::Research
                              : ob->kind == 1 ? StageSeat::UiSpec
                                              : StageSeat::CodeReview;
    if (!seats->seat(ob_seat)) {
      outcome.obligation_closed = true;
      trace_seat_skip(services, request.project_id, ob->phase, "obligation_closed",
                      seat_name(ob_seat), {});
    } else {
      std::optional<PhaseStageFacts> facts;
      if (scope && started && started->command.phase == ob->phase) {
        facts = scope;
      } else {
        auto fresh = phase_stage_facts(*router, project, ob->phase, runtime, true);
        if (!fresh) return finish(router_failed(fresh.error()));
        facts = std::move(*fresh);
      }
      bool review_present = facts->review_present;
      if (ob->kind == 2 && !ob->review_lanes.empty()) {
        review_present = ended &&
                         command_text(without_chain_flags(started->command)) ==
                             command_text(without_chain_flags(ob->command)) &&
                         facts->review_file_time && ob->stamped_at_ms &&
                         *facts->review_file_time >= *ob->stamped_at_ms * 1000000;
      }
      obligation_open =
          (ob->kind == 0 && facts->research_hook && !facts->research_present) ||
          (ob->kind == 1 && facts->ui_hook && facts->ui_gate_blocks && !facts->ui_spec_present) ||
          (ob->kind == 2 && facts->code_review_hook && !review_present);
      outcome.obligation_closed = !obligation_open;
    }
  }
  const bool lanes = !seats->code_review_lanes.empty();
  // 16.
  if (ended && started->command.verb == "execute-phase" &&
      phase_on_disk_done(manager.phases, started->command.phase) && lanes && scope &&
      scope->code_review_hook && scope->review_scope.empty())
    QB_INFO("gsd",
            fmt::format("gsd chain: phase {}: extra reviewers skipped: {}", started->command.phase,
                        "the phase's SUMMARY files name no file that still exists"));
  // 17. The decision.
  std::vector<int> skips;
  std::optional<GsdCommand> candidate;
  std::optional<StopReason> stop_reason;
  const ManagerPhase* started_phase = started && !started->command.phase.empty()
                                          ? phase_numbered(manager, started->command.phase)
                                          : nullptr;
  bool decided = false;
  // 1. A partial phase is executed on.
  if (started_phase && !is_milestone_verb(started->command.verb) &&
      started_phase->disk_status == "partial") {
    candidate = GsdCommand{"execute-phase", started->command.phase, {}};
    decided = true;
  }
  // 2. A plan that left no context and no plans goes back to discussion.
  if (!decided && ended && started->command.verb == "plan-phase" && started_phase &&
      started->command.flags.empty() && !started_phase->has_context &&
      started_phase->plan_count.value_or(0) == 0 && started_phase->disk_status != "partial") {
    candidate = GsdCommand{"discuss-phase", started->command.phase, {}};
    decided = true;
  }
  // 3. The file the started step owed.
  if (!decided && ended && scope) {
    if (auto shape = stage_shape(started->command)) {
      std::string_view file;
      bool present = false;
      StageSeat seat = StageSeat::Research;
      switch (shape->shape) {
        case StageShape::Kind::ResearchPlan:
          file = "RESEARCH.md", present = scope->research_present, seat = StageSeat::Research;
          break;
        case StageShape::Kind::UiPhase:
          file = "UI-SPEC.md", present = scope->ui_spec_present, seat = StageSeat::UiSpec;
          break;
        case StageShape::Kind::CodeReview:
          file = "REVIEW.md", present = scope->review_present, seat = StageSeat::CodeReview;
          break;
      }
      if (!present) {
        if (!seats->seat(seat)) {
          skips.push_back(static_cast<int>(seat));
        } else {
          stop_reason = stop::DidNotMove{command_text(started->command),
                                         fmt::format("the step wrote no {}", file)};
          decided = true;
        }
      }
    }
  }
  // 4. The step that owes a file runs again.
  if (!decided && obligation_open) {
    candidate = request.obligation->command;
    decided = true;
  }
  // 5. A review after execution.
  if (!decided && ended && started->command.verb == "execute-phase" && scope &&
      phase_on_disk_done(manager.phases, started->command.phase) && scope->code_review_hook) {
    const bool uncovered = lanes ? !scope->review_scope.empty() : !scope->review_present;
    if (uncovered) {
      if (seats->seat(StageSeat::CodeReview)) {
        candidate = GsdCommand{"code-review", started->command.phase, {}};
        decided = true;
      } else {
        skips.push_back(7);
      }
    }
  }
  // 6. The kit's recommended actions.
  std::vector<const ManagerAction*> remaining;
  if (!decided) {
    ReviewSkippingActions walk(manager.actions, !seats->seat(StageSeat::CodeReview));
    while (const ManagerAction* a = walk.next()) remaining.push_back(a);
    if (walk.skipped()) skips.push_back(8);
  }
  if (!decided && !remaining.empty()) {
    const ManagerAction* chosen = remaining.front();
    for (const ManagerAction* a : remaining)
      if (!action_needs_attention(*a, manager)) {
        chosen = a;
        break;
      }
    auto parsed = parse_gsd_command_line(chosen->command.value_or(""));
    if (!parsed) {
      stop_reason = parse_failure_stop(parsed.error());
    } else {
      candidate = *parsed;
      if (parsed->verb == "execute-phase") {
        const std::string& p = parsed->phase;
        const ManagerPhase* phase = phase_numbered(manager, p);
        if (phase && plans_all_summarized(*phase) && phase->verification_status != "stale") {
          bool stands = false;
          if (phase->verification_status == "missing")
            stands = std::ranges::any_of(manager.phases, [&](const ManagerPhase& q) {
              return other_phase_in_progress(p, q) && q.deps_satisfied != true &&
                     depends_on(manager, q, p);
            });
          if (!stands) {
            auto q = std::ranges::find_if(manager.phases, [&](const ManagerPhase& x) {
              return other_phase_in_progress(p, x);
            });
            if (q != manager.phases.end()) {
              candidate.reset();
              stop_reason = stop::PhaseAlreadyBuilt{p, q->number};
            }
          }
        }
      }
    }
    decided = true;
  }
  // 7. No recommended action.
  if (!decided) {
    if (ended && started->command.verb == "complete-milestone") {
      if (milestone_gate(started->milestone, manager))
        candidate = GsdCommand{"new-milestone", "", {}};
      else
        stop_reason = stop::DidNotMove{command_text(started->command), std::nullopt};
    } else if (!started && between && milestone_gate(std::nullopt, manager)) {
      candidate = GsdCommand{"new-milestone", "", {}};
    } else if (auto partial = std::ranges::find_if(manager.phases,
                                                   [](const ManagerPhase& p) {
                                                     return p.disk_status == "partial" &&
                                                            !p.number.empty() &&
                                                            is_regular_phase(p.number);
                                                   });
               partial != manager.phases.end()) {
      candidate = GsdCommand{"execute-phase", partial->number, {}};
    } else if (manager.all_complete) {
      if (!manager.milestone_version) {
        stop_reason = router_failed("GSD reported the milestone done but named no version");
      } else {
        auto parsed =
            parse_gsd_command_line("/gsd-complete-milestone " + *manager.milestone_version);
        if (parsed)
          candidate = *parsed;
        else
          stop_reason = parse_failure_stop(parsed.error());
      }
    } else {
      stop_reason = stop::NothingNext{};
    }
  }
  // 18. Traces.
  const std::string trace_phase = started     ? started->command.phase
                                  : candidate ? candidate->phase
                                              : std::string();
  for (int s : skips) {
    if (s <= 6)
      trace_seat_skip(services, request.project_id, trace_phase, "output_check_passed",
                      seat_name(static_cast<StageSeat>(s)), {});
    else
      trace_seat_skip(services, request.project_id, trace_phase,
                      s == 7 ? "review_step" : "review_action_passed",
                      seat_name(StageSeat::CodeReview), {});
  }
  if (!candidate) return finish(stop_reason.value_or(StopReason(stop::NothingNext{})));
  const std::string cand_text = command_text(*candidate);
  for (std::size_t i = 0; i < manager.actions.size(); ++i) {
    auto parsed = parse_gsd_command_line(manager.actions[i].command.value_or(""));
    if (!parsed || command_text(*parsed) != cand_text) continue;
    if (action_needs_attention(manager.actions[i], manager)) break;
    for (std::size_t j = 0; j < i; ++j) {
      const ManagerAction& a = manager.actions[j];
      if (a.action != "verify" || !action_needs_attention(a, manager)) continue;
      const ManagerPhase* p =
          std::ranges::find_if(manager.phases,
                               [&](const ManagerPhase& x) {
                                 return phase_ids_equal(x.number, a.phase);
                               }) != manager.phases.end()
              ? &*std::ranges::find_if(
                    manager.phases,
                    [&](const ManagerPhase& x) { return phase_ids_equal(x.number, a.phase); })
              : nullptr;
      bj::object d;
      d["project_id"] = request.project_id;
      d["phase"] = a.phase;
      d["verification_status"] = p ? p->verification_status : std::string();
      d["next_verb"] = candidate->verb;
      d["next_phase"] = candidate->phase;
      trace(services, "gsd_earlier_check_passed_over", std::move(d));
    }
    break;
  }
  return finish(compose_next_step(services, *router, runtime, request, *seats, *candidate, manager,
                                  blocks, milestone));
}

}  // namespace qb::gsd
