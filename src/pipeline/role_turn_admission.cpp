/*
 * Admits one role turn: it decides whether the turn may start, gathers seat, model, board and
 * prompt, and then starts an agent session. The checks run in a fixed order, from the engine and
 * pause gates through the claim on the working tree to the seat, program, design and model checks.
 * The engine ticket is held until the function returns, and the tree claim is released by a guard
 * on any exit before the final success. Refusals come back as errors, while several lookups that
 * fail only log a warning and leave the turn with less context. Helpers above the main function
 * read project files without following links and build the brief and the task list that are
 * appended to the prompt.
 */
#include "pipeline/role_turn_admission.h"

#include "pipeline/card_binding.h"
#include "pipeline/design_blocks.h"
#include "pipeline/design_first_gate.h"
#include "pipeline/design_identity.h"
#include "pipeline/operator_acts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <variant>

#include "agents/claude_stdin.h"
#include "agents/cli_tools/runner.h"
#include "agents/input/prompt_images.h"
#include "agents/live_cli_sessions.h"
#include "agents/models/turn_model.h"
#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/project_reads.h"
#include "agents/provider_profiles.h"
#include "agents/session_settings.h"
#include "board/board_helpers.h"
#include "board/cold_brief.h"
#include "board/course_store.h"
#include "board/design_gate.h"
#include "board/dispatch_readers.h"
#include "board/ledger/planning_ledger.h"
#include "board/seat_refusal_park.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/seat_agent.h"
#include "core/engine/engine_gate.h"
#include "core/permission/permission_level.h"
#include "core/role_id/role_order.h"
#include "core/role_id/seat_fit.h"
#include "core/role_id/seat_key.h"
#include "pipeline/dispatcher_accessors.h"
#include "db/pool_registry.h"
#include "design/design_presence.h"
#include "log/log.h"
#include "projects/seat_admission.h"
#include "util/git_cmd/status_readers.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::mod";

constexpr std::string_view kTaskHeader = "Your tasks in the active phase:\n";
constexpr std::string_view kMarkerParagraph =
    "Work on ONE task at a time, in the order listed above. When you START a task, write the line "
    "\"quillbark_task: <id> doing\" as plain text on its own line in your reply. When you FINISH "
    "a task, you MUST write the line \"quillbark_task: <id> done\" as plain text on its own line "
    "in your reply immediately, before moving on to the next task. IMPORTANT: this marker is TEXT "
    "you TYPE into your message, not a command. Do NOT run it in a Bash, shell, or terminal tool, "
    "and do NOT wrap it in echo or any tool call. Running it as a command (for example "
    "\"quillbark_task: <id> done\" in a shell) fails with \"command not found\" and the task "
    "never completes. Just print the line as ordinary message text. This machine marker is the "
    "ONLY signal that flips a task to done on the board: reporting a task complete in prose does "
    "NOT complete it. Before you end your turn, print the \"quillbark_task: <id> done\" line for "
    "every task you actually finished. A finished task with no done marker stays stuck and "
    "blocks the whole run.";
constexpr std::size_t kTaskBlockChars = 1200;

// The byte cap of a prompt file, read before its characters are cut.
constexpr std::size_t kPromptFileBytes = 256 * 1024;

// Gives the cards of the first phase whose state is "active"; a later active phase is not looked
// at. Null means no such phase, or a board or card list that is not an array. The pointer leads
// into `board`, so the parsed value must outlive it.
const boost::json::array* active_phase_cards(const boost::json::value& board) {
  const auto* phases = board.if_array();
  if (!phases) return nullptr;
  for (const auto& phase : *phases) {
    const auto* obj = phase.if_object();
    if (!obj) continue;
    const auto* state = obj->if_contains("state");
    if (!state || !state->is_string() || state->get_string() != "active") continue;
    const auto* cards = obj->if_contains("cards");
    return cards ? cards->if_array() : nullptr;
  }
  return nullptr;
}

// A missing member and one that is not text both read as empty, so callers can compare the result
// without a type test of their own.
std::string text_member(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads the whole root-relative path, refusing a link anywhere on the way.
PromptFileRead read_no_follow(const std::string& root, const std::string& relative,
                              std::size_t max_bytes) {
  // Each part of the path is opened relative to the descriptor of the directory before it, so
  // renaming or replacing a directory already passed cannot redirect the rest of the walk. The
  // no-link rule covers the parts below the root; the root itself is opened normally.
  fs::path rel(relative);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A missing root gives no text and an empty reason, the same answer as a missing file, so
  // callers can tell plain absence from a file that was refused.
  if (dir < 0) return {std::nullopt, errno == ENOENT ? "" : "project root unreadable"};
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open from waiting for a writer when the last part is a named pipe; the
    // fstat below then rejects it as not a regular file.
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                           : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(dir, parts[i].c_str(), flags);
    // errno is saved first because the close on the next line may overwrite it.
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      if (err == ENOENT) return {};
      // O_NOFOLLOW reports a link in the last part as ELOOP. A link or plain file in the middle of
      // the path fails the O_DIRECTORY demand instead, which is why ENOTDIR gets the same reason.
      if (err == ELOOP || err == ENOTDIR) return {std::nullopt, "a link or not a regular file"};
      return {std::nullopt, os_error_text(err)};
    }
    dir = next;
  }
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(dir);
    return {std::nullopt, "not a regular file"};
  }
  std::string out;
  // The buffer is the smaller of the cap and the size seen by fstat: with a cap of 262144, a file
  // of 300000 bytes yields its first 262144. A file that grows during the read is still cut at the
  // size seen here, and one that shrinks is handled by the final resize to `got`.
  out.resize(std::min<std::size_t>(max_bytes, static_cast<std::size_t>(st.st_size)));
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so it is repeated until the buffer is full or
  // nothing more comes.
  while (got < out.size()) {
    ssize_t n = ::read(dir, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(dir);
  out.resize(got);
  return {valid_utf8(out), ""};
}

std::optional<std::string> brief_part(const std::string& root, const std::string& relative,
                                      const std::string& project_id) {
  // An absent file stays silent here, since its reason is empty. The warning is kept for files
  // that exist but were refused, and both cases return no text, so the brief just goes without
  // that part.
  PromptFileRead read = read_prompt_file(root, relative, kPromptFileBytes);
  if (!read.skipped.empty())
    QB_WARN(kTarget, "cold_brief: skipped a project file that is not a plain readable file",
            {"project_id", project_id}, {"path", relative}, {"reason", read.skipped});
  return read.text;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

// The board id of the turn's card: the bound id, else the id of the card the
// key names. The key is a card's stableKey when it has one, but the model tier
// and the alloy hint are looked up on the board by id.
std::optional<std::string> card_board_id(const std::optional<std::string>& board_text,
                                         const std::optional<std::string>& bound_card_id,
                                         const std::optional<std::string>& card_key) {
  // A bound id wins without looking at the board. With no key the result is empty, and with no
  // board text the key itself is the best answer available.
  if (bound_card_id || !card_key || !board_text) return bound_card_id ? bound_card_id : card_key;
  auto board = json::parse(*board_text);
  if (!board || !board->is_array()) return card_key;
  // The whole board is searched by stableKey before any card is tried by id, so a stableKey match
  // in a late phase beats an id match in an early one. For example, key "k7" on a card with id
  // "c1" and stableKey "k7" gives "c1".
  for (std::string_view member : {"stableKey", "id"})
    for (const auto& phase : board->get_array()) {
      const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
      if (!cards || !cards->is_array()) continue;
      for (const auto& card : cards->get_array()) {
        if (!card.is_object()) continue;
        const std::string id = text_member(card.get_object(), "id");
        if (!id.empty() && trimmed(text_member(card.get_object(), member)) == *card_key) return id;
      }
    }
  // A key that matches no card is passed on unchanged, so the callers still have a name for the
  // card.
  return card_key;
}

}  // namespace

PromptFileRead read_prompt_file(const std::string& root, const std::string& relative,
                                std::size_t max_bytes) {
  return read_no_follow(root, relative, max_bytes);
}

// Builds the list of open tasks for one role from the active phase. It returns an empty string
// when the board does not parse, has no active phase or holds no matching card, and the caller
// then appends nothing. The work is done in two passes: collect the matching cards in board order,
// then order them by their dependencies.
std::string build_task_block(std::string_view board_text, std::string_view role_name,
                             const std::optional<std::string>& bound_card_id) {
  auto board = json::parse(board_text);
  if (!board) return {};
  const boost::json::array* cards = active_phase_cards(*board);
  if (!cards) return {};
  struct Task {
    std::string id, title;
    std::vector<std::string> deps;
  };
  std::vector<Task> tasks;
  for (const auto& card : *cards) {
    const auto* obj = card.if_object();
    if (!obj) continue;
    const auto* id = obj->if_contains("id");
    if (!id || !id->is_string()) continue;
    if (text_member(*obj, "role") != role_name || text_member(*obj, "status") == "done") continue;
    // A bound card narrows the list to that card alone. It must still belong to the role and not
    // be done, so a bound card that fails either test gives an empty block.
    if (bound_card_id && *bound_card_id != id->get_string()) continue;
    Task t{std::string(id->get_string()), text_member(*obj, "title"), {}};
    if (const auto* deps = obj->if_contains("dependsOn"); deps && deps->is_array())
      for (const auto& d : deps->get_array())
        if (d.is_string()) t.deps.emplace_back(d.get_string());
    tasks.push_back(std::move(t));
  }
  if (tasks.empty()) return {};
  // Dependencies are judged against this set alone, which holds just the cards collected above.
  std::set<std::string> listed;
  for (const auto& t : tasks) listed.insert(t.id);
  // A card comes after the listed cards it depends on; free cards keep board order.
  std::vector<const Task*> ordered;
  std::set<std::string> placed;
  std::vector<bool> done(tasks.size(), false);
  // Each round places the first card that is ready and then starts again from the top, so an
  // earlier card goes in as soon as it is free. For board order A (after C), B, C the rounds place
  // B, then C, then A. A round that places nothing leaves `progress` false and ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (done[i]) continue;
      bool ready = std::all_of(tasks[i].deps.begin(), tasks[i].deps.end(), [&](const auto& d) {
        // A dependency outside the list does not hold a card back. It may be done already, belong
        // to another role or sit in another phase, and waiting for it here could leave the card
        // unplaced.
        return !listed.contains(d) || placed.contains(d);
      });
      if (!ready) continue;
      // These pointers stay valid because `tasks` is not changed after the collecting loop.
      ordered.push_back(&tasks[i]);
      placed.insert(tasks[i].id);
      done[i] = true;
      progress = true;
      break;
    }
  }
  // Cards in a cycle, such as X after Y and Y after X, or a card that depends on itself, are not
  // ready in any round. They are appended in board order, along with cards waiting on them, so no
  // task is lost from the list.
  if (ordered.size() < tasks.size()) {
    std::vector<std::string> unplaced;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (!done[i]) {
        unplaced.push_back(tasks[i].id);
        ordered.push_back(&tasks[i]);
      }
    QB_WARN(kTarget,
            "build_card_block: dependency cycle or unresolvable order; falling back to board "
            "order for remaining cards",
            {"unplaced", fmt::format("{}", fmt::join(unplaced, ","))});
  }
  std::string block(kTaskHeader);
  for (const Task* t : ordered) {
    block += "- " + t->id;
    if (!t->title.empty()) block += ": " + t->title;
    // Only the first listed dependency is named, to keep each task on one short line; the order
    // already respects the others. Unlisted ones are skipped because the reader would find no such
    // task above.
    for (const auto& d : t->deps)
      if (listed.contains(d)) {
        block += " (after: " + d + ")";
        break;
      }
    block += "\n";
  }
  block += kMarkerParagraph;
  return course::truncate_chars_marked(block, kTaskBlockChars);
}

// Reads the project's memory files and hands the trimmed parts to the brief builder. Each part has
// its own character limit, so a long digest cannot crowd out the decisions or the peer notes. A
// part that is missing or blank stays empty. The reads block, which is why the turn start runs
// this as a blocking job.
std::optional<std::string> compose_cold_brief(const std::string& root, std::string_view board,
                                              std::string_view role_name,
                                              const std::string& project_id) {
  std::optional<std::string> decisions, notes_text, digest, recent;
  if (auto text = brief_part(root, ".quillbark/decisions.md", project_id)) {
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // Without a closing newline `end` is npos: substr then takes the whole rest, and the loop
      // stops before remove_prefix could be called with a wrapped-around length.
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!trim_white_space(line).empty()) lines.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (lines.size() > 15) lines.erase(lines.begin(), lines.end() - 15);
    if (!lines.empty())
      decisions = course::truncate_chars_marked(fmt::format("{}", fmt::join(lines, "\n")), 1500);
  }
  std::vector<std::pair<std::string, std::string>> notes;
  std::error_code ec;
  const fs::path roles_dir = fs::path(root) / ".quillbark" / "roles";
  // symlink_status looks at the entry itself, so a link standing in for the roles directory is not
  // walked. This matches the no-link rule that the file reads below apply to every part of their
  // path.
  if (fs::is_directory(fs::symlink_status(roles_dir, ec)))
    for (const auto& entry : fs::directory_iterator(roles_dir, ec)) {
      if (entry.path().extension() != ".md") continue;
      const std::string stem = entry.path().stem().string();
      // The role's own notes are left out, because this part of the brief is about its peers.
      if (stem == role_name) continue;
      auto text =
          brief_part(root, ".quillbark/roles/" + entry.path().filename().string(), project_id);
      if (text && !trimmed(*text).empty()) notes.emplace_back(stem, trimmed(*text));
    }
  // Directory order is unspecified, so sorting by file stem makes the same files give the same
  // brief each time.
  std::sort(notes.begin(), notes.end());
  if (!notes.empty()) {
    // The 1500 characters are shared evenly: four notes get 375 each. The floor of 1 keeps the
    // share above zero when there are more than 1500 notes. The headings are not part of a share,
    // so the joined text is cut to 1500 once more.
    const std::size_t each = std::max<std::size_t>(1, 1500 / notes.size());
    std::vector<std::string> parts;
    for (const auto& [stem, text] : notes)
      parts.push_back("### " + stem + "\n" + course::truncate_chars_marked(text, each));
    notes_text = course::truncate_chars_marked(fmt::format("{}", fmt::join(parts, "\n\n")), 1500);
  }
  if (auto text = brief_part(root, ".quillbark/state-digest.md", project_id);
      text && !trimmed(*text).empty())
    digest = course::truncate_chars_marked(trimmed(*text), 3500);
  if (auto text = brief_part(root, ".quillbark/recent-changes.md", project_id);
      text && !trimmed(*text).empty())
    recent = course::truncate_chars_marked(trimmed(*text), 1500);
  return course::cold_brief(board, role_name,
                            {.project_state = std::move(digest),
                             .recent_changes = std::move(recent),
                             .recent_decisions = std::move(decisions),
                             .peer_activity = std::move(notes_text)});
}

rt::Task<Result<std::string>> start_role_turn(RoleTurnRequest request) {
  // The real session start is wrapped as a callable here, and the admission steps take it as a
  // parameter, so they can run with a different starter.
  SessionStarter start =
      [](agents::SessionStartEnv env, std::string agent_id,
         agents::SessionOpts opts) -> rt::Task<Result<agents::SessionHandlePayload>> {
    return agents::start_agent_session_inner(std::move(env), std::move(agent_id), std::move(opts),
                                             true, false, std::nullopt);
  };
  co_return co_await start_role_turn_with(std::move(request), std::move(start));
}

rt::Task<Result<std::string>> start_role_turn_with(RoleTurnRequest request, SessionStarter start) {
  const std::string project_id = request.project_id;
  const RoleId role = request.role;
  // 1. Engine gate: held to the end, first prompt included.
  auto gate = request.app ? request.app->get<agents::EngineGate>() : nullptr;
  if (!gate) co_return fail(ErrorKind::Unavailable, "no engine gate registered");
  auto ticket = co_await agents::engine_gate_lock(gate);
  // The switch is read after the lock is held, because the engine may have been turned off while
  // this turn waited for the ticket.
  if (auto off = agents::engine_off_reason(*gate)) co_return std::unexpected(std::move(*off));
  CO_ASSIGN_OR_RETURN(PipelineServices services, pipeline_services(*request.app));

  // 2. Blind-UI gate, fail closed.
  BlindUiRead pause = co_await sync_blind_ui_pause(services, project_id);
  // A pause state that cannot be read refuses the turn just as a real pause does. Both errors
  // carry the same prefix, and the text after it tells the two apart.
  if (pause.unreadable) {
    QB_ERROR(kTarget,
             "blind-ui gate: REFUSING to admit a new role turn because the durable pause state "
             "could not be READ (fail closed; absence would have admitted)",
             {"project_id", project_id}, {"error", pause.unreadable->message()});
    co_return fail(ErrorKind::Conflict, std::string(kBlindUiGatePrefix) + "pause-state-unreadable");
  }
  if (pause.pause) {
    QB_ERROR(kTarget,
             "blind-ui gate: REFUSING to admit a new role turn (the renderer was proven "
             "unreachable; the in-flight turn is untouched)",
             {"project_id", project_id}, {"tier", pause.pause->tier},
             {"paused_at", pause.pause->paused_at}, {"reason", pause.pause->reason});
    co_return fail(ErrorKind::Conflict, std::string(kBlindUiGatePrefix) + pause.pause->reason);
  }

  // The project's registered root.
  auto pool = db::app_pool(request.app);
  std::optional<std::string> root;
  // A failure to find the root is kept rather than returned at once, so the writer and seat checks
  // can give their own refusals first. It is returned just before the working directory is chosen,
  // and code after that point may dereference `root`.
  std::optional<Error> root_error;
  if (pool) {
    auto select = [project_id](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return fail(ErrorKind::NotFound, "project " + project_id + " not found");
      return s.column_text(0);
    };
    auto read = co_await pool->run(std::move(select));
    if (read)
      root = *read;
    else
      root_error = prefixed("SELECT projects.path: ", read.error());
  } else {
    root_error = db::app_pool_error(pool.error());
  }

  // 3. Isolation.
  WriterTree tree;
  // Isolation has to be shown: there must be an override, a known root and no overlap between the
  // two paths. Without a known root the tree counts as not isolated.
  if (request.working_directory_override && root)
    tree.isolated = paths_do_not_overlap(*request.working_directory_override, *root);
  // The path is normalised so that different spellings of the same directory can be compared when
  // the tree is claimed. Without an override the turn works in the project root itself.
  tree.working_dir =
      normalise_tree_path(request.working_directory_override.value_or(root.value_or("")));

  // 4. One writer per working tree, reserved until the turn is recorded.
  auto claim = services.writers->check_and_reserve(project_id, *services.live, role, tree,
                                                   request.bound_card_id);
  // A refused claim returns before the guard below exists, so this turn has nothing to release.
  // The Blocked state is sent out as well, so the role shows why it did not start.
  if (claim.held_by) {
    QB_WARN(kTarget,
            "routed-turn admission: REFUSING a second writer into a working tree another writer "
            "is already using. Two agents editing one checkout destroy each other's work (debug "
            "designer-bypasses-writer-gate, 2026-09-29; the drain's own gate is debug "
            "concurrent-writers-lost-card). The in-flight turn is untouched",
            {"project_id", project_id}, {"role_id", to_string(role)},
            {"card_id", request.bound_card_id.value_or("")}, {"isolated", tree.isolated},
            {"cwd_override", request.working_directory_override.value_or("")},
            {"held_by_session", *claim.held_by});
    agents::emit_orchestration_state(project_id, role, agents::OrchestrationStatus::Blocked,
                                     "writer-tree-busy");
    co_return fail(ErrorKind::Conflict,
                   fmt::format("{}a writer is already using this working tree (held by session {})",
                               kWriterTreeGatePrefix, *claim.held_by));
  }
  // Gives the tree back on any way out of the function until `kept` is set, including the many
  // early returns below. An id of 0 means that there is no reservation to release. New early
  // returns need no cleanup of their own as long as they come after this object.
  struct Reservation {
    std::shared_ptr<WriterReservations> writers;
    std::uint64_t id = 0;
    bool kept = false;
    ~Reservation() {
      if (id != 0 && !kept) writers->release(id);
    }
  } reservation{services.writers, claim.reservation};

  // 5. The turn-start lock, shared: a reseat of this role waits for nobody.
  auto seat_lock = co_await agents::turn_start_lock(project_id, role)->lock_shared();

  // 6. Seat and agent fit.
  std::string role_config = "{}";
  // A failed read is not a refusal: the config stays "{}", which still parses as an object, and
  // the seat lookups below work from that. The seat lock taken above is held until this function
  // returns, so it covers this read and the start that relies on it.
  if (auto config = co_await agents::fetch_role_config_json(request.app, project_id))
    role_config = *config;
  else
    QB_WARN(kTarget, "start_role_turn: role_config_json fetch failed — defaulting seats to claude",
            {"project_id", project_id}, {"error", config.error().message()});
  const std::string role_name = to_string(role);
  // Empty means that the team is unknown, not that it has no members. An order that cannot be
  // read, is not an array, is empty or holds a non-text entry leaves it unset, and the check for a
  // missing seat is then skipped rather than refusing the turn.
  std::optional<std::vector<std::string>> roster;
  if (auto order = co_await agents::read_role_order(request.app, project_id)) {
    auto parsed = json::parse(*order);
    if (parsed && parsed->is_array()) {
      std::vector<std::string> keys;
      bool texts = true;
      for (const auto& v : parsed->get_array()) {
        if (!v.is_string())
          texts = false;
        else
          keys.emplace_back(v.get_string());
      }
      if (texts && !keys.empty()) roster = std::move(keys);
    }
  }
  if (roster) {
    bool seated = false;
    // Keys are compared by the role they map to and not as plain text, so a namespaced seat key
    // also proves that the role is on the team.
    for (const auto& key : *roster) seated = seated || agents::role_id_from_seat_key(key) == role;
    if (!seated) {
      QB_ERROR(kTarget,
               "start_role_turn: REFUSED — this project has no seat for this role. Refusing "
               "rather than letting the seat resolver's \"claude\" floor fabricate one and run the "
               "turn on an agent the user never picked (debug unseated-role-cards)",
               {"project_id", project_id}, {"role_id", role_name},
               {"seated", fmt::format("{}", fmt::join(*roster, ","))});
      co_return fail(ErrorKind::InvalidInput,
                     fmt::format("No seat for this role: {0} is not on this project's team, so "
                                 "there is no agent to run it. Add a {0} seat in Settings, or "
                                 "re-plan so the work is assigned to a role you have staffed.",
                                 role_name));
    }
  }
  // The bare role name is the default seat key. It is replaced only when the config is a readable
  // object without that key and the roster has another key for the same role; the first such key
  // in roster order wins. The config lookups below and the session options all use this one key,
  // so they describe the same seat.
  std::string seat_key = role_name;
  if (roster) {
    auto config = json::parse(role_config);
    if (config && config->is_object() && !config->get_object().contains(role_name))
      for (const auto& key : *roster)
        if (key != role_name && agents::role_id_from_seat_key(key) == role) {
          QB_INFO(kTarget,
                  "start_role_turn: bare seat key missing from role_config; resolving through "
                  "the roster's namespaced sibling (DISP-01)",
                  {"project_id", project_id}, {"role_id", role_name}, {"sibling", key});
          seat_key = key;
          break;
        }
  }
  const std::string seat_agent = agents::role_seat_agent_id(role_config, seat_key);
  // This early check on the configured agent saves the later work. It is repeated after the model
  // choice, because the agent chosen there need not be the one named by the seat.
  if (auto refusal = agents::read_only_seat_refusal(seat_agent, role)) {
    QB_WARN(kTarget,
            "start_role_turn: REFUSED - this seat's agent cannot hold a read-only role (Phase "
            "251.1 plan 01, D-03)",
            {"project_id", project_id}, {"role_id", role_name}, {"seat_agent", seat_agent},
            {"reason", refusal->message});
    // Parking puts the refusal on the board, so it needs the database. The caller gets the same
    // error whether or not the card could be parked.
    if (pool) {
      auto registry = request.app->get<db::PoolRegistry>();
      course::ParkRequest park{project_id, role_name, seat_key, request.bound_card_id,
                               refusal->message};
      co_await course::park_card_seat_refused(registry, std::move(park));
    }
    co_return fail(ErrorKind::InvalidInput, refusal->message);
  }
  // The seat's provider, and the program the seat needs on this machine.
  const std::optional<std::string> seat_provider = agents::seat_provider_id(role_config, seat_key);
  // The family comes from the provider's profile and helps decide which program runs the seat. For
  // a provider id with no profile it stays empty, and the error text below falls back to the raw
  // id as the name.
  std::optional<std::string> wire_family;
  std::string provider_name = seat_provider.value_or("");
  if (seat_provider)
    if (const auto* profile = agents::find_provider_profile(*seat_provider)) {
      wire_family = profile->wire_family;
      provider_name = profile->display_name;
    }
  const agents::SeatProgram program = agents::agent_cli_for_seat(seat_agent, wire_family);
  // Three outcomes are possible: no program is needed and the probe is skipped, a named program is
  // looked for, or the agent id itself is used as the program name.
  if (!std::holds_alternative<agents::NoProgramNeeded>(program)) {
    const std::string name = std::holds_alternative<std::string>(program)
                                 ? std::get<std::string>(program)
                                 : seat_agent;
    // An unrecognised agent id is looked for as a program name, never as a path.
    const bool plain_name = !name.empty() && name != "." && name != ".." &&
                            name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    auto probe = [name] { return cli_tools::resolve_agent_cli_path(name); };
    // Starting from false means that a name with a slash, a NUL or just dots is reported as not
    // installed without any lookup. A probe that fails to run is treated the same way as a program
    // that was not found.
    Result<bool> found = false;
    if (plain_name) found = co_await rt::run_blocking(std::move(probe));
    if (!found || !*found) {
      if (seat_provider)
        co_return fail(ErrorKind::NotFound,
                       fmt::format("{} ({}) could not start: install the {} CLI on your PATH. {} "
                                   "runs through it.",
                                   debug_string(role), *seat_provider, name, provider_name));
      co_return fail(ErrorKind::NotFound,
                     fmt::format("{} ({}) could not start: agent not installed or authed",
                                 debug_string(role), seat_agent));
    }
  }

  // 7. Working directory.
  if (!root) co_return std::unexpected(std::move(*root_error));
  // The override is the directory the agent works in. `root` stays in use for the project's own
  // files, such as the brief, the plan and the design checks.
  const std::string cwd = request.working_directory_override.value_or(*root);

  // 8. Run start: one run_started row per run.
  std::optional<std::string> new_run_id;
  // The flag is tested and set inside one callback, with no await between, so of several turns
  // arriving together one starts the run and gets a new id. The verdict tally is reset at the same
  // moment. The ledger row is written afterwards, outside the callback, because that write has to
  // be awaited.
  services.live->with_entry(project_id, [&](agents::ActivePipeline& e) {
    if (e.run_started) return;
    e.run_started = true;
    e.active_run_id = agents::new_request_uuid();
    e.verdict_tally = agents::VerdictTally{};
    new_run_id = e.active_run_id;
  });
  if (new_run_id) {
    std::optional<Error> failed;
    if (!pool) {
      failed = db::app_pool_error(pool.error());
    } else {
      // A repository whose head cannot be read still gets its row, with "identity_head" as null.
      boost::json::value head = nullptr;
      if (auto sha = co_await git::head_sha(*root)) head = *sha;
      boost::json::object payload{{"role", role_name}, {"identity_head", head}, {"run_id", *new_run_id}};
      auto row = co_await ledger::planning_ledger_append(
          *pool, project_id, "run_started", role_name, boost::json::serialize(payload));
      if (!row) failed = std::move(row).error();
    }
    if (failed)
      QB_WARN(kTarget, "run_started ledger write failed (best-effort, D4)",
              {"project_id", project_id}, {"error", failed->message()});
  }

  // 9. The seat's plug-ins: its "plugins" texts; none when it lists none.
  std::optional<std::vector<std::string>> plugin_ids;
  if (auto config = json::parse(role_config); config && config->is_object())
    if (const auto* seat = config->get_object().if_contains(seat_key); seat && seat->is_object())
      if (const auto* list = seat->get_object().if_contains("plugins"); list && list->is_array()) {
        std::vector<std::string> ids;
        for (const auto& v : list->get_array())
          if (v.is_string()) ids.emplace_back(v.get_string());
        // A list that is empty or holds no texts leaves the option unset instead of passing on an
        // empty list.
        if (!ids.empty()) plugin_ids = std::move(ids);
      }

  // 10. Settings.
  std::string permission_level = co_await agents::fetch_permission_level(request.app, project_id);
  const ModelStrategy strategy =
      co_await course::fetch_model_strategy(request.app->get<db::PoolRegistry>(), project_id);
  agents::TierPrefs tier_prefs =
      co_await agents::fetch_tier_prefs_for_turn(request.app, project_id);

  // 11. The board and the card key.
  std::optional<std::string> board;
  // Without a board the turn can still start, but with less: no cold brief, no task block and no
  // UI-bearing phase to act on. The missing board is passed on as an empty option and not as empty
  // text.
  if (!pool) {
    QB_WARN(kTarget,
            "start_role_turn: the SQL plug-in state is not registered; resume guard + cold-brief "
            "degrade to fresh",
            {"project_id", project_id});
  } else {
    if (auto read =
            co_await course::read_course_blob(request.app->get<db::PoolRegistry>(), project_id))
      board = *read;
    else
      QB_WARN(kTarget,
              "start_role_turn: course read failed; resume guard + cold-brief degrade to fresh",
              {"project_id", project_id}, {"error", read.error().message()});
  }
  std::optional<std::string> card_key = turn_card_key(board, request.bound_card_id, role_name);
  // Two names for the same card are carried from here. `card_key` decides which session may be
  // resumed and is the identity given to the new session, while `card_id` is used for the model
  // choice and the task marker.
  const std::optional<std::string> card_id = card_board_id(board, request.bound_card_id, card_key);
  // A live CLI session that worked on this card resumes it.
  std::optional<std::string> resume_id;
  if (card_key && request.agents)
    resume_id = agents::live_cli_session_for(*request.agents, project_id, role_name, *card_key);

  // 12. The design gate: a Coder's card may wait for a design first.
  {
    // The gate runs after the tree was claimed and before any resume or model work. When it holds
    // the card, the return releases the claim, so the tree is free for the turn that makes the
    // design.
    DesignGateInputs gate_inputs{.app = request.app,
                                 .project_id = project_id,
                                 .root = *root,
                                 .role = role,
                                 .role_name = role_name,
                                 .bound_card_id = request.bound_card_id,
                                 .board = board,
                                 .permission_level = permission_level,
                                 .start_first_design = nullptr};
    if (auto held = co_await design_first_gate(std::move(gate_inputs)))
      co_return fail(ErrorKind::Conflict, std::move(*held));
  }

  // 13. The durable resume id, only for the card it was recorded with.
  bool durable_resume = false;
  // The database is asked only when no live session matched. The lookup name joins agent and role,
  // so a seat moved to another agent does not pick up the old agent's session.
  if (!resume_id && card_key && pool) {
    auto stored = co_await durable_cli_session(*pool, project_id, seat_agent + "::" + role_name);
    if (!stored)
      QB_WARN(kTarget, "start_role_turn: durable resume lookup failed; starting fresh",
              {"project_id", project_id}, {"error", stored.error().message()});
    else if (*stored && (*stored)->card == card_key) {
      // The stored id is used only when its card equals this turn's card: an id saved with "c1" is
      // ignored for a turn on "c2", which then starts fresh.
      resume_id = (*stored)->sid;
      durable_resume = true;
      if (request.agents)
        agents::remember_live_cli_session(*request.agents, project_id, role_name, *card_key,
                                          *resume_id);
    }
  }
  // For Claude an id that came from the database is dropped and the turn starts fresh, so that its
  // permission broker is armed again after a restart. An id found among the live sessions leaves
  // `durable_resume` false and is kept. Clearing it here, before the prompt is built, also means
  // that the fresh turn gets its cold brief.
  if (durable_resume && seat_agent == "claude") {
    QB_INFO(kTarget,
            "durable-resume force-fresh: re-arming can_use_tool broker after restart — "
            "retry-permission-wedge fix",
            {"project_id", project_id}, {"role", role_name});
    resume_id.reset();
  }
  QB_INFO(kTarget, "start_role_turn: card-scoped resume decision", {"project_id", project_id},
          {"started_fresh", !resume_id}, {"has_active_card", card_key.has_value()});

  // 14. Agent and model, then the checks on what was chosen.
  std::optional<std::string> preferred_model;
  // A failed read leaves the preference empty without refusing the turn; the choice below then
  // works from its other inputs.
  if (auto read = co_await agents::fetch_preferred_model(request.app, project_id))
    preferred_model = *read;
  co_await agents::resolve_turn_quality_tier(request.app, request.agents, project_id);
  agents::TurnChoiceInputs choice_inputs{
      .preferred_model = preferred_model,
      .seat_agent = seat_agent,
      .role_config = role_config,
      .seat_key = seat_key,
      .tier_prefs = std::move(tier_prefs),
      .seat_provider_id = seat_provider,
      .card_key = card_id,
      .board_text = board,
      .role = role,
      .resume_id = resume_id,
      .strategy = strategy,
  };
  // The job takes the inputs over by move, so it owns all it reads while it runs apart from this
  // coroutine. The choice may probe for installed programs, which is why it goes through
  // run_blocking.
  auto choose = [choice_inputs = std::move(choice_inputs)] {
    return agents::choose_turn_agent_and_model(choice_inputs, agents::agent_program_installed);
  };
  auto chosen = co_await rt::run_blocking(std::move(choose));
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  agents::TurnAgentChoice choice = std::move(*chosen);
  const std::string agent_id = choice.agent_id;
  // The same rule as for the seat's agent, now applied to the agent that will really run. A change
  // to one of the two checks usually needs the same change in the other.
  if (auto refusal = agents::read_only_seat_refusal(agent_id, role)) {
    QB_WARN(kTarget,
            "start_role_turn: REFUSED - the effective agent cannot hold a read-only role (Phase "
            "251.1 plan 01, D-03)",
            {"project_id", project_id}, {"role_id", role_name}, {"effective_agent", agent_id},
            {"reason", refusal->message});
    if (pool) {
      auto registry = request.app->get<db::PoolRegistry>();
      course::ParkRequest park{project_id, role_name, seat_key, request.bound_card_id,
                               refusal->message};
      co_await course::park_card_seat_refused(registry, std::move(park));
    }
    co_return fail(ErrorKind::InvalidInput, refusal->message);
  }
  if (choice.model) {
    auto check = [agent_id, model = *choice.model] {
      return agents::stale_model_pin_status(agent_id, model);
    };
    auto status = co_await rt::run_blocking(std::move(check));
    // Only a definite NotListed refuses the turn. A check that fails or gives another status lets
    // the model through, so a missing or unreadable cache does not block work.
    if (status && *status == agents::PinStatus::NotListed) {
      QB_WARN(kTarget,
              "stale pin refused before dispatch: the installed CLI's own cache no longer reports "
              "this model id",
              {"agent_id", agent_id}, {"seat", seat_key}, {"model", *choice.model});
      co_return fail(ErrorKind::InvalidInput,
                     agents::stale_pin_refusal(*choice.model, agent_id, seat_key));
    }
    // A model that was rejected before is dropped, not refused: the session starts with no model
    // named. This comes after the pin check, so a stale pin is still reported to the user instead
    // of being quietly replaced.
    if (request.agents &&
        agents::rejected_model_latched(*request.agents, agent_id, *choice.model)) {
      QB_INFO(kTarget,
              "rejected-model latch: dropping latched model from dispatch (account default will "
              "be used)",
              {"agent_id", agent_id}, {"model", *choice.model});
      choice.model.reset();
    }
  }

  // 15. The first prompt: the cold brief of a fresh turn, then the task block.
  std::string body = request.prompt;
  // A resumed session gets no brief, since it continues a conversation on the same card.
  // `resume_id` must be final by this point, because both this test and the session options depend
  // on it.
  if (!resume_id && board) {
    auto job = [root = *root, board_text = *board, role_name, project_id] {
      return compose_cold_brief(root, board_text, role_name, project_id);
    };
    auto composed = co_await rt::run_blocking(std::move(job));
    // The outer test is for the job having run, the inner one for there being a brief at all. When
    // either fails the prompt stays as it was.
    if (composed && *composed) {
      body += "\n" + **composed;
      QB_INFO(kTarget, "cold_brief: composed scoped brief into initial prompt body (fresh turn)",
              {"project_id", project_id}, {"brief_chars", (*composed)->size()});
    }
  }
  // The design floor, and the Designer's identity scaffold of a first design.
  {
    bool project_is_web = false;
    std::optional<std::string> first_message;
    if (pool) {
      // Both facts come from one pool job and share one result. If either query fails, the project
      // counts as not web and the first message as absent.
      auto facts = [project_id](db::Connection& c) -> Result<std::pair<bool, std::optional<std::string>>> {
        ASSIGN_OR_RETURN(db::Statement kind,
                         c.prepare("SELECT project_kind FROM projects WHERE id = ?1"));
        TRY(kind.bind(1, project_id));
        ASSIGN_OR_RETURN(bool kind_row, kind.step());
        const bool web = kind_row && !kind.column_is_null(0) && kind.column_text(0) == "web";
        // rowid breaks ties between messages with the same creation time, so the same first
        // message is picked each time.
        ASSIGN_OR_RETURN(
            db::Statement first,
            c.prepare("SELECT m.agent_event_json FROM messages m JOIN conversations cv ON "
                      "m.conversation_id = cv.id WHERE cv.project_id = ?1 AND m.role = 'user' "
                      "ORDER BY m.created_at ASC, m.rowid ASC LIMIT 1"));
        TRY(first.bind(1, project_id));
        ASSIGN_OR_RETURN(bool first_row, first.step());
        std::optional<std::string> text;
        if (first_row && !first.column_is_null(0)) text = stored_message_text(first.column_text(0));
        return std::pair{web, std::move(text)};
      };
      if (auto read = co_await pool->run(std::move(facts))) {
        project_is_web = read->first;
        first_message = std::move(read->second);
      }
    }
    struct TreeFacts {
      DesignFloor floor = DesignFloor::Absent;
      bool ui_spec = false;
      std::optional<std::string> plan;
    };
    // The three file lookups share one blocking job, and it takes a copy of the root so that it
    // does not depend on the coroutine's variables.
    auto read_tree = [root = *root] {
      TreeFacts facts{.floor = read_design_floor(root), .ui_spec = false, .plan = std::nullopt};
      // symlink_status does not follow links, so a link at this path counts as a present spec even
      // when its target is gone.
      std::error_code ec;
      facts.ui_spec = fs::exists(fs::symlink_status(fs::path(root) / ".quillbark" / "ui-spec.md", ec));
      // Two limits apply in turn: at most 262144 bytes are read from disk, and the text is then
      // cut to 32000 characters without splitting one.
      if (auto plan = read_prompt_file(root, ".quillbark/plan.md", kPromptFileBytes).text)
        facts.plan = std::string(first_utf8_chars(*plan, 32000));
      return facts;
    };
    auto tree = co_await rt::run_blocking(std::move(read_tree));
    // A job that failed gives Unreadable rather than Absent, so the failure is not mistaken for a
    // project that has no design yet.
    TreeFacts facts = tree ? std::move(*tree) : TreeFacts{.floor = DesignFloor::Unreadable, .ui_spec = false, .plan = std::nullopt};
    IdentityInputs identity{.allow_identity_scaffold = request.allow_identity_scaffold,
                            .designs = role == RoleId::custom("designer"),
                            .floor = facts.floor,
                            .project_is_web = project_is_web,
                            .ui_spec_present = facts.ui_spec,
                            .first_user_message = first_message,
                            .body = body,
                            .plan = facts.plan};
    if (auto scaffold = identity_scaffold(identity)) {
      body += "\n" + scaffold->text;
      QB_INFO(kTarget, "designer_identity: composed authoring scaffold into initial prompt body",
              {"project_id", project_id}, {"scaffold_chars", scaffold->text.size()},
              {"design_floor", to_string(facts.floor)}, {"project_is_web", project_is_web},
              {"doctrine", to_string(scaffold->doctrine)},
              {"plan_mirror_read", facts.plan.has_value()},
              {"brief_read", first_message.has_value()},
              {"brief_forbids", agents::asks_for_no_build(first_message)});
    } else {
      // A closed gate is logged with the inputs behind it, because the unchanged prompt alone
      // would not show why no scaffold was added.
      QB_DEBUG(kTarget, "designer_identity: gate closed; prompt body left byte-identical",
               {"project_id", project_id},
               {"allow_identity_scaffold", request.allow_identity_scaffold},
               {"reviews_ui", identity.designs}, {"design_floor", to_string(facts.floor)},
               {"project_is_web", project_is_web}, {"ui_spec_present", facts.ui_spec});
    }
  }
  {
    // Without a board the phase cannot be shown to be UI-bearing, so that flag is false. The
    // probes below fill in the remaining fields only for the roles that use them.
    DesignTurnInputs design{.role = role,
                            .ui_bearing = board && active_phase_ui_bearing(*board),
                            .designer_check_turn = request.designer_check_turn,
                            .imported = {}};
    if (auto in_flight = course::registry_text_pair(project_id))
      design.import_in_flight = in_flight->first == "import";
    if (design.ui_bearing && role == RoleId::coder()) {
      auto probe = [root = *root] {
        return design::design_presence(root, std::chrono::system_clock::now());
      };
      auto presence = co_await rt::run_blocking(std::move(probe));
      // A probe that fails counts as a design that is not ready, the same as one that is
      // incomplete.
      design.design_ready = presence && *presence == design::DesignPresence::Complete;
    }
    // An import in flight is reason enough to list the imported names for the Designer, even when
    // the active phase has no UI work. If the listing fails the list stays empty and the turn goes
    // on.
    if ((design.ui_bearing || design.import_in_flight) && role == RoleId::custom("designer")) {
      auto list = [root = *root] { return imported_design_names(root); };
      if (auto names = co_await rt::run_blocking(std::move(list)))
        design.imported = std::move(*names);
    }
    auto blocks = design_turn_blocks(design);
    for (const auto& block : blocks) body += "\n" + block;
    if (!blocks.empty())
      QB_INFO(kTarget, "design_turn_injection: composed per-turn blocks into initial prompt body",
              {"project_id", project_id}, {"blocks", blocks.size()});
    else
      QB_DEBUG(kTarget, "design_turn_injection: gate closed; prompt body left byte-identical",
               {"project_id", project_id}, {"ui_bearing", design.ui_bearing});
  }
  // The task block is added on resumed turns too, unlike the brief, because the open tasks may
  // have changed since the last turn. It follows the brief and the design blocks, so the task list
  // and its marker rules stand near the end of the prompt.
  if (board) {
    std::string tasks = build_task_block(*board, role_name, request.bound_card_id);
    if (!tasks.empty()) body += "\n" + tasks;
  }

  // Pictures for Gemini travel as stored files the body mentions.
  std::vector<std::string> gemini_files;
  if (agent_id == "gemini" && !request.images.empty()) {
    std::vector<agents::PromptAttachment> attachments;
    for (const auto& [media_type, data] : request.images)
      attachments.emplace_back(ImageAttachmentPayload{media_type, data});
    // The job works on copies of the prompt and the pictures, so a failed save leaves `body`
    // intact for a text-only turn. On success the returned prompt replaces it, because that text
    // mentions the stored files.
    auto save = [body, attachments = std::move(attachments)] {
      return agents::save_prompt_images(body, attachments, agents::new_request_uuid());
    };
    auto saved = co_await rt::run_blocking(std::move(save));
    if (saved) {
      body = std::move(saved->prompt);
      for (const auto& file : saved->files) gemini_files.push_back(file.string());
    } else {
      QB_WARN(kTarget, "gemini designer image attach failed; degrading to text-only review",
              {"project_id", project_id}, {"error", saved.error().message()});
    }
  }

  // 16. Session start, with the bounce arm taken first.
  std::optional<agents::BounceArm> bounce = services.live->with_entry(
      project_id,
      [](agents::ActivePipeline& e) { return std::exchange(e.bounce_arm, std::nullopt); });
  const bool read_only = agents::is_read_only_role(role);
  agents::SessionOpts opts;
  // The session runs in `cwd`, which may be the override, while `identity_root` below stays the
  // registered root. A turn in a separate tree is thus still tied to its own project.
  opts.args.project_path = cwd;
  opts.args.initial_prompt = body;
  opts.args.project_id = project_id;
  opts.args.role_id = role_name;
  opts.args.role_plugin_ids = std::move(plugin_ids);
  opts.args.readonly = read_only;
  opts.args.permission_level = permission_level;
  opts.args.active_card_identity = card_key;
  opts.args.active_card_id_for_marker = card_id;
  opts.args.bound_card_id = request.bound_card_id;
  opts.args.is_designer_check_turn = request.designer_check_turn;
  opts.args.provider_id = seat_provider;
  opts.args.model = choice.model;
  opts.args.resume_from_cli_session_id = resume_id;
  opts.identity_root = *root;
  opts.seat_key = seat_key;
  // The run id is read from the live entry because `new_run_id` is set only for the turn that
  // opened the run; later turns of the same run need the id as well.
  opts.run_id = read_active_run_id(*services.live, project_id);
  // Pictures reach only Claude, as image blocks of its first message.
  if (agent_id == "claude") opts.first_prompt_images = request.images;
  agents::SessionStartEnv env{.app = request.app, .agent_state = request.agents};
  auto started = co_await start(env, agent_id, std::move(opts));
  if (!started) {
    // No session exists to take over the stored pictures, so they are deleted here before the
    // error is returned. The tree claim is released by its guard.
    if (!gemini_files.empty()) {
      std::vector<fs::path> files(gemini_files.begin(), gemini_files.end());
      auto cleanup = [files = std::move(files)] { return agents::cleanup_prompt_images(files); };
      co_await rt::run_blocking(std::move(cleanup));
    }
    co_return std::unexpected(std::move(started).error());
  }
  const std::string session_id = started->session_id;
  // The session id exists only now, so the reservation could not carry it earlier. The guard can
  // still release the claim after this line, since naming it does not set `kept`.
  services.writers->name_session(reservation.id, session_id);

  // 17. After the start: the bounce arm's marks, then Claude's first prompt.
  if (bounce) {
    // The marks are stored under the session id, which is why the arm could not be applied before
    // the start. Taking it out of the entry beforehand keeps a later turn from picking up the same
    // arm. An empty ask is not stored, so the map holds no blank entries from here.
    services.live->with_entry(project_id, [&](agents::ActivePipeline& e) {
      if (!bounce->stored_ask.empty()) e.stored_asks[session_id] = bounce->stored_ask;
      if (bounce->bounced) e.bounced_sessions.insert(session_id);
    });
    QB_DEBUG(kTarget, "bounce: applied the pre-spawn arm at the spawn seam (WR-03/WR-05)",
             {"project_id", project_id}, {"session_id", session_id},
             {"stored_ask", bounce->stored_ask}, {"bounced", bounce->bounced});
  }
  if (!gemini_files.empty() && request.agents) {
    // The stored pictures pass to the session's record, under that record's own lock because other
    // code may use it at the same time. From here this function no longer deletes them.
    if (auto entry = request.agents->sessions->find(session_id)) {
      std::lock_guard lock(entry->info->mutex);
      for (auto& file : gemini_files) entry->info->image_files.push_back(std::move(file));
    }
  }
  // Claude's initialize line and one [text, image...] line were written by
  // the session's own reader, under the engine ticket held here; the session
  // must still be live for its first prompt to count.
  if (agent_id == "claude" && request.agents && !request.agents->sessions->find(session_id))
    co_return fail(ErrorKind::NotFound,
                   fmt::format("session {} not found for initial role-turn prompt", session_id));
  // Admitted: the reservation now lasts until the turn is recorded.
  reservation.kept = true;
  // `kept` is set on this path alone. The return just above, for a Claude session that is already
  // gone, leaves it false, so the working tree becomes free again for the next writer.
  co_return session_id;
}

}  // namespace qb::pipeline
