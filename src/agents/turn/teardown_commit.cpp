// The turn-end commit: what the turn changed goes into the ledger and
// .quillbark/recent-changes.md, then its authored work lands through the
// commit seam, with the provenance of what the seam did.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "agents/turn/teardown_phases.h"
#include "agents/turn/teardown_provenance.h"
#include "board/board_helpers.h"
#include "board/hop_stop.h"
#include "board/ledger/planning_ledger.h"
#include "build_flavour.h"
#include "core/engine/engine_gate.h"
#include "core/project_files/state_files.h"
#include "core/role_id/role_id.h"
#include "core/role_id/seat_key.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/git_cmd/status_readers.h"
#include "util/rt/task.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

namespace fs = std::filesystem;

// Two entry points bracket a role turn and share its TurnState. At the start the HEAD, the status
// listing and, when the turn may commit, a seam baseline are stored there. At the end the changed
// files are written as a ledger row and the newest rows rendered to text, before the baseline is
// handed to the seam pass. The pass's outcome is then checked against the cards that finished and
// the files the turn edited, and provenance is written whether or not a pass ran. Ledger, hash and
// baseline failures are logged as warnings and do not stop the turn's end.
constexpr std::string_view kTarget = "quillbark::agents::turn";
// A limit in bytes, not characters. It bounds the role name in warnings and in the repair mark's
// reason; ledger rows carry the role id uncut.
constexpr std::size_t kRoleBytes = 120;

// The gate for both ends of the turn. The functions behind it dereference project_id without
// testing it again, so a new caller has to pass this check first.
bool project_role_turn(const TurnSpawn& spawn) {
  return spawn.project_id && !spawn.shell_session && spawn.role_id && !spawn.project_path.empty();
}

// Only a role turn of the engine commits what it wrote; a chat never does.
bool commits_at_turn_end(const TurnSpawn& spawn) {
  // With no EngineGate registered the engine counts as enabled. The answer is read once, at turn
  // start, and decides whether a seam baseline is taken; the end of the turn looks at that
  // baseline and not at the gate, so a switch flipped in between does not change a running turn
  // here.
  if (build::kEngineSwitch || !project_role_turn(spawn)) return false;
  auto gate = spawn.app ? spawn.app->get<EngineGate>() : nullptr;
  return !gate || gate->engine_enabled.load(std::memory_order_acquire);
}

// The role as it reads inside a sentence: trimmed, clipped, and "agent" when the id is missing or
// blank.
std::string role_text(const TurnSpawn& spawn) {
  std::string role =
      git::clip_to_char_boundary(trim_white_space(spawn.role_id.value_or("")), kRoleBytes);
  return role.empty() ? std::string("agent") : role;
}

void append_escaped_char(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (cp < 0x80)
    out += fmt::format("\\x{:02X}", cp);
  else
    out += fmt::format("\\u{{{:04X}}}", cp);
}

// The length of the well-formed UTF-8 character `text` starts with; 0 when
// it starts with none.
std::size_t utf8_sequence_length(std::string_view text) {
  // Reads byte 0 at once, so `text` must not be empty. The casts to unsigned matter because a
  // plain char may be negative and would miss the range tests.
  const auto at = [&](std::size_t n) { return static_cast<unsigned char>(text[n]); };
  const auto c = at(0);
  std::size_t length = 0;
  // The range allowed for the second byte. Some lead bytes narrow it below; the third and fourth
  // bytes keep the full 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only encode ASCII in two bytes, which UTF-8 forbids.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After E0 a second byte under A0 would be an overlong form: E0 9F BF would spell U+07FF,
    // which fits in two bytes.
    if (c == 0xE0) low = 0xA0;
    // After ED a second byte above 9F would land in the surrogates: ED A0 80 would be U+D800.
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes, so the second byte starts at 90.
    if (c == 0xF0) low = 0x90;
    // F4 90 80 80 would be 0x110000, one past the last Unicode code point.
    if (c == 0xF4) high = 0x8F;
  } else {
    // A continuation byte without a lead, C0, C1, or F5 and above.
    return 0;
  }
  // Tested before any later byte is read, so a character cut off at the end of the text returns 0
  // and is not read past its end.
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t n = 2; n < length; ++n)
    if (at(n) < 0x80 || at(n) > 0xBF) return 0;
  return length;
}

// Takes exactly one sequence that utf8_sequence_length accepted, two to four bytes long, and
// checks nothing itself. The lead byte gives its low bits and each further byte six more: E2 80 A8
// goes 0x2, then 0x80, then 0x2028.
std::uint32_t decode_utf8(std::string_view sequence) {
  const auto first = static_cast<unsigned char>(sequence[0]);
  std::uint32_t cp = sequence.size() == 2   ? first & 0x1Fu
                     : sequence.size() == 3 ? first & 0x0Fu
                                            : first & 0x07u;
  for (std::size_t n = 1; n < sequence.size(); ++n)
    cp = (cp << 6) | (static_cast<unsigned char>(sequence[n]) & 0x3Fu);
  return cp;
}

// The turn's changed files: the listing's new entries, then the edited files.
std::vector<std::pair<std::string, char>> changed_files(
    const std::optional<std::vector<git::PorcelainEntry>>& start,
    const std::vector<git::PorcelainEntry>& now, const std::vector<std::string>& edited,
    const std::string& root) {
  std::vector<std::pair<std::string, char>> out;
  std::set<std::string> taken;
  // Without a start listing there is nothing to compare with, so the edited files alone make up
  // the result.
  if (start) {
    std::vector<std::pair<std::string, char>> before;
    std::vector<std::pair<std::string, char>> after;
    for (const auto& e : *start) before.emplace_back(e.path, e.code);
    for (const auto& e : now) after.emplace_back(e.path, e.code);
    // `taken` lets each path in once. The listing goes first, so a path found both ways keeps its
    // status code from git.
    for (auto& entry : landing::turn_changed_files_filter(before, after))
      if (taken.insert(entry.first).second) out.push_back(std::move(entry));
  }
  // An edited path the listing comparison did not yield is added as 'M', whatever the edit did to
  // it. A path that cannot be made relative to the root is passed over.
  for (const auto& path : edited) {
    auto rel = relativize_touched_path(path, root);
    if (rel && taken.insert(*rel).second) out.emplace_back(*rel, 'M');
  }
  return out;
}

// The payloads of the project's five latest files_changed rows, newest first. recent_changes_text
// takes its "Latest turn" and "earlier" headings from this order.
rt::Task<Result<std::vector<std::string>>> newest_files_changed(db::PoolHandle pool,
                                                                std::string project) {
  // `project` is captured by value because the job is moved into the pool's run and must own what
  // it binds.
  auto job = [project](db::Connection& c) -> Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT payload_json FROM planning_ledger WHERE project_id = ?1 AND "
                               "event_type = 'files_changed' ORDER BY recorded_at DESC LIMIT 5"));
    TRY(s.bind(1, project));
    std::vector<std::string> rows;
    while (true) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.push_back(s.column_text(0));
    }
    return rows;
  };
  co_return co_await pool.run(std::move(job));
}

rt::Task<void> record_files_changed(const TurnSpawn* spawn, TurnState* state) {
  const std::string project = *spawn->project_id;
  const std::string root = spawn->project_path;
  std::vector<git::PorcelainEntry> now;
  // The listing is taken only when there is one from the start; otherwise `now` stays empty and
  // changed_files ignores it.
  if (state->teardown.start_listing) now = co_await git::status_with_ignored(fs::path(root));
  const auto changed = changed_files(state->teardown.start_listing, now, state->edited_files, root);
  auto pool = db::app_pool(spawn->app);
  // A turn that changed nothing writes no row, and recent-changes.md stays as the last changing
  // turn left it.
  if (changed.empty() || !pool) co_return;
  std::vector<std::string> paths;
  // Hashes are matched to files by index below, so `paths` has to keep the order and length of
  // `changed`.
  for (const auto& entry : changed) paths.push_back(entry.first);
  auto hashes = co_await git::seam_hash_object(fs::path(root), paths);
  if (!hashes)
    QB_WARN(kTarget,
            "files_changed: content probe failed; the row is written with null hashes (the paths "
            "are still recorded)",
            {"project_id", project}, {"error", hashes.error().message()});
  boost::json::array files;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    boost::json::object file;
    // A failed probe, a short result and a file without a hash all give null; the path and status
    // are recorded in each case.
    if (hashes && i < hashes->size() && (*hashes)[i])
      file["hash"] = *(*hashes)[i];
    else
      file["hash"] = nullptr;
    file["path"] = changed[i].first;
    file["status"] = std::string(1, changed[i].second);
    files.push_back(std::move(file));
  }
  boost::json::object payload;
  if (state->own_card_id)
    payload["card_id"] = *state->own_card_id;
  else
    payload["card_id"] = nullptr;
  payload["files"] = std::move(files);
  std::string event = "files_changed";
  std::string actor = spawn->role_id.value_or("agent");
  std::string text = boost::json::serialize(payload);
  auto appended = co_await ledger::planning_ledger_append(*pool, project, std::move(event),
                                                          std::move(actor), std::move(text));
  if (!appended)
    QB_WARN(kTarget, ".quillbark files_changed: ledger append failed (non-fatal)",
            {"project_id", project}, {"error", appended.error().message()});
  // Read back after the append, so this turn's row is normally the first. It is also read when the
  // append failed, and the file then shows the earlier turns.
  auto rows = co_await newest_files_changed(*pool, project);
  if (!rows) {
    QB_WARN(kTarget, ".quillbark/recent-changes.md: ledger read failed (non-fatal)",
            {"project_id", project}, {"error", rows.error().message()});
    co_return;
  }
  // The file is rebuilt whole from the ledger and never appended to, so it holds no state of its
  // own.
  std::string content = recent_changes_text(*rows);
  // Runs through run_blocking because it is file work, and captures copies so that it does not
  // depend on this coroutine's locals.
  auto job = [root, content] {
    return project_files::replace_state_file(fs::path(root), "", "recent-changes.md", content);
  };
  (void)co_await rt::run_blocking(std::move(job));
}

// An empty list is false: no paths prove nothing about the commit. The copy of each path has its
// backslashes turned, so .quillbark\a.md counts, while .quillbarkx/a.md does not because the
// prefix includes the slash.
bool bookkeeping_only(const std::vector<std::string>& paths) {
  return !paths.empty() && std::ranges::all_of(paths, [](std::string path) {
    std::ranges::replace(path, '\\', '/');
    return path.starts_with(".quillbark/");
  });
}

rt::Task<void> run_turn_end_commit(const TurnSpawn* spawn, TurnState* state) {
  if (!project_role_turn(*spawn)) co_return;
  // Has to come before the seam pass: files the pass commits drop out of git's status, and the
  // comparison with the start listing would miss them.
  co_await record_files_changed(spawn, state);
  const std::string project = *spawn->project_id;
  const std::string root = spawn->project_path;
  TeardownState& td = state->teardown;

  // Cards marked done while the turn ran come first, then those the teardown found, without
  // repeats: live A with teardown A and B gives A, B.
  std::vector<std::string> done;
  for (const auto& card : state->live_done_cards) done.push_back(card);
  for (const auto& card : td.done_cards)
    if (std::ranges::find(done, card) == done.end()) done.push_back(card);

  // Stays in its default state when there is no baseline; the provenance and the log line below
  // then report that default.
  landing::SeamOutcome outcome;
  if (state->seam_baseline) {
    landing::SeamContext seam{.app = spawn->app,
                              .working_root = root,
                              .identity_root = fs::path(root),
                              .done_cards = done,
                              .seat_key = spawn->role_id,
                              .project_id = project,
                              .baseline_taken = true,
                              .baseline = std::move(*state->seam_baseline)};
    // A moved-from optional still counts as holding a value, so it is cleared here; otherwise a
    // later look at seam_baseline would find a spent one.
    state->seam_baseline.reset();
    outcome = co_await landing::run_commit_seam_pass(std::move(seam));
  }

  if (outcome.kind == landing::SeamOutcomeKind::Committed) {
    const bool coder = role_id_from_seat_key(spawn->role_id.value_or("")) == RoleId::coder();
    // Applies to a coder turn that finished at least one card while its commit holds nothing
    // outside .quillbark/. The cards stay done but get a repair mark with the reason.
    if (!done.empty() && coder && bookkeeping_only(outcome.committed_paths)) {
      const std::string reason = fmt::format(
          "this card finished on a commit that contained only Quillbark's own bookkeeping files, "
          "so there is no work product behind it (the {} turn that authored it)",
          role_text(*spawn));
      QB_WARN(kTarget, reason, {"project_id", project});
      // Without a pool registry the warning above is all that remains of this check.
      if (auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr)
        for (const auto& card : done) {
          // Fresh strings for each card, since the call takes them by move and the next round
          // needs them again.
          std::string id = card;
          std::string flag = "completionUnverifiable";
          std::string key = "completionUnverifiableReason";
          std::optional<std::string> text = reason;
          co_await course::set_card_repair_mark(registry, project, std::move(id), std::move(flag),
                                                std::move(key), std::move(text));
        }
    }
    if (!state->edited_files.empty()) {
      // committed_paths and measured are compared with relativized paths, so each edited path goes
      // through relativize_touched_path first.
      const std::set<std::string> reached_commit(outcome.committed_paths.begin(),
                                                 outcome.committed_paths.end());
      const std::set<std::string> measured(outcome.measured.begin(), outcome.measured.end());
      std::vector<std::string> stranded;
      for (const auto& path : state->edited_files) {
        auto rel = relativize_touched_path(path, root);
        // An edit is stranded when it is in neither set. With a, b and c edited, a committed and b
        // measured, c is left. Paths outside the root are not judged.
        if (!rel || reached_commit.contains(*rel) || measured.contains(*rel)) continue;
        // Two spellings of one file can relativize to the same path, which should be counted and
        // named once.
        if (std::ranges::find(stranded, *rel) == stranded.end()) stranded.push_back(*rel);
      }
      if (!stranded.empty()) {
        const std::string count =
            stranded.size() == 1 ? std::string("1 path") : fmt::format("{} paths", stranded.size());
        QB_WARN(kTarget,
                fmt::format("commit seam committed this turn but {} it is evidenced to have "
                            "touched reached neither the commit nor the carry; a {} turn left "
                            "work on the floor there, and the durable row names it",
                            count, role_text(*spawn)),
                {"project_id", project});
        // The row keeps the unclipped role id, unlike the warning, and `cards` may be empty when
        // the turn finished none.
        PartialCommit row{
            .role = spawn->role_id.value_or("agent"), .cards = done, .stranded = stranded};
        co_await write_partial_commit_row(spawn->app, project, std::move(row));
      }
    }
  }

  const fs::path folder = root;
  // Read after the seam pass, so that together with head_before it shows whether HEAD moved during
  // the turn.
  std::optional<std::string> head_after = co_await git::head_sha(folder);
  TurnProvenance record{.head_before = td.head_before,
                        .head_after = std::move(head_after),
                        .root = root,
                        .cards = done,
                        .outcome = std::string(outcome.name()),
                        .touched = state->edited_files};
  co_await write_turn_provenance(spawn->app, project, std::move(record));
  QB_INFO(kTarget, "commit seam settled for this turn", {"project_id", project},
          {"outcome", std::string(outcome.name())}, {"commit", outcome.commit_sha.value_or("")},
          {"reason", outcome.reason.value_or("")});
  // Moved last, because the provenance record and the log line above still read from it.
  td.seam_outcome = std::move(outcome);
}

rt::Task<void> take_baseline(const TurnSpawn* spawn, TurnState* state) {
  if (!project_role_turn(*spawn)) co_return;
  const fs::path root = spawn->project_path;
  // A repository without a readable HEAD gets neither a listing nor a seam baseline. The turn's
  // end then records the edited files alone and runs no seam pass.
  state->teardown.head_before = co_await git::head_sha(root);
  if (!state->teardown.head_before) co_return;
  // Taken before the commit gate is asked, so the changed files are recorded even for turns that
  // will not commit.
  state->teardown.start_listing = co_await git::status_with_ignored(root);
  if (!commits_at_turn_end(*spawn)) co_return;
  auto baseline = co_await landing::take_seam_baseline(root);
  if (baseline) {
    // This value is what makes run_turn_end_commit start the seam pass. On failure it stays unset,
    // and the turn ends with a warning here and no commit by the seam.
    state->seam_baseline = std::move(*baseline);
    co_return;
  }
  QB_WARN(kTarget, std::string(landing::kBaselineFailedWarning), {"session_id", spawn->session_id},
          {"error", baseline.error().message()});
}

}  // namespace

// Makes any byte string fit on one line of a Markdown list without losing which path it was.
// Ordinary characters pass unchanged, whole multi-byte ones included.
std::string escape_listed_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubled so that real backslashes cannot pass for escapes: a name with a backslash and an n
    // shows as \\n, one with a line break as \n.
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        append_escaped_char(out, c);
      else
        out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      // A byte that starts no character is shown as its escape, so the file
      // stays UTF-8 text and the path can still be told apart.
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    // The length was checked just above, which is what decode_utf8 relies on.
    const std::uint32_t cp = decode_utf8(text.substr(i, length));
    // C1 controls, and the two separators some readers break lines at.
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
      append_escaped_char(out, cp);
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Renders payloads given newest first. One that does not parse, is no object or has no files is
// skipped but keeps its place in the count: if the first is broken, the text opens with "1 turn(s)
// earlier:".
std::string recent_changes_text(const std::vector<std::string>& payloads) {
  std::string text;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    boost::system::error_code ec;
    // A path git gave as bytes that are not UTF-8 still lists its turn.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    auto value = boost::json::parse(payloads[k], ec, {}, options);
    if (ec || !value.is_object()) continue;
    const auto* files = value.as_object().if_contains("files");
    if (!files || !files->is_array() || files->as_array().empty()) continue;
    const auto& list = files->as_array();
    text += "\n" + (k == 0 ? std::string("Latest turn:") : fmt::format("{} turn(s) earlier:", k)) +
            "\n";
    std::size_t printed = 0;
    for (const auto& entry : list) {
      // Counts printed lines and not entries, so malformed entries do not use up the limit.
      if (printed == kRecentChangesLines) break;
      if (!entry.is_object()) continue;
      const auto* path = entry.as_object().if_contains("path");
      if (!path || !path->is_string() || path->as_string().empty()) continue;
      const auto* status = entry.as_object().if_contains("status");
      const std::string shown_status =
          status && status->is_string() ? std::string(status->as_string()) : std::string("?");
      text += "- " + escape_listed_text(path->as_string()) + " (" +
              escape_listed_text(shown_status) + ")\n";
      ++printed;
    }
    // The rest is counted against the whole list, so entries passed over for want of a path are
    // included in it.
    if (list.size() > printed) text += fmt::format("- (+{} more)\n", list.size() - printed);
  }
  // Each turn is limited in lines above; this bounds the characters of all turns together.
  return course::truncate_chars_marked(text, kRecentChangesChars);
}

// The task keeps both pointers across its suspensions, so spawn and state must outlive it.
rt::Task<void> take_turn_start_baseline(const TurnSpawn* spawn, TurnState* state) {
  return take_baseline(spawn, state);
}

// Hands out pointers into `context`, which therefore has to live until the task has finished.
rt::Task<void> turn_end_commit_phase(TurnContext& context) {
  return run_turn_end_commit(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn
