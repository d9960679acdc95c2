/*
 * Settles the permission requests and questions an agent program raises during a turn, either by
 * answering on the program's input or by handing them back, stamped, for the user.
 * settle_turn_permission is the way in for requests: a shell session goes through
 * shell_permission_gate, a role turn through broker_tool_permission, resolve_tool_permission and
 * stamp_forwarded_permission, each step running only while the request is still open.
 * settle_turn_question does the same for questions. An answer counts only once it has reached the
 * program; when delivery fails the request moves on to a later step, to the user or, for a
 * read-only refusal, to cancelling the turn.
 */
#include "agents/turn/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>
#include <utility>

#include <boost/json.hpp>

#include "agents/acp/permission_gate.h"
#include "agents/claude_stdin.h"
#include "agents/guard/autonomous_answer.h"
#include "agents/guard/autonomous_decision.h"
#include "agents/guard/escape_gate.h"
#include "agents/guard/in_project.h"
#include "agents/session_observer.h"
#include "agents/turn/role_turn_task.h"
#include "board/board_helpers.h"
#include "board/card_flip.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "board/hop_clearance.h"
#include "board/hop_stop.h"
#include "core/events/emit.h"
#include "core/permission/permission_level.h"
#include "core/role_id/role_order.h"
#include "db/night_mode.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/redact/redact.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::turn {

namespace {

namespace bj = boost::json;

constexpr std::string_view kTarget = "quillbark_lib::agents::turn::permissions";

// Declared this early because settle_turn_permission calls it well above its definition, which
// stands in a later unnamed namespace.
void emit_stage_gates_changed(const std::string& project_id);

// A Monitor request counts as a shell command only after judged_request has renamed it, so callers
// that must cover Monitor pass the judged name.
bool is_shell_tool(std::string_view tool) {
  return tool == "Bash" || tool == "PowerShell";
}

// None when the input is not an object, the key is missing or its value is not a string. An empty
// string is a value and is returned as such.
std::optional<std::string> text_field(const bj::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* field = object ? object->if_contains(key) : nullptr;
  if (!field || !field->is_string()) return std::nullopt;
  return std::string(field->get_string());
}

// Null when there is no command, so a record keeps its "command" member for tools that have none.
bj::value command_json(const bj::value& input) {
  if (auto command = text_field(input, "command")) return bj::string(*command);
  return nullptr;
}

bj::value optional_text_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::string(*text);
}

// A request judged under the name of what it runs: Claude's Monitor is a
// shell command. A Monitor that names a folder of its own would run
// somewhere other than where it is judged; it stays a tool nobody knows.
struct Judged {
  std::string tool;
  bj::value input;
};

// {"command": "ls"} under Monitor becomes Bash with that one member, and any other members are
// dropped. {"command": "ls", "cwd": "/x"} stays a Monitor. The answer sent back still carries the
// original input, since only the judging uses this copy.
Judged judged_request(std::string_view tool, const bj::value& input) {
  if (tool != "Monitor") return {std::string(tool), input};
  auto command = text_field(input, "command");
  bool own_folder = false;
  if (const auto* object = input.if_object())
    for (const auto& member : *object) {
      // Any key with "dir" in it counts, whatever its capitals: "workdir" and "workingDirectory"
      // both keep the request a Monitor.
      const std::string key = ascii_lower(member.key());
      if (key == "cwd" || key.find("dir") != std::string::npos) own_folder = true;
    }
  if (!command || own_folder) return {std::string(tool), input};
  return {"Bash", bj::object{{"command", std::move(*command)}}};
}

// A veto's detail and a decision's reason quote the command they judged:
// every text of a record is cleaned of credentials, not only `command`.
void append_trace(const PermissionTurn& turn, bj::object record) {
  // Only the record's own members are visited; text nested in an array or object would go through
  // unchanged, so records given to this function are kept flat.
  for (auto& [key, value] : record)
    if (value.is_string())
      value = bj::string(redact::redact_secrets(std::string_view(value.get_string())));
  // A turn without a trace records nothing and its request is settled all the same.
  if (turn.trace)
    decision_trace::append_session_decision(*turn.trace, turn.session_id, "permission",
                                            std::move(record));
}

// `input` must not be null; both callers check it first. The shared pointer is taken by value so
// that the pipe's owner outlives the wait for the lock.
rt::Task<Result<void>> write_line(std::shared_ptr<SessionStdin> input, std::string line) {
  // Held until the write has ended, so two answers cannot mix their bytes on one line. The pipe is
  // looked at under the lock because it may have closed while this call waited.
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open())
    co_return fail(ErrorKind::Unavailable, "the agent program's input is closed");
  co_return co_await write_claude_stdin_line(input->pipe, std::move(line));
}

// Hands a settled answer to the parked ACP responder or Claude's input.
// True when it reached the program.
rt::Task<bool> deliver(PermissionTurn turn, acp::SettledPermission settled) {
  // The writer lambdas capture this copy, not `turn`, so they stay valid however long the delivery
  // keeps them. The session id they are asked for is ignored: a turn has one input.
  std::shared_ptr<SessionStdin> input = turn.input;
  acp::ClaudeInputLookup lookup =
      [input](std::string_view) -> std::optional<acp::ClaudeLineWriter> {
    if (!input) return std::nullopt;
    return acp::ClaudeLineWriter(
        [input](std::string line) { return write_line(input, std::move(line)); });
  };
  auto delivered = co_await acp::deliver_settled_permission(turn.agents, turn.session_id,
                                                            std::move(settled), std::move(lookup));
  // An error and a plain NotDelivered are the same to callers: the program did not get the answer,
  // and the request is still open.
  co_return delivered&&* delivered != acp::Delivery::NotDelivered;
}

// Hands back the input exactly as it was asked, not the form judged_request may have made of it.
rt::Task<bool> deliver_allow(PermissionTurn turn, events::PermissionRequest ask) {
  acp::SettledPermission allow =
      acp::SettledAllow{ask.request_id, ask.tool_use_id, ask.input, false};
  co_return co_await deliver(std::move(turn), std::move(allow));
}

// The message is what the refused program is given as the reason, so callers pass text meant for
// the agent and not for a log.
rt::Task<bool> deliver_deny(PermissionTurn turn, events::PermissionRequest ask,
                            std::string message) {
  acp::SettledPermission deny =
      acp::SettledDeny{ask.request_id, ask.tool_use_id, std::move(message)};
  co_return co_await deliver(std::move(turn), std::move(deny));
}

// Null without a veto, so that a record shows "no veto" instead of lacking the member.
bj::value veto_rule_json(const BrokerVerdict& v) {
  if (!v.veto) return nullptr;
  return bj::string(v.veto->rule_id);
}
bj::value veto_detail_json(const BrokerVerdict& v) {
  if (!v.veto) return nullptr;
  return bj::string(v.veto->detail);
}

// The head of a classification record: tool, command, role, scope, mutating.
bj::object classification_record(const PermissionTurn& turn, const events::PermissionRequest& ask,
                                 const BrokerVerdict& v) {
  // Names the tool as it was asked: a Monitor judged as Bash is recorded as Monitor, while scope
  // and mutating come from the judged form.
  return bj::object{{"tool", ask.tool},
                    {"command", command_json(ask.input)},
                    {"role", optional_text_json(turn.role_id)},
                    {"scope", request_scope_name(v.scope)},
                    {"mutating", v.mutating}};
}

// These three do not stop a stored rule in resolve_tool_permission, and at night they give way
// when the command reads as plain development work. Any veto left out of this list overrules a
// stored rule.
bool dropped_veto_rule(std::string_view rule) {
  return rule == "unresolvable-project-root" || rule == "unparseable-request" ||
         rule == "unresolvable-path";
}

// "git" of "  git status": the first word of a Bash command, for stored rules.
std::optional<std::string> bash_prefix(std::string_view tool, const bj::value& input) {
  // Other tools have no prefix, PowerShell included, so their stored rules hang on the tool name
  // alone. For Bash the first word decides: "git status" and "git log" both give "git" and share
  // one rule.
  if (tool != "Bash") return std::nullopt;
  auto command = text_field(input, "command");
  if (!command) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*command);
  // A command of white space only counts as one without a prefix instead of giving an empty one.
  if (trimmed.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[end]))) ++end;
  return std::string(trimmed.substr(0, end));
}

// The caller must have checked that the turn has a project. Every failure here answers "no match",
// which leads to asking the user.
rt::Task<bool> stored_rule_matches(PermissionTurn turn, events::PermissionRequest ask) {
  auto pool = db::app_pool(turn.app);
  // NoState returns without a warning; any other gap is logged below, because then a stored grant
  // may exist that could not be read.
  if (!pool && pool.error() == db::AppPoolGap::NoState) co_return false;
  const std::string project = *turn.project_id;
  auto warn = [&](const std::string& error) {
    QB_WARN(kTarget, "permission_rules read failed — forwarding the prompt (no stored-rule grant)",
            {"project_id", project}, {"tool", ask.tool}, {"error", error});
  };
  if (!pool) {
    warn(std::string(db::kAppDbNotInitializedText));
    co_return false;
  }
  std::optional<std::string> prefix = bash_prefix(ask.tool, ask.input);
  std::string tool = ask.tool;
  // Owns copies of its texts, so nothing it binds depends on the request or the turn while the
  // pool runs it.
  auto op = [project, tool, prefix](db::Connection& c) -> Result<std::int64_t> {
    // In SQL, NULL = NULL is not true, so a missing prefix is turned into '' on both sides. A rule
    // without a prefix then matches a request without one, and a rule for "git" does not match a
    // request without a prefix.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT COUNT(*) FROM permission_rules WHERE project_id = ?1 AND "
                               "tool_name = ?2 AND COALESCE(bash_prefix, '') = COALESCE(?3, '')"));
    TRY(s.bind(1, project));
    TRY(s.bind(2, tool));
    if (prefix) {
      TRY(s.bind(3, *prefix));
    } else {
      TRY(s.bind_null(3));
    }
    ASSIGN_OR_RETURN(bool row, s.step());
    return row ? s.column_int64(0) : 0;
  };
  auto count = co_await pool->run(std::move(op));
  if (!count) {
    // A timeout gets this extra warning with the pool's size and idle count, because it speaks of
    // a busy pool and not of this query. The general warning follows in either case.
    if (db::is_pool_timeout(count.error()))
      QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool->size()},
              {"pool_idle", pool->idle()});
    warn(std::string(count.error().message()));
    co_return false;
  }
  co_return *count > 0;
}

}  // namespace

// Keeps an "allow always" answer for stored_rule_matches to find. A failed write is logged and not
// reported to the caller, so the next request of the kind is put to the user again.
rt::Task<void> store_allow_always_rule(std::shared_ptr<const ManagedState> app,
                                       std::string project_id, std::string tool,
                                       bj::value input) {
  auto pool = db::app_pool(app);
  if (!pool) {
    QB_WARN(kTarget, "permission_rules write failed — the allow_always answer is not kept",
            {"project_id", project_id}, {"tool", tool},
            {"error", std::string(db::kAppDbNotInitializedText)});
    co_return;
  }
  // Built by the same function the gate uses for its lookup; if the two differed, a stored rule
  // would never match. "npm test" is stored for Bash with the prefix "npm".
  std::optional<std::string> prefix = bash_prefix(tool, input);
  // NULL prefixes never collide in the key, so a rule already there is
  // looked for the way the gate reads it.
  auto op = [project_id, tool, prefix](db::Connection& c) -> Result<void> {
    // Test and insert are one statement, so answering "allow always" again for the same project,
    // tool and prefix leaves a single row.
    ASSIGN_OR_RETURN(
        db::Statement s,
        c.prepare("INSERT INTO permission_rules (project_id, tool_name, bash_prefix) SELECT ?1, "
                  "?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM permission_rules WHERE project_id = ?1 "
                  "AND tool_name = ?2 AND COALESCE(bash_prefix, '') = COALESCE(?3, ''))"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, tool));
    if (prefix) {
      TRY(s.bind(3, *prefix));
    } else {
      TRY(s.bind_null(3));
    }
    return s.run();
  };
  auto written = co_await pool->run(std::move(op));
  if (!written)
    QB_WARN(kTarget, "permission_rules write failed — the allow_always answer is not kept",
            {"project_id", project_id}, {"tool", tool}, {"error", written.error().message()});
}

namespace {

// Words that send something outward, spend, or touch credentials and the
// machine's own settings.
constexpr std::array<std::string_view, 68> kRiskyWords = {"push",
                                                          "publish",
                                                          "deploy",
                                                          "curl",
                                                          "wget",
                                                          "scp",
                                                          "rsync",
                                                          "ssh",
                                                          "sftp",
                                                          "ftp",
                                                          "invoke-webrequest",
                                                          "invoke-restmethod",
                                                          "iwr ",
                                                          "irm ",
                                                          "nc ",
                                                          "ncat",
                                                          "telnet",
                                                          "vercel",
                                                          "supabase",
                                                          "railway",
                                                          "netlify",
                                                          "fly ",
                                                          "gh ",
                                                          "docker",
                                                          "kubectl",
                                                          "terraform",
                                                          "upload",
                                                          "send",
                                                          "mail",
                                                          "http://",
                                                          "https://",
                                                          "credentials",
                                                          "token",
                                                          "base64",
                                                          "eval",
                                                          "\\x",
                                                          "xxd",
                                                          "certutil",
                                                          "frombase64",
                                                          "-encodedcommand",
                                                          " -enc ",
                                                          ".ssh",
                                                          ".aws",
                                                          ".azure",
                                                          ".gnupg",
                                                          ".codex",
                                                          ".gemini",
                                                          ".cursor",
                                                          ".copilot",
                                                          ".droid",
                                                          ".claude.json",
                                                          ".npmrc",
                                                          ".netrc",
                                                          ".git-credentials",
                                                          "id_rsa",
                                                          "id_ed25519",
                                                          "rm -rf",
                                                          "rm -fr",
                                                          "remove-item",
                                                          "del /",
                                                          "rmdir",
                                                          "format ",
                                                          "reg ",
                                                          "schtasks",
                                                          "sc.exe",
                                                          "setx",
                                                          "runas",
                                                          "sudo"};

// Knows lower-case letters only, which is enough because night_plain_development_work lowers the
// text before the checks run.
bool word_char(char c, bool with_dot) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (with_dot && c == '.');
}
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Looks for the word at the start of a word in the text; what follows it is not checked, so "push"
// also matches "pushed". `word` must not be empty.
bool risky_word_occurs(std::string_view text, std::string_view word) {
  const bool letter_start = word[0] >= 'a' && word[0] <= 'z';
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    // In "git push" the blank before "push" makes it a hit; in "array.push(x)" the dot counts as
    // part of a word and the search goes on. Entries that start with a sign, such as ".ssh" or
    // "-encodedcommand", hit wherever they stand.
    if (!letter_start || at == 0 || !word_char(text[at - 1], true)) return true;
  }
  return false;
}

// A name ending in front of the dot makes it a property and not a file: "process.env" is passed
// over, while "cat .env" and "src/.env.local" are hits.
bool dot_env_occurs(std::string_view text) {
  for (std::size_t at = text.find(".env"); at != std::string_view::npos;
       at = text.find(".env", at + 1))
    if (at == 0 || !word_char(text[at - 1], false)) return true;
  return false;
}

// Exactly two dots that are not a range between two words ("main..HEAD").
bool parent_step_occurs(std::string_view text) {
  for (std::size_t at = text.find(".."); at != std::string_view::npos;
       at = text.find("..", at + 1)) {
    // Three or more dots are no parent step. In "a...b" the run starts at 1, the loop moves `at`
    // to its last dot at 3, and the search goes on behind it.
    if (at + 2 < text.size() && text[at + 2] == '.') {
      while (at + 1 < text.size() && text[at + 1] == '.') ++at;
      continue;
    }
    if (at > 0 && text[at - 1] == '.') continue;
    // "main..head" has a letter on each side and is taken for a range. "../x" has nothing before
    // it and "cd .." nothing after it, so both are parent steps.
    const bool before = at > 0 && alnum(text[at - 1]);
    const bool after = at + 2 < text.size() && alnum(text[at + 2]);
    if (!(before && after)) return true;
  }
  return false;
}

// Every ".claude" in the text must lead into one of the kit folders; a single one that does not
// makes the answer true. ".claude/gsd-core/a.md" is inside, ".claude/settings.json" is outside.
bool claude_folder_outside_its_kit(std::string_view text) {
  constexpr std::array<std::string_view, 3> kKits = {"/gsd-core/", "/get-shit-done/",
                                                     "/worktrees/"};
  for (std::size_t at = text.find(".claude"); at != std::string_view::npos;
       at = text.find(".claude", at + 1)) {
    // 7 is the length of ".claude", so `rest` starts at the slash the kit names begin with. A bare
    // ".claude" leaves nothing to match and counts as outside.
    const std::string_view rest = text.substr(at + 7);
    bool kit = false;
    for (std::string_view k : kKits)
      if (rest.starts_with(k)) {
        std::size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        const std::string_view path = rest.substr(0, end);
        // A path with a parent step may leave the kit again, and one with quotes, variables,
        // wildcards or braces may become another path once the shell has read it. Neither is
        // accepted as lying in the kit.
        kit = path.find("..") == std::string_view::npos &&
              path.find_first_of("\"$%'*?[`{~") == std::string_view::npos;
      }
    if (!kit) return true;
  }
  return false;
}

// Lets one spelling in the word lists cover Windows paths too: ".Claude\GSD-Core\a" is compared as
// ".claude/gsd-core/a".
std::string lower_forward_slashes(std::string_view text) {
  std::string out = ascii_lower(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

// Gives Confirm or AlwaysConfirm, never Safe. The difference matters later: stored rules and the
// night check treat AlwaysConfirm as something only the user may allow.
CapabilityTier request_permission_tier(std::string_view tool, const bj::value& input,
                                       std::string_view root) {
  // Settled by the name before the classification is asked, so no entry there can lower it.
  if (tool.starts_with("acp__tool_kind_")) return CapabilityTier::AlwaysConfirm;
  const ToolClassification cls = classify_agent_tool(tool);
  switch (cls.target) {
    case TargetKind::no_local_target:
      return cls.tool_class == ToolClass::always_confirm ? CapabilityTier::AlwaysConfirm
                                                         : CapabilityTier::Confirm;
    // A read is judged by where it goes: one that stays in the project is Confirm, one that leaves
    // it is AlwaysConfirm.
    case TargetKind::read_target:
      return read_request_stays_in_project(tool, input, root) ? CapabilityTier::Confirm
                                                              : CapabilityTier::AlwaysConfirm;
    case TargetKind::unlisted:
      break;
  }
  // Reached for tools without a listed target kind. When no target paths can be drawn from the
  // input there is nothing to judge, and the request gets the stricter tier.
  return tool_target_paths(tool, input, root) ? CapabilityTier::Confirm
                                              : CapabilityTier::AlwaysConfirm;
}

// Decides without delivering or recording anything, so the action depends on the arguments alone.
// The order of the branches is the rule: the two read-only refusals come first, then the
// autonomous level, then the careful one.
BrokerJudgement judge_broker_request(bool read_only, std::string_view level, std::string_view tool,
                                     const bj::value& input, std::string_view root,
                                     const std::vector<std::string>& other_roots) {
  const Judged judged = judged_request(tool, input);
  BrokerJudgement j;
  // Verdict, rule, reason and auto_run are filled before any branch, because a deferred request
  // still records what the broker would have said.
  j.verdict = broker_verdict(judged.tool, judged.input, root, other_roots, level);
  j.rule = broker_reason_code(j.verdict, read_only);
  j.reason = broker_explanation(j.verdict, read_only);
  j.auto_run = broker_auto_run(j.verdict, read_only);
  j.tier = request_permission_tier(judged.tool, judged.input, root);
  // The read-only boundary holds at every level.
  if (read_only && tool.starts_with("mcp__") && j.tier == CapabilityTier::AlwaysConfirm) {
    j.action = BrokerAction::refuse;
    j.rule = "readonly-role-mcp-boundary";
    j.reason = "read-only role: not authorized to invoke this plugin capability";
    j.refusal_text = fmt::format(fmt::runtime(kMcpBoundaryText), tool);
    return j;
  }
  // Uses the judged name, so a read-only role cannot run through Monitor a command it could not
  // run through Bash. A shell request that only reads goes on to the branches below.
  if (read_only && is_shell_tool(judged.tool) &&
      !shell_command_is_read_only(judged.tool, judged.input)) {
    j.action = BrokerAction::refuse;
    j.rule = "readonly-role-shell-boundary";
    j.reason = "read-only role: not authorized to run a shell command that changes files";
    // Quotes the tool as the agent called it, so the refusal makes sense to a program that asked
    // for Monitor.
    j.refusal_text = fmt::format(fmt::runtime(kShellBoundaryText), tool);
    return j;
  }
  if (level == "autonomous") {
    // auto_run keeps its value although nothing runs from here: the caller uses it to tell whether
    // it is setting aside a refusal worth logging.
    j.action = BrokerAction::deferred;
    return j;
  }
  // At the careful level a change is the user's to allow, even inside the
  // project; what only reads still runs unasked.
  if (j.auto_run && level == "careful" && j.verdict.mutating) {
    // An edit inside the project that would run unasked at another level is turned into a prompt
    // here. A read has `mutating` false and keeps its auto_run.
    j.auto_run = false;
    j.reason = "careful level: a project-scoped change waits for the user -> prompt";
  }
  j.action = j.auto_run ? BrokerAction::auto_run : BrokerAction::prompt;
  return j;
}

rt::Task<BrokerOutcome> broker_tool_permission(PermissionTurn turn, events::PermissionRequest ask) {
  // The broker speaks only for Claude role turns that have a project. Any other request is left to
  // resolve_tool_permission.
  if (!turn.role_id || turn.agent_id != "claude" || !turn.project_id) co_return BrokerOutcome{};
  const std::string level = co_await fetch_permission_level(turn.app, *turn.project_id);
  const auto roots = co_await enumerate_other_project_roots(turn.app, *turn.project_id);
  const BrokerJudgement j =
      judge_broker_request(turn.read_only, level, ask.tool, ask.input, turn.project_path, roots);
  const BrokerVerdict& v = j.verdict;

  if (j.action == BrokerAction::refuse) {
    // The refusal is sent before the record is written, because the record states whether it
    // arrived.
    const bool delivered = co_await deliver_deny(turn, ask, j.refusal_text);
    bj::object record = classification_record(turn, ask, v);
    record["decision"] = "auto_deny";
    record["rule"] = j.rule;
    record["tier"] = tier_name(j.tier);
    record["delivered"] = delivered;
    record["reason"] = j.reason;
    append_trace(turn, std::move(record));
    // A second row follows an undelivered refusal, so that the trace shows both the decision and
    // the end of the turn it led to.
    if (!delivered)
      append_trace(turn, bj::object{{"tool", ask.tool},
                                    {"command", command_json(ask.input)},
                                    {"role", optional_text_json(turn.role_id)},
                                    {"decision", "terminate_turn"},
                                    {"rule", j.rule},
                                    {"reason",
                                     "refusal undeliverable: session stdin unavailable or the "
                                     "write failed"}});
    QB_INFO(kTarget,
            "read-only role capability boundary: the role is not authorized to make this request "
            "and it was refused server-side",
            {"session_id", turn.session_id}, {"tool", ask.tool},
            {"role", turn.role_id.value_or("")}, {"rule", j.rule}, {"tier", tier_name(j.tier)},
            {"delivered", delivered});
    if (delivered) co_return BrokerOutcome{false, std::nullopt};
    QB_ERROR(kTarget,
             "read-only role capability boundary: the refusal could not be delivered to the "
             "agent; terminating the turn rather than letting it proceed",
             {"session_id", turn.session_id}, {"tool", ask.tool}, {"rule", j.rule});
    // The program has not heard the refusal, so the turn is cancelled instead of the request being
    // forwarded: forwarding would let a user allow what the role may not do.
    BrokerOutcome out{false, std::nullopt};
    if (turn.agents) {
      out.turn_cancel = co_await cancel_role_turn(turn.agents, turn.session_id);
    } else {
      out.turn_cancel = std::optional<TeardownMark>{};
    }
    co_return out;
  }

  if (j.action == BrokerAction::deferred) {
    // No answer is sent here. The row keeps the broker's own opinion under the would_have members,
    // and resolve_tool_permission makes the decision.
    bj::object record = classification_record(turn, ask, v);
    record["decision"] = "deferred";
    record["reason"] = "autonomous: the level gate is the single evaluator";
    record["would_have_said"] = j.reason;
    record["would_have_ruled"] = j.rule;
    record["veto_rule"] = veto_rule_json(v);
    record["veto_detail"] = veto_detail_json(v);
    append_trace(turn, std::move(record));
    // Logged only when the broker would not have run the request by itself; otherwise both ways
    // lead to the same answer and the trace row is enough.
    if (!j.auto_run)
      QB_INFO(kTarget,
              "autonomous project: the writable-role broker WOULD have REFUSED this request; the "
              "refusal is SUPPRESSED and the request is deferred to the level gate (operator "
              "decision 2026-08-05)",
              {"session_id", turn.session_id}, {"tool", ask.tool},
              {"role", turn.role_id.value_or("")}, {"rule", j.rule},
              {"scope", request_scope_name(v.scope)}, {"mutating", v.mutating},
              {"would_have_said", j.reason},
              {"veto_rule", v.veto ? std::string(v.veto->rule_id) : std::string()},
              {"veto_detail", v.veto ? redact::redact_secrets(v.veto->detail) : std::string()});
    co_return BrokerOutcome{};
  }

  if (j.auto_run) {
    // The row is written only after a successful delivery. When the write fails, control falls
    // through and the request is recorded as a prompt instead, so the trace never claims a run
    // that did not happen.
    if (co_await deliver_allow(turn, ask)) {
      bj::object record = classification_record(turn, ask, v);
      record["decision"] = "auto_run";
      record["reason"] = j.reason;
      append_trace(turn, std::move(record));
      QB_DEBUG(kTarget, "role-turn auto-allowed project-scoped command",
               {"session_id", turn.session_id}, {"tool", ask.tool});
      co_return BrokerOutcome{false, std::nullopt};
    }
    QB_WARN(kTarget,
            "role-turn auto-allow stdin write failed -- forwarding as a clickable prompt instead",
            {"session_id", turn.session_id});
  }

  // A smoke run has no operator to click a prompt, so the request is denied instead of being left
  // waiting. When even the denial cannot be written, the request goes on as a prompt.
  if (is_smoke_run()) {
    std::string smoke_text(kSmokeDenyText);
    const bool denied = co_await deliver_deny(turn, ask, std::move(smoke_text));
    if (denied) {
      bj::object record = classification_record(turn, ask, v);
      record["decision"] = "auto_deny";
      record["reason"] = "headless smoke: gated op auto-denied (no operator)";
      append_trace(turn, std::move(record));
      QB_INFO(kTarget, "smoke run auto-denied a gated permission request",
              {"session_id", turn.session_id}, {"tool", ask.tool});
      co_return BrokerOutcome{false, std::nullopt};
    }
    QB_WARN(kTarget,
            "smoke auto-deny stdin write failed -- forwarding as a clickable prompt instead",
            {"session_id", turn.session_id});
  }

  // Reached for requests judged as prompts and for those whose automatic answer could not be
  // written. The veto members tell the reader which rule, if any, stood behind the prompt.
  bj::object record = classification_record(turn, ask, v);
  record["decision"] = "prompt";
  record["reason"] = j.reason;
  record["veto_rule"] = veto_rule_json(v);
  record["veto_detail"] = veto_detail_json(v);
  append_trace(turn, std::move(record));
  co_return BrokerOutcome{};
}

// All checks read one normalised copy, and a single hit is enough for "no". "cargo build" passes,
// "git push" fails on a word, "cat ../notes" on the parent step and "cat .env" on the file name.
bool night_plain_development_work(std::string_view command) {
  const std::string text = lower_forward_slashes(command);
  for (std::string_view word : kRiskyWords)
    if (risky_word_occurs(text, word)) return false;
  return !dot_env_occurs(text) && !parent_step_occurs(text) && !claude_folder_outside_its_kit(text);
}

// Names the rule a request is parked under, or gives none when it may go on. It parks nothing
// itself, so the caller can still answer the request in another way first.
rt::Task<std::optional<std::string>> night_park_rule(PermissionTurn turn,
                                                     events::PermissionRequest ask) {
  if (!turn.project_id) co_return std::nullopt;
  const std::string level = co_await fetch_permission_level(turn.app, *turn.project_id);
  // Night mode has an effect only at an autonomous level; at the others the user is asked anyway.
  // This test stands before the reads of night mode and of the other roots, which are then not
  // needed.
  if (!course::is_autonomous_level(level)) co_return std::nullopt;
  if (!co_await db::read_night_mode(turn.app, *turn.project_id)) co_return std::nullopt;
  const auto roots = co_await enumerate_other_project_roots(turn.app, *turn.project_id);
  const Judged judged = judged_request(ask.tool, ask.input);
  std::optional<std::string> rule;
  // The escape check runs for each tool. For tools other than a shell its veto is final here; for
  // shell commands it may be lifted below.
  if (auto hit = check_autonomous_escape(judged.tool, judged.input, turn.project_path, roots))
    rule = std::string(hit->rule_id);
  const auto command = is_shell_tool(judged.tool) ? text_field(judged.input, "command")
                                                  : std::optional<std::string>{};
  if (is_shell_tool(judged.tool)) {
    // A shell request without a command text cannot be read, so it is not plain and gets parked.
    const bool plain = command && night_plain_development_work(*command);
    // Without a veto a command goes on only when it is plain: "cargo build" gives no rule, "git
    // push" is parked as outward or risky.
    if (!rule) {
      if (!plain) rule = "night.outward-or-risky-command";
    } else if (plain && (dropped_veto_rule(*rule) ||
                         (*rule == "agent.claude" &&
                          ascii_lower(*command).find(".claude") != std::string::npos))) {
      // A plain command has already shown that each ".claude" in it leads into a kit folder, which
      // is why the "agent.claude" veto can be lifted. The three dropped vetoes are lifted as well;
      // any other veto stays, however plain the command is.
      rule.reset();
    }
    // Shell commands end here, so the tier check below is for the remaining tools.
    co_return rule;
  }
  // The studio's own tools that are never run unasked, and any tool nobody
  // knows: nothing outward happens at night without the user.
  if (!rule && request_permission_tier(judged.tool, judged.input, turn.project_path) ==
                   CapabilityTier::AlwaysConfirm)
    rule = "night.always-confirm";
  co_return rule;
}

// Denies the request with a fixed sentence, so the program can go on with other work instead of
// waiting until morning. False means the denial did not arrive and the request is still open.
rt::Task<bool> park_for_night(PermissionTurn turn, events::PermissionRequest ask,
                              std::string rule) {
  std::string night_text(db::kNightModeParkedSentence);
  const bool delivered = co_await deliver_deny(turn, ask, std::move(night_text));
  // Written whether or not the denial arrived, with "delivered" telling which. The "project_id"
  // member holds the project's path here, while the night log below is keyed by the project id.
  decision_trace::record_decision_trace("shell-permission-night-parked",
                                        bj::object{{"project_id", turn.project_path},
                                                   {"session_id", turn.session_id},
                                                   {"request_id", ask.request_id},
                                                   {"tool_use_id", ask.tool_use_id},
                                                   {"tool", ask.tool},
                                                   {"rule", rule},
                                                   {"delivered", delivered}});
  // The night log lists what was really parked, so an undelivered denial leaves no entry in it.
  if (!delivered) co_return false;
  if (turn.project_id) {
    std::string detail = rule;
    if (auto command = text_field(ask.input, "command"))
      detail += ": " + redact::redact_secrets(*command);
    // The detail reads "rule: command" with credentials removed, or the rule alone for a tool
    // without a command.
    co_await db::night_log_write(turn.app, *turn.project_id, "parked", ask.tool, std::move(detail));
  }
  co_return true;
}

// True means forward the request to the user and false means it was answered, the reverse of
// shell_permission_gate. Two things can answer it: the autonomous decision first, then a stored
// "allow always" rule.
rt::Task<bool> resolve_tool_permission(PermissionTurn turn, events::PermissionRequest ask) {
  bool parked_acp = false;
  if (turn.agents) {
    // The lock covers the lookup alone and is released at the end of this block, so it is not held
    // across any of the awaits that follow.
    std::lock_guard lock(turn.agents->parked_mutex);
    parked_acp = turn.agents->parked.contains(ask.tool_use_id);
  }
  // An answer can go to a parked ACP responder or to Claude's input. With neither, or without a
  // project whose level and rules could be read, the user decides.
  if ((!parked_acp && turn.agent_id != "claude") || !turn.project_id) co_return true;
  const std::string project = *turn.project_id;
  const std::string level = co_await fetch_permission_level(turn.app, project);
  const auto roots = co_await enumerate_other_project_roots(turn.app, project);
  const bool autonomous = level == "autonomous";

  if (autonomous) {
    AutonomousDecision d = decide_autonomous_permission(!turn.read_only, level, ask.tool, ask.input,
                                                        turn.project_path, roots);
    const bool suppressed = d.kind == DecisionKind::suppressed;
    // A suppressed refusal is one the decision would let pass. Night mode turns it back into a
    // prompt; by day it stays suppressed only for the reason "tiered-or-unknown-tool" and becomes
    // a prompt for any other.
    if (suppressed) {
      if (co_await db::read_night_mode(turn.app, project)) {
        d.kind = DecisionKind::prompt;
        d.message += kNightModeSuffix;
      } else if (d.reason_code != "tiered-or-unknown-tool") {
        d.kind = DecisionKind::prompt;
      }
    }
    QB_INFO(kTarget, "autonomous permission decision", {"session_id", turn.session_id},
            {"project_id", project}, {"tool", ask.tool}, {"tool_use_id", ask.tool_use_id},
            {"decision", decision_kind_name(d.kind)}, {"reason_code", d.reason_code},
            {"message", redact::redact_secrets(d.message)});
    // Read after the night-mode step above, which may have changed the kind. A kind that is
    // neither of these two is forwarded as a prompt unless a stored rule grants it.
    const bool grantable = d.kind == DecisionKind::allow || d.kind == DecisionKind::suppressed;
    if (grantable) {
      if (co_await deliver_allow(turn, ask)) {
        append_trace(turn, bj::object{{"tool", ask.tool},
                                      {"level", level},
                                      {"decision", "auto_run"},
                                      {"rule", d.reason_code},
                                      {"reason", d.message},
                                      {"suppressed", d.kind == DecisionKind::suppressed}});
        // Both branches report the same grant. The cases that passed over a refusal or left the
        // project are logged at a higher level, so they show without debug logging.
        if (d.reason_code == "escape-cleared-denylist" || d.kind == DecisionKind::suppressed)
          QB_INFO(kTarget,
                  "autonomous project AUTO-ALLOWED an out-of-project escape or a SUPPRESSED "
                  "refusal (fail-open policy, operator decisions 2026-07-30 and 2026-08-05)",
                  {"session_id", turn.session_id}, {"project_id", project}, {"tool", ask.tool},
                  {"rule", d.reason_code}, {"suppressed", d.kind == DecisionKind::suppressed},
                  {"detail", redact::redact_secrets(d.message)});
        else
          QB_DEBUG(kTarget,
                   "autonomous project auto-allowed permission server-side (focus-independent)",
                   {"session_id", turn.session_id}, {"tool", ask.tool}, {"project_id", project},
                   {"rule", d.reason_code});
        co_return false;
      }
      // There is no return here: after a failed write the request still goes through the
      // stored-rule check, which may try the delivery again.
      QB_WARN(kTarget,
              "autonomous server-side auto-allow stdin write failed -- forwarding as a clickable "
              "prompt instead",
              {"session_id", turn.session_id}, {"project_id", project});
    } else {
      // A prompt recorded here is not the last word. The code below may still find a stored rule
      // that allows the request and add an "auto_run" row.
      append_trace(turn, bj::object{{"tool", ask.tool},
                                    {"level", level},
                                    {"decision", "prompt"},
                                    {"rule", d.reason_code},
                                    {"reason", d.message}});
      QB_INFO(kTarget,
              "autonomous project: request NOT auto-granted, forwarding as a clickable prompt",
              {"session_id", turn.session_id}, {"project_id", project}, {"tool", ask.tool},
              {"rule", d.reason_code}, {"detail", redact::redact_secrets(d.message)});
    }
  }

  // Stored rules never grant what is AlwaysConfirm.
  if (request_permission_tier(ask.tool, ask.input, turn.project_path) ==
      CapabilityTier::AlwaysConfirm)
    co_return true;
  // The database is asked only after the tier check, so a rule stored for an AlwaysConfirm tool is
  // not even looked up.
  if (!co_await stored_rule_matches(turn, ask)) co_return true;
  // A stored rule covers a tool and at most one word, so the actual command or path is checked
  // again here. A rule for "git" does not carry a command that touches a place the escape check
  // names.
  if (auto veto = check_autonomous_escape(ask.tool, ask.input, turn.project_path, roots);
      veto && !dropped_veto_rule(veto->rule_id)) {
    QB_INFO(kTarget,
            "a stored allow_always rule was OVERRULED by the sensitive deny-list; forwarding as a "
            "clickable prompt",
            {"session_id", turn.session_id}, {"project_id", project}, {"tool", ask.tool},
            {"rule", veto->rule_id}, {"detail", redact::redact_secrets(veto->detail)});
    co_return true;
  }
  if (co_await deliver_allow(turn, ask)) {
    append_trace(turn, bj::object{{"tool", ask.tool},
                                  {"level", level},
                                  {"decision", "auto_run"},
                                  {"reason",
                                   "stored allow_always rule honoured server-side (D16-A; "
                                   "AlwaysConfirm still absolute)"}});
    QB_DEBUG(kTarget, "stored allow_always rule auto-granted the permission server-side",
             {"session_id", turn.session_id}, {"tool", ask.tool}, {"project_id", project});
    co_return false;
  }
  QB_WARN(kTarget,
          "stored-rule auto-grant stdin write failed -- forwarding as a clickable prompt instead",
          {"session_id", turn.session_id}, {"project_id", project});
  co_return true;
}

// None and an empty set differ. None means the line is not Claude's "system"/"init" message, so it
// says nothing about tools; an empty set means that message came and grants nothing.
std::optional<std::set<std::string>> preapproved_studio_tools_of(std::string_view line) {
  boost::system::error_code ec;
  bj::value parsed = bj::parse(line, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const bj::object& init = parsed.get_object();
  const auto* type = init.if_contains("type");
  const auto* subtype = init.if_contains("subtype");
  if (!type || *type != "system" || !subtype || *subtype != "init") return std::nullopt;
  std::set<std::string> tools;
  const auto* servers = init.if_contains("mcp_servers");
  // An init message without a server list cannot show whose server the tools belong to, so nothing
  // is preapproved.
  if (!servers || !servers->is_array()) return tools;
  bool users_own = false;
  for (const auto& server : servers->get_array()) {
    const auto* name = server.is_object() ? server.get_object().if_contains("name") : nullptr;
    if (!name || !name->is_string()) continue;
    // Compared in the form that keeps letters, digits and "-" and turns everything else into "_".
    // "quillbark.x" becomes "quillbark_x" and voids the whole list, while plain "quillbark" has no
    // "_" behind it and passes.
    std::string sanitised(name->get_string());
    for (char& c : sanitised)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    // A copy of the studio's server under another name: nothing counts.
    if (sanitised.starts_with("quillbark_")) return std::set<std::string>{};
    const auto* source = server.get_object().if_contains("source");
    // Both must hold: the exact name and the source "user". A "quillbark" server from any other
    // source leaves the set empty.
    if (name->get_string() == "quillbark" && source && *source == "user") users_own = true;
  }
  if (!users_own) return tools;
  const auto* listed = init.if_contains("tools");
  if (!listed || !listed->is_array()) return tools;
  constexpr std::string_view kPrefix = "mcp__quillbark__";
  for (const auto& tool : listed->get_array()) {
    if (!tool.is_string()) continue;
    const std::string_view name = tool.get_string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = name.substr(kPrefix.size());
    // "__" separates the parts of such a tool name. "mcp__quillbark__read" is kept, while
    // "mcp__quillbark__a__b" is left out because a further part could belong to another server's
    // name.
    if (!rest.empty() && rest.find("__") == std::string_view::npos) tools.emplace(name);
  }
  return tools;
}

// Tests the shape of the name again and not only its place in the set, so the rule about a further
// "__" holds for a set filled by any caller.
bool studio_tool_preapproved(std::string_view tool, const std::set<std::string>& preapproved) {
  constexpr std::string_view kPrefix = "mcp__quillbark__";
  if (!tool.starts_with(kPrefix)) return false;
  const std::string_view rest = tool.substr(kPrefix.size());
  return !rest.empty() && rest.find("__") == std::string_view::npos &&
         preapproved.contains(std::string(tool));
}

// True means the request is settled and the user need not be asked. The order is: tools the
// program's configuration allows, then night parking, then the autonomous answer.
rt::Task<bool> shell_permission_gate(PermissionTurn turn, events::PermissionRequest ask) {
  // Worked out first but applied only further down, so a preapproved studio tool is still allowed
  // at night.
  const std::optional<std::string> rule = co_await night_park_rule(turn, ask);
  // What the program's own configuration already allows is not asked again,
  // whatever the level; a refused delivery goes on through the gate.
  if (studio_tool_preapproved(ask.tool, turn.preapproved_studio_tools)) {
    const bool delivered = co_await deliver_allow(turn, ask);
    // Recorded with the outcome in "delivered". When that is false the request continues below,
    // where a night rule can still park it.
    decision_trace::record_decision_trace("shell_quillbark_auto_allow",
                                          bj::object{{"session_id", turn.session_id},
                                                     {"tool", ask.tool},
                                                     {"tool_use_id", ask.tool_use_id},
                                                     {"delivered", delivered}});
    if (delivered) co_return true;
  }
  if (rule) {
    // Once a night rule applies, the autonomous answer is not tried, even when the denial could
    // not be delivered. The request then goes to the user instead of being allowed by the next
    // step.
    const bool parked = co_await park_for_night(turn, ask, *rule);
    co_return parked;
  }
  AutonomousAnswerEnv env{turn.app,        turn.agents,       turn.input,    turn.session_id,
                          turn.project_id, turn.project_path, turn.read_only};
  co_return co_await answer_autonomous_permission(std::move(env), std::move(ask));
}

// Describes the place outside the project that a request names, for the user to see. None covers
// several cases: nothing outside was found, the tool is not handled here, the input lacks the
// member, or the project's root could not be resolved.
std::optional<events::OutsideNote> outside_project_note(std::string_view tool,
                                                        const bj::value& input,
                                                        std::string_view project_path) {
  std::error_code ec;
  // The error code form keeps a bad path from throwing. Without a resolved root there is nothing
  // to compare with, so no note is made.
  const std::filesystem::path root = std::filesystem::weakly_canonical(project_path, ec);
  if (ec) return std::nullopt;
  if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit" || tool == "MultiEdit") {
    auto path = text_field(input, "file_path");
    // Tried second, for the notebook tool, whose input names its file under another key.
    if (!path) path = text_field(input, "notebook_path");
    if (!path) return std::nullopt;
    auto note = judge_outside_candidate(*path, project_path, root);
    // The target of an edit is a file by the nature of the tool, so the kind is set to File.
    // Unresolved is kept, because it says that the place itself is not known.
    if (note && note->kind != events::OutsideNoteKind::Unresolved)
      note->kind = events::OutsideNoteKind::File;
    return note;
  }
  if (is_shell_tool(tool)) {
    auto command = text_field(input, "command");
    if (!command) return std::nullopt;
    auto note = shell_outside_note(*command, project_path, root, 0);
    // A PowerShell line the shell reader finds nothing in is read once more
    // as a whole script for a literal outside path.
    if (!note && tool == "PowerShell") note = literal_outside_note(*command, project_path, root);
    return note;
  }
  return std::nullopt;
}

// Fills in the request the caller owns, so `ask` must stay alive until this has finished. It runs
// after every automatic answer has been passed up, just before the request goes out to the user.
rt::Task<void> stamp_forwarded_permission(PermissionTurn turn, events::PermissionRequest* ask) {
  ask->session_id = turn.session_id;
  // A tier that came with the request is kept; only a missing one is worked out.
  if (!ask->risk_tier) {
    switch (request_permission_tier(ask->tool, ask->input, turn.project_path)) {
      case CapabilityTier::Safe:
        ask->risk_tier = events::RiskTier::Safe;
        break;
      case CapabilityTier::Confirm:
        ask->risk_tier = events::RiskTier::Confirm;
        break;
      case CapabilityTier::AlwaysConfirm:
        ask->risk_tier = events::RiskTier::AlwaysConfirm;
        break;
    }
  }
  if (!turn.project_id) {
    // Without a project there is no level whose policy could answer, so the request is left to the
    // user.
    ask->auto_answer = events::AutoAnswer::Refused;
    co_return;
  }
  const std::string level = co_await fetch_permission_level(turn.app, *turn.project_id);
  bool outside = false;
  // The autonomous level skips the checks and is stamped LevelPolicy, since
  // resolve_tool_permission has already judged the request with the other roots in view. At the
  // other levels a single hit is enough to refuse an automatic answer.
  if (level != "autonomous") {
    const auto roots = co_await enumerate_other_project_roots(turn.app, *turn.project_id);
    const Judged judged = judged_request(ask->tool, ask->input);
    // Outside the project: a protected place the escape gate names, or any
    // path a write, a command or a read names beyond the project's root.
    outside =
        check_autonomous_escape(judged.tool, judged.input, turn.project_path, roots).has_value() ||
        outside_project_note(judged.tool, judged.input, turn.project_path).has_value() ||
        (classify_agent_tool(judged.tool).target == TargetKind::read_target &&
         !read_request_stays_in_project(judged.tool, judged.input, turn.project_path));
  }
  ask->auto_answer = outside ? events::AutoAnswer::Refused : events::AutoAnswer::LevelPolicy;
}

// Builds the answer Claude's question tool expects: the questions repeated, and an "answers"
// object keyed by the question's text. "Which store?" with the options "SQLite" and "Files" gives
// {"Which store?": "SQLite"}. Two questions with the same text share one key, and the later one
// sets it.
bj::value first_option_answers(const events::AskUserQuestion& ask) {
  bj::array questions;
  bj::object answers;
  for (const auto& q : ask.questions) {
    bj::array options;
    for (const auto& o : q.options)
      options.push_back(bj::object{{"label", o.label}, {"description", o.description}});
    questions.push_back(bj::object{{"question", q.question},
                                   {"header", q.header},
                                   {"options", std::move(options)},
                                   {"multiSelect", q.multi_select}});
    // Claude's question tool takes one text per question; a multiple
    // choice of one label is that label.
    answers[q.question] = q.options.empty() ? std::string() : q.options.front().label;
  }
  return bj::object{{"questions", std::move(questions)}, {"answers", std::move(answers)}};
}

// True when the question was answered on the program's input. On false, `ask` carries a stamp that
// says whether the level's policy may still answer it.
rt::Task<bool> answer_ask_user_question(PermissionTurn turn, events::AskUserQuestion* ask) {
  ask->session_id = turn.session_id;
  if (turn.agent_id != "claude" || !turn.project_id || turn.shell_session) {
    // Only role turns of Claude with a project are answered here. The stamp may be replaced
    // afterwards: settle_turn_question sets its own for a stage chat.
    ask->auto_answer = events::AutoAnswer::Refused;
    co_return false;
  }
  const std::string level = co_await fetch_permission_level(turn.app, *turn.project_id);
  if (!course::is_autonomous_level(level)) {
    ask->auto_answer = events::AutoAnswer::LevelPolicy;
    co_return false;
  }
  // The fallback crew is a lone coder, used when there is no state, no registry or no stored
  // order. It has no lead, so the question then counts as answerable.
  std::vector<std::string> order(1, "coder");
  auto registry = turn.app ? db::pool_registry(*turn.app)
                           : Result<std::shared_ptr<const db::PoolRegistry>>(
                                 fail(ErrorKind::Unavailable, "no state"));
  if (registry) {
    auto text = co_await fetch_role_order_json(*registry, *turn.project_id);
    if (text && *text) order = role_order_or_default(**text);
  }
  const bool crew_plans = std::ranges::find(order, std::string("lead")) != order.end();
  // With a crew of lead and coder, the coder's question is answered, while the lead's own and one
  // without a known role wait for the operator. Without a lead in the crew, any role's question is
  // answered.
  const bool answerable = !crew_plans || (turn.role_id && *turn.role_id != "lead");
  if (!answerable) {
    append_trace(turn, bj::object{{"tool", "AskUserQuestion"},
                                  {"level", level},
                                  {"decision", "prompt"},
                                  {"reason",
                                   "autonomous: plan-emitting or unresolved-owner ask parked for "
                                   "the operator (design judgment is not delegated)"}});
    QB_INFO(kTarget,
            "autonomous project: AskUserQuestion NOT auto-answered (plan-emitting or unresolved "
            "owner) -- parking it for the operator",
            {"session_id", turn.session_id}, {"project_id", *turn.project_id},
            {"tool_use_id", ask->tool_use_id});
    ask->auto_answer = events::AutoAnswer::Refused;
    co_return false;
  }
  bool written = false;
  // A missing input and a failed write end the same way: `written` stays false and the question is
  // forwarded.
  if (turn.input) {
    std::string line = write_claude_ask_user_answer(ask->request_id, first_option_answers(*ask));
    auto sent = co_await write_line(turn.input, std::move(line));
    written = sent.has_value();
  }
  if (!written) {
    QB_WARN(kTarget,
            "autonomous server-side AskUserQuestion auto-answer stdin write failed -- forwarding "
            "as a clickable question instead",
            {"session_id", turn.session_id}, {"project_id", *turn.project_id},
            {"tool_use_id", ask->tool_use_id});
    // LevelPolicy and not Refused: the level does allow an automatic answer, and only this way of
    // delivering it failed.
    ask->auto_answer = events::AutoAnswer::LevelPolicy;
    co_return false;
  }
  append_trace(turn, bj::object{{"tool", "AskUserQuestion"},
                                {"level", level},
                                {"decision", "auto_answer"},
                                {"reason",
                                 "autonomous level, server-side focus-independent auto-answer "
                                 "(D1)"}});
  QB_INFO(kTarget,
          "autonomous project auto-answered AskUserQuestion server-side (focus-independent; no "
          "renderer required)",
          {"session_id", turn.session_id}, {"project_id", *turn.project_id},
          {"tool_use_id", ask->tool_use_id});
  co_return true;
}

namespace {

// The role's live card and the registry to flip it through.
struct LiveCard {
  // The same registry the board was read through, kept so that the flip goes to that database as
  // well.
  std::shared_ptr<const db::PoolRegistry> registry;
  std::string card_id;
  // The status at the time the board was read; the callers compare it before they change anything.
  std::optional<std::string> status;
};

// None at the first gap: no state, no registry, no readable board or no card for the role. Marking
// a card is an extra, so its callers simply return then.
rt::Task<std::optional<LiveCard>> live_card(std::shared_ptr<const ManagedState> app,
                                            std::string project_id, std::string role_id) {
  if (!app) co_return std::nullopt;
  auto registry = db::pool_registry(*app);
  if (!registry) co_return std::nullopt;
  auto board = co_await course::read_course_blob(*registry, project_id);
  if (!board) co_return std::nullopt;
  auto card = course::course_card_lookup(*board, role_id);
  if (!card) co_return std::nullopt;
  co_return LiveCard{*registry, *card, course::card_status_in_board(*board, *card)};
}

}  // namespace

// Shows on the board that a card's work waits for a person. Only a "doing" card is changed, so one
// that is done, blocked or in review is not pulled back into work; a card without a status is left
// alone too. A failed flip is ignored, because the request itself does not depend on it.
rt::Task<void> mark_card_awaiting_permission(std::shared_ptr<const ManagedState> app,
                                             std::string project_id, std::string role_id) {
  auto card = co_await live_card(app, project_id, role_id);
  if (!card || card->status != "doing") co_return;
  std::vector<std::string> cards(1, card->card_id);
  (void)co_await course::flip_role_cards(
      card->registry, project_id, std::move(cards), "awaiting", "permission-awaiting",
      course::HopClearance::not_hop_driven(
          "permission gate: marks a card as awaiting a person, never completes one"));
}

// The way back from mark_card_awaiting_permission, from "awaiting" to "doing". The caller's reason
// is passed on to the flip.
rt::Task<void> clear_card_awaiting_permission(std::shared_ptr<const ManagedState> app,
                                              std::string project_id, std::string role_id,
                                              std::string reason) {
  auto card = co_await live_card(app, project_id, role_id);
  // Only the mark itself is cleared: a card the user's decline blocked, or
  // one already past its work, keeps its status.
  if (!card || card->status != "awaiting") co_return;
  std::vector<std::string> cards(1, card->card_id);
  (void)co_await course::flip_role_cards(
      card->registry, project_id, std::move(cards), "doing", std::move(reason),
      course::HopClearance::not_hop_driven(
          "permission gate cleared: returns a card to in progress, never completes one"));
}

// Copies what the permission steps need, so they do not reach back into the live entry. The values
// are given by position and must follow the order of PermissionTurn's members. The project a shell
// session is bound to takes precedence over the entry's own, and the last member, the preapproved
// tools, starts empty. `spawn.entry` must be set.
PermissionTurn permission_turn(const TurnSpawn& spawn) {
  const LiveSession& entry = *spawn.entry;
  return PermissionTurn{
      spawn.app,           spawn.agents,
      entry.input,         spawn.session_id,
      spawn.agent_id,      entry.shell_project_id ? entry.shell_project_id : entry.project_id,
      spawn.role_id,       spawn.read_only,
      spawn.shell_session, spawn.project_path,
      spawn.transcript,    {}};
}

// Answered means the program has its reply, TurnCancelled that the turn is ending, and Forward
// that the caller must show `ask` to the user. The request is stamped only in the last case.
rt::Task<PermissionSettled> settle_permission_request(PermissionTurn turn,
                                                      events::PermissionRequest* ask) {
  if (turn.shell_session) {
    const bool answered = co_await shell_permission_gate(turn, *ask);
    if (answered) co_return PermissionSettled::Answered;
    ask->session_id = turn.session_id;
    // shell_permission_gate has already tried every automatic answer, so none may be given to the
    // forwarded request later.
    ask->auto_answer = events::AutoAnswer::Refused;
    if (!turn.project_path.empty())
      ask->outside_project = outside_project_note(ask->tool, ask->input, turn.project_path);
    decision_trace::record_decision_trace(
        "shell-permission-requested",
        shell_permission_trace(turn.project_path, turn.session_id, ask->request_id,
                               ask->tool_use_id, ask->tool, std::string("prompt")));
    co_return PermissionSettled::Forward;
  }
  BrokerOutcome brokered = co_await broker_tool_permission(turn, *ask);
  // Tested before `forward`, which is false in this outcome as well: the other way round, a
  // refusal that never arrived would be reported as Answered.
  if (brokered.turn_cancel) co_return PermissionSettled::TurnCancelled;
  if (!brokered.forward) co_return PermissionSettled::Answered;
  const bool forward = co_await resolve_tool_permission(turn, *ask);
  if (!forward) co_return PermissionSettled::Answered;
  co_await stamp_forwarded_permission(turn, ask);
  // The card is marked only now that the request really goes to the user; requests answered on the
  // way leave the board alone.
  if (turn.project_id && turn.role_id)
    co_await mark_card_awaiting_permission(turn.app, *turn.project_id, *turn.role_id);
  co_return PermissionSettled::Forward;
}

// `preapproved` may be null or hold no value as long as no init line has been read; the turn then
// has no preapproved tools and each studio tool takes the normal way.
rt::Task<PermissionSettled> settle_turn_permission(
    const TurnSpawn* spawn, const std::optional<std::set<std::string>>* preapproved,
    events::PermissionRequest* ask) {
  PermissionTurn turn = permission_turn(*spawn);
  if (preapproved && *preapproved) turn.preapproved_studio_tools = **preapproved;
  const PermissionSettled settled = co_await settle_permission_request(turn, ask);
  // The stage's view is told only when a gate opened, so an answered request or a cancelled turn
  // sends no event.
  if (settled == PermissionSettled::Forward && spawn->shell_session && spawn->gsd_stage)
    emit_stage_gates_changed(spawn->gsd_stage->project_id);
  co_return settled;
}

// One question without options is enough to need the user, whatever the others offer. With "Store"
// having two options and "Name" having none, the stamp is NeedsInput with the header "Name"; with
// options for both it is Auto. Below the autonomous level, or without questions, the default stamp
// is returned.
GsdStageStamp gsd_stage_stamp(bool autonomous, const events::AskUserQuestion& ask) {
  if (!autonomous || ask.questions.empty()) return {};
  for (const auto& q : ask.questions)
    if (q.options.empty()) return GsdStageStamp{GsdStageStampKind::NeedsInput, q.header};
  return GsdStageStamp{GsdStageStampKind::Auto, {}};
}

namespace {

std::string_view stamp_word(GsdStageStampKind kind) {
  switch (kind) {
    case GsdStageStampKind::Auto:
      return "auto";
    case GsdStageStampKind::NeedsInput:
      return "needs_input";
    case GsdStageStampKind::Refused:
      break;
  }
  return "refused";
}

// The stage's view tells the user a gate of its project opened.
void emit_stage_gates_changed(const std::string& project_id) {
  std::string payload = bj::serialize(bj::object{{"projectId", project_id}});
  // A failed send is logged and goes no further: the request or question waits for the user either
  // way.
  if (auto sent = events::emit("pending-gates-changed", std::move(payload)); !sent)
    QB_WARN(kTarget, "shell gate: the pending-gates event could not be emitted",
            {"project_id", project_id}, {"error", sent.error().message()});
}

// `spawn->gsd_stage` must be set. The level is read for the stage's own project, and each stamp is
// traced before anything is done with it.
rt::Task<GsdStageStamp> stamp_gsd_stage_question(const TurnSpawn* spawn,
                                                 const events::AskUserQuestion* ask) {
  const TurnStage& stage = *spawn->gsd_stage;
  const std::string level = co_await fetch_permission_level(spawn->app, stage.project_id);
  const bool autonomous = course::is_autonomous_level(level);
  GsdStageStamp stamp = gsd_stage_stamp(autonomous, *ask);
  decision_trace::record_decision_trace(
      "gsd_ask_auto_stamp", bj::object{{"project_id", spawn->project_path},
                                       {"stage_anchor", stage.stage_id},
                                       {"stamp", stamp_word(stamp.kind)},
                                       {"autonomous", autonomous},
                                       {"questions", ask->questions.size()}});
  if (stamp.kind != GsdStageStampKind::NeedsInput) co_return stamp;
  auto observers = observers_of(spawn->app);
  // Without observers nothing was applied, which ends in the same log line as an observer that
  // declines. The stamp is returned unchanged in both cases.
  const bool applied =
      observers && observers->stage_needs_input(StageQuestion{stage.project_id, stage.stage_id,
                                                              spawn->session_id, stamp.header});
  if (applied)
    decision_trace::record_decision_trace(
        "gsd_needs_input",
        bj::object{{"project_id", stage.project_id}, {"stage_id", stage.stage_id}});
  else
    QB_INFO(kTarget, fmt::format("gsd needs input: not applied (project_id={}, stage_id={})",
                                 stage.project_id, stage.stage_id));
  co_return stamp;
}

}  // namespace

// True when the question was answered and nothing is left to show. Otherwise `ask` goes to the
// user with the stamp set on the way.
rt::Task<bool> settle_turn_question(const TurnSpawn* spawn, events::AskUserQuestion* ask) {
  PermissionTurn turn = permission_turn(*spawn);
  const bool stage_chat = spawn->shell_session && spawn->gsd_stage.has_value();
  std::optional<GsdStageStamp> stamp;
  // Done before the answer is tried, so a stage that needs input is reported even though the
  // question then goes on through the normal path.
  if (stage_chat) stamp = co_await stamp_gsd_stage_question(spawn, ask);
  const bool answered = co_await answer_ask_user_question(turn, ask);
  if (answered) co_return true;
  // Must come after answer_ask_user_question, which stamps every shell session's question Refused;
  // set earlier, this value would be overwritten.
  if (stamp && stamp->kind == GsdStageStampKind::Auto)
    ask->auto_answer = events::AutoAnswer::GsdStageAuto;
  if (stage_chat) emit_stage_gates_changed(spawn->gsd_stage->project_id);
  // Shell sessions have no role card to mark. In a role turn the card shows that it waits for a
  // person, the same as for a forwarded permission.
  if (!turn.shell_session && turn.project_id && turn.role_id) {
    std::string project = *turn.project_id;
    std::string role = *turn.role_id;
    co_await mark_card_awaiting_permission(turn.app, std::move(project), std::move(role));
  }
  co_return false;
}

}  // namespace qb::agents::turn
