/*
 * Judges one tool request and returns allow, prompt or refuse with a reason code and a message for
 * the log. decide_autonomous_permission runs its checks in a fixed order and the first that
 * applies settles the request, so moving one changes verdicts. The roots of other projects, which
 * the escape check needs, come from enumerate_other_project_roots through a process-wide cache
 * guarded by a mutex. The remaining functions shape a trace record, recognise requests for listed
 * own tools and name the decisions.
 */
#include "agents/guard/autonomous_decision.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agents/autonomous_escape.h"
#include "agents/guard/escape_gate.h"
#include "agents/guard/in_project.h"
#include "agents/guard/path_resolution.h"
#include "agents/guard/permission_broker.h"
#include "agents/guard/shell_reading.h"
#include "db/plural_roots.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark_lib::agents::guard::autonomous_decision";

// Members whose strings are text or options rather than locations. Without this list a file's
// content or a prompt that happens to look like a path would be named as a target.
constexpr std::string_view kNeverPaths[] = {
    "content", "new_string", "old_string",  "new_source", "old_source",
    "prompt",  "query",      "description", "url",        "output_mode",
    "type",    "command",    "replace_all", "cell_type",  "edit_mode"};

// Exact names. Shell commands that arrive under another name are renamed to "Bash" before this is
// asked.
bool is_shell(std::string_view tool) { return tool == "Bash" || tool == "PowerShell"; }

bool is_write(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "NotebookEdit" || tool == "MultiEdit";
}

AutonomousDecision decision(DecisionKind kind, std::string_view code, std::string message) {
  return {kind, std::string(code), std::move(message)};
}

// A request to hold for the user because of what the tool is, not where it
// points: declared AlwaysConfirm, unknown, or an ACP request whose action
// cannot be read.
AutonomousDecision capability_prompt(std::string_view tool) {
  return decision(DecisionKind::prompt, "tiered-or-unknown-tool",
                  fmt::format("{} is AlwaysConfirm on the CAPABILITY axis (declared tier, or the "
                              "unknown-tool fail-safe), not because of a path escape — it waits "
                              "for the user",
                              tool));
}

// pointer is a JSON Pointer such as "/rawInput/command". The overload with an error code gives
// null for a missing member instead of throwing, and a value that is not a string counts as
// missing too.
std::optional<std::string> command_text(const boost::json::value& input, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* value = input.find_pointer(pointer, ec);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// A command request that says where it runs ("cwd", "directory",
// "dir_path", ...) runs elsewhere than the project it would be judged in.
bool names_its_own_folder(const boost::json::value& request) {
  const auto* object = request.if_object();
  if (!object) return false;
  for (const auto& entry : *object) {
    const std::string key = ascii_lower(entry.key());
    // Looks at the key, not the value, so even a "cwd" equal to the project's folder counts. The
    // "dir" test is deliberately broad in effect: "workingDirectory" matches, and so does
    // "redirect", which costs no more than a prompt.
    if (key == "cwd" || key.find("dir") != std::string::npos) return true;
  }
  return false;
}

struct TargetList {
  std::vector<std::string> texts;
  // Keeps a text only if it looks like a path and can be resolved. Duplicates are found on the
  // resolved form, so two spellings of one file are listed once, in the order first seen.
  void offer(std::string_view text, std::string_view project_path) {
    if (!looks_like_path_argument(text)) return;
    const PathResolution r = resolve_path_argument(text, project_path);
    if (r.kind != PathResolution::Kind::Resolved) return;
    std::string shown = r.path.string();
    if (std::ranges::find(texts, shown) == texts.end()) texts.push_back(std::move(shown));
  }
  std::string joined() const {
    if (texts.empty()) return "(no resolvable path argument)";
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return out;
  }
};

// Gathers the paths a request names, for the messages of the last two decisions. The verdict does
// not depend on this list, so a change here alters wording alone.
TargetList collect_targets(std::string_view tool, const boost::json::value& input,
                           std::string_view project_path) {
  TargetList targets;
  if (is_shell(tool)) {
    const auto command = command_text(input, "/command");
    if (!command) return targets;
    for (const ShellSegment& segment : split_shell_segments(*command)) {
      const auto words = split_shell_words(segment.text);
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (is_non_path_operand(words, i)) continue;
        // One word can yield several candidates, and each is offered on its own.
        for (const std::string& candidate : path_candidates(words[i]))
          targets.offer(candidate, project_path);
      }
    }
    return targets;
  }
  const auto* object = input.if_object();
  if (!object) return targets;
  std::vector<std::pair<std::string_view, const boost::json::value*>> entries;
  for (const auto& entry : *object) entries.emplace_back(entry.key(), &entry.value());
  // Sorted by key so that the message does not depend on the order in which the agent wrote its
  // members. The entries are views into input and must not outlive it.
  std::ranges::sort(entries, {}, [](const auto& e) { return e.first; });
  for (const auto& [key, value] : entries) {
    if (std::ranges::find(kNeverPaths, key) != std::end(kNeverPaths)) continue;
    // Grep's pattern is a regular expression, which can look like a path without being one.
    if (tool == "Grep" && key == "pattern") continue;
    // Numbers, nested objects and strings above 4096 bytes are passed over; a string of exactly
    // 4096 is still offered.
    if (!value->is_string() || value->get_string().size() > 4096) continue;
    targets.offer(value->get_string(), project_path);
  }
  return targets;
}

struct RootsCache {
  std::mutex mutex;
  // Empty until the first read and again after forget_project_roots_cache; either way the next
  // caller reads the database.
  std::optional<std::chrono::steady_clock::time_point> filled;
  // Pairs of project id and resolved root, for all projects, so that one cache serves callers from
  // different projects.
  std::vector<std::pair<std::string, std::string>> roots;
};

RootsCache& roots_cache() {
  static RootsCache cache;
  return cache;
}

rt::Task<std::vector<std::pair<std::string, std::string>>> read_project_roots(
    std::shared_ptr<const ManagedState> app) {
  std::vector<std::pair<std::string, std::string>> out;
  auto pool = db::app_pool(app);
  std::string error;
  if (!pool) {
    error = "quillbark.db connection not initialized";
  } else {
    auto rows = co_await db::resolve_plural_roots(*pool, db::RootJob::ProjectIdentity);
    if (!rows) {
      error = std::string(rows.error().message());
    } else {
      for (const db::PluralRoot& row : *rows) {
        // A row with a blank folder names no place to compare against.
        if (trim_white_space(row.folder.string()).empty()) continue;
        out.emplace_back(row.project_id,
                         normalize_path_lexically(resolve_existing_prefix(row.folder)).string());
      }
    }
  }
  if (!error.empty())
    QB_WARN(kTarget,
            "could not enumerate project roots -- the other-Quillbark-project deny rule cannot be "
            "applied to this permission gate",
            {"error", error});
  co_return out;
}

}  // namespace

AutonomousDecision decide_autonomous_permission(bool writable, std::string_view level,
                                                std::string_view tool_name,
                                                const boost::json::value& input_value,
                                                std::string_view project_path,
                                                const std::vector<std::string>& other_roots) {
  // Working copies, because the block below may rewrite both. Later checks must use these, not
  // tool_name and input_value, or a renamed command would escape the shell rules.
  std::string tool(tool_name);
  boost::json::value input = input_value;
  // Commands that arrive under another name are judged as the shell
  // commands they are: an ACP execute request with its raw command, and
  // Claude's Monitor, which runs its "command" in a shell.
  if (tool == "acp__tool_kind_execute" || tool == "Monitor") {
    auto command = command_text(input, tool == "Monitor" ? "/command" : "/rawInput/command");
    // The order matters: at_pointer throws when the member is missing, but once
    // "/rawInput/command" has been found, "/rawInput" is sure to exist. A missing command cannot
    // be judged, so it goes to the user.
    if (!command || names_its_own_folder(tool == "Monitor" ? input : input.at_pointer("/rawInput")))
      return capability_prompt(tool);
    tool = "Bash";
    // Rebuilt with the command alone, the shape a Bash request has, so the checks below need no
    // case for the original form.
    input = boost::json::object{{"command", std::move(*command)}};
  }

  // Placed before the level test so that the refusal holds at each level: a read-only role's
  // file-changing command is refused under "balanced" as well as "autonomous".
  if (!writable && is_shell(tool) && !shell_command_is_read_only(tool, input))
    return decision(DecisionKind::refuse, "readonly-role-shell-boundary",
                    fmt::format("{}: this role spawned read-only and is not authorized to run a "
                                "shell command that changes files; refused before the permission "
                                "level was consulted",
                                tool));
  // autonomous_decision_for has already turned other levels away; this keeps the rule for a caller
  // that passes a level directly.
  if (level != "autonomous")
    return decision(DecisionKind::prompt, "level-not-autonomous",
                    fmt::format("permission level {} never auto-grants server-side (autonomous "
                                "arm only)",
                                level));
  // Any other ACP request names only its kind and title: nothing to judge.
  if (tool.starts_with("acp__tool_kind_")) return capability_prompt(tool);
  // Comes before the tiers, so a hit is never outweighed by a request that would otherwise be in
  // scope. The rule's id becomes the reason code.
  if (auto hit = check_autonomous_escape(tool, input, project_path, other_roots))
    return decision(DecisionKind::prompt, hit->rule_id,
                    fmt::format("{} — {}", hit->detail, hit->reason));

  const ToolClassification cls = classify_agent_tool(tool);
  // Confirm leads to an allow below, AlwaysConfirm does not. An unlisted tool needs target paths
  // to be found for it, and a reading tool must stay in the project; for these two the tool's
  // class is not consulted. The class decides for the rest. An unlisted tool without target paths
  // thus ends at AlwaysConfirm and then at the capability prompt.
  CapabilityTier tier = CapabilityTier::Confirm;
  if (cls.target == TargetKind::unlisted)
    tier = tool_target_paths(tool, input, project_path) ? CapabilityTier::Confirm
                                                        : CapabilityTier::AlwaysConfirm;
  else if (cls.target == TargetKind::read_target)
    tier = read_request_stays_in_project(tool, input, project_path) ? CapabilityTier::Confirm
                                                                    : CapabilityTier::AlwaysConfirm;
  else if (cls.tool_class == ToolClass::always_confirm)
    tier = CapabilityTier::AlwaysConfirm;
  if (tier != CapabilityTier::AlwaysConfirm)
    return decision(DecisionKind::allow, "in-scope",
                    fmt::format("{}: {}-tier request, auto-allowed by the permission level", tool,
                                tier_name(tier)));

  // Shell, write and read tools go on, to be judged by where they reach; the others wait because
  // of what they are.
  if (!is_shell(tool) && !is_write(tool) && cls.target != TargetKind::read_target)
    return capability_prompt(tool);

  // Collected this late because just the two messages below use it.
  const TargetList targets = collect_targets(tool, input, project_path);
  // Out of the project and on no protected row: a read runs and is named; a
  // write or a command could change anything outside, so it waits.
  if (cls.target != TargetKind::read_target)
    return decision(DecisionKind::prompt, "out-of-project-change",
                    fmt::format("{}: leaves the project and may change files outside it; it waits "
                                "for the user. Targets: {}",
                                tool, targets.joined()));
  // Reached by reading tools alone: the escape check above found nothing against the request, so a
  // read outside the project runs, with its targets named in the message. A write tool that gets
  // this far has already been sent to the prompt above.
  return decision(DecisionKind::allow, "escape-cleared-denylist",
                  fmt::format("{}: out-of-project escape AUTO-ALLOWED under Autonomous (operator "
                              "decision 2026-07-30, fail-open); every resolved target cleared "
                              "the sensitive deny-list. Targets: {}",
                              tool, targets.joined()));
}

// Gives the roots of the projects other than project_id, from a cache up to a minute old. An id
// that matches no project leaves all roots in the list.
rt::Task<std::vector<std::string>> enumerate_other_project_roots(
    std::shared_ptr<const ManagedState> app, std::string project_id) {
  std::vector<std::pair<std::string, std::string>> roots;
  bool fresh = false;
  {
    // The block ends the lock before the co_await below. A std::mutex held across a suspension
    // could block other threads meanwhile and be released on a thread that does not own it. In
    // exchange, two callers may both find the cache stale and both read; the later result stays.
    RootsCache& cache = roots_cache();
    std::lock_guard lock(cache.mutex);
    // The cast drops fractions: 59.9 seconds count as 59 and are fresh, 60 are not. The steady
    // clock keeps changes of the system time out of this.
    if (cache.filled &&
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                         *cache.filled)
                .count() < 60) {
      roots = cache.roots;
      fresh = true;
    }
  }
  if (!fresh) {
    roots = co_await read_project_roots(std::move(app));
    RootsCache& cache = roots_cache();
    std::lock_guard lock(cache.mutex);
    // Stored as a copy before the loop below moves the strings out, and unfiltered, since the next
    // caller may ask for another project.
    cache.roots = roots;
    cache.filled = std::chrono::steady_clock::now();
  }
  std::vector<std::string> out;
  for (auto& [id, root] : roots)
    if (id != project_id) out.push_back(std::move(root));
  co_return out;
}

void forget_project_roots_cache() {
  RootsCache& cache = roots_cache();
  std::lock_guard lock(cache.mutex);
  // Clearing this is what forces the next read; an empty list with a time set would pass as a
  // fresh answer.
  cache.filled.reset();
  cache.roots.clear();
}

// An absent project or tool is written as null, whereas an absent decision leaves its member out.
// A reader can therefore tell a request still undecided by the missing key.
boost::json::object shell_permission_trace(const std::optional<std::string>& project_id,
                                           std::string_view session_id,
                                           std::string_view request_id,
                                           std::string_view tool_use_id,
                                           const std::optional<std::string>& tool,
                                           const std::optional<std::string>& decision) {
  boost::json::object out;
  out["project_id"] = project_id ? boost::json::value(*project_id) : boost::json::value(nullptr);
  out["session_id"] = session_id;
  out["request_id"] = request_id;
  out["tool_use_id"] = tool_use_id;
  out["tool"] = tool ? boost::json::value(*tool) : boost::json::value(nullptr);
  if (decision) out["decision"] = *decision;
  return out;
}

// True for a permission request that names one of the program's own listed tools. Other events
// give false, and so does a report that has not been seen or is not connected, since its list then
// proves nothing.
bool is_listed_own_tool_request(const events::AgentEvent& event, const OwnToolReport& report) {
  const auto* ask = std::get_if<events::PermissionRequest>(&event);
  if (!ask || !report.seen || !report.connected) return false;
  constexpr std::string_view kPrefix = "mcp__quillbark__";
  if (!ask->tool.starts_with(kPrefix)) return false;
  const std::string_view rest = std::string_view(ask->tool).substr(kPrefix.size());
  // The rest must be a single plain name: "mcp__quillbark__notes" goes on to the lookup,
  // "mcp__quillbark__a__b" and the bare prefix do not.
  if (rest.empty() || rest.find("__") != std::string_view::npos) return false;
  // The right shape is not enough; the full name, prefix included, must be in the reported list.
  return report.tools.contains(ask->tool);
}

std::string_view decision_kind_name(DecisionKind kind) {
  // Has no default, so a compiler can warn when a new kind lacks a name. The return after the
  // switch covers values outside the enum and picks the cautious name.
  switch (kind) {
    case DecisionKind::allow:
      return "allow";
    case DecisionKind::prompt:
      return "prompt";
    case DecisionKind::suppressed:
      return "suppressed";
    case DecisionKind::refuse:
      return "refuse";
  }
  return "prompt";
}

}  // namespace qb::agents
