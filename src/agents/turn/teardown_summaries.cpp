// What a finished turn writes down for the roles after it: the completion
// fallbacks that keep the board honest, one summary per completed card,
// the cross-role gotcha note and the role's own work log.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agents/prompts/role_prompt.h"
#include "agents/turn/role_output_handover.h"
#include "agents/turn/teardown_phases.h"
#include "board/card_flip.h"
#include "board/course_card_roles.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/hop_clearance.h"
#include "board/hop_stop.h"
#include "core/decision_trace/decision_trace.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/state_files.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/rt/task.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark::agents::turn";
// Counted in UTF-8 characters, not bytes: turn_gotcha cuts with first_utf8_chars, so a long gotcha
// does not end in half a character.
constexpr std::size_t kGotchaChars = 200;

// Shares the decision trace's time format, so summaries, notes and log entries can be lined up
// with trace records.
std::string now_text() {
  return decision_trace::format_decision_ts(std::chrono::system_clock::now());
}

// Looks at the live lists and the teardown lists together. One entry in either is enough for
// zero_marker_fallback to step aside, because the turn has then already moved a card itself.
bool any_marker_flip(const TurnState& state) {
  return !state.live_done_cards.empty() || !state.live_moved_cards.empty() ||
         !state.teardown.done_cards.empty() || !state.teardown.doing_cards.empty();
}

// Tells whether this turn completed the card. reviewer_fallback pushes the card it advances into
// the teardown list, so that card counts here as well.
bool flipped_done(const TurnState& state, std::string_view card) {
  return state.live_done_cards.contains(card) ||
         std::ranges::find(state.teardown.done_cards, card) != state.teardown.done_cards.end();
}

// Searches for a line that starts with the heading summary_entry writes. The " - " after the id is
// part of the match, so "## Card 12 - " does not pass for card "1". The two formats must change
// together: otherwise written summaries would not be found, would be appended again and would be
// reported as dropped.
bool summary_present(std::string_view summaries, std::string_view card) {
  const std::string prefix = "## Card " + std::string(card) + " - ";
  std::size_t at = 0;
  while (at <= summaries.size()) {
    std::size_t end = summaries.find('\n', at);
    // A last line without a line feed is checked too. After it `at` becomes size + 1, which ends
    // the loop; an empty text goes through once and matches nothing.
    if (end == std::string_view::npos) end = summaries.size();
    if (summaries.substr(at, end - at).starts_with(prefix)) return true;
    at = end + 1;
  }
  return false;
}

// Claims the role's card as doing when the turn moved no card. The project id is dereferenced at
// once, so the caller must have checked it, as run_completion does.
rt::Task<void> zero_marker_fallback(const TurnSpawn* spawn, TurnState* state,
                                    std::shared_ptr<const db::PoolRegistry> registry) {
  const std::string project = *spawn->project_id;
  // The role test also protects the dereference of role_id in the lookup below.
  if (any_marker_flip(*state) || spawn->role_id.value_or("").empty()) co_return;
  if (!registry) {
    QB_WARN(kTarget, "zero-marker fallback: DbInstances state not registered; skipping bulk flip",
            {"project_id", project});
    co_return;
  }
  // Read afresh here, so the status test below sees the moves already written to the board, not a
  // copy from the start of the turn.
  auto board = co_await course::read_course_blob(registry, project);
  if (!board) {
    QB_WARN(kTarget, "zero-marker fallback: course read failed; skipping bulk flip",
            {"project_id", project}, {"error", board.error().message()});
    co_return;
  }
  // The card bound to the turn wins. The lookup by role serves turns whose bound card is absent or
  // empty.
  std::optional<std::string> card = spawn->bound_card_id;
  if (!card || card->empty()) card = course::course_card_lookup(*board, *spawn->role_id);
  // A claim, never a release: a parked, reviewed or finished card stays as it is.
  if (!card || course::card_status_in_board(*board, *card) != course::kStatusUpNext) co_return;
  std::vector<std::string> cards{*card};
  std::string status(course::kStatusDoing);
  std::string source = "turn_start";
  // This flip rests on no hop evaluation, and the clearance says so along with the reason. The
  // flip's result is dropped below: a failed claim does not hold up the rest of the completion.
  auto clearance = course::HopClearance::not_hop_driven(
      "turn-start markerless fallback: claims a card as in progress, never completes one");
  (void)co_await course::flip_role_cards(registry, project, std::move(cards), std::move(status),
                                         std::move(source), std::move(clearance));
}

// Completes a reviewing role's card that is still doing at the end of the turn. Three things must
// hold: the role has the review_verdict flag, no seat objected, and the card's own hop facts yield
// a clearance.
rt::Task<void> reviewer_fallback(const TurnSpawn* spawn, TurnState* state,
                                 std::shared_ptr<const db::PoolRegistry> registry) {
  const std::string project = *spawn->project_id;
  const std::string role = spawn->role_id.value_or("");
  const TurnVerdicts& v = state->teardown.verdicts;
  const bool reviewer =
      !role.empty() && prompts::role_capability_flags(parse_role_id(role)).review_verdict;
  // An objection is an explicit negative verdict. A missing or malformed one, or a token such as
  // FLAG or CANNOT_RUN, does not stop the fallback here; the hop clearance further down still has
  // to be won.
  const bool objected = (v.review && v.review->negative()) || (v.test && v.test->negative()) ||
                        (v.ui && v.ui->negative());
  if (!reviewer || objected || !registry) co_return;
  auto board = co_await course::read_course_blob(registry, project);
  if (!board) {
    QB_WARN(kTarget,
            "reviewer completion fallback: course read failed; skipping auto-advance (Fix 1 "
            "continuation choke remains the net)",
            {"project_id", project}, {"error", board.error().message()});
    co_return;
  }
  auto card = course::course_card_lookup(*board, role);
  // Cards in other states are left alone: a done card needs no move, and one that was not claimed
  // has nothing to complete.
  if (!card || course::card_status_in_board(*board, *card) != course::kStatusDoing) co_return;
  std::optional<course::HopClearance> clearance;
  // Without own_facts no clearance is minted, so a turn that has no hop evaluation ends in the
  // same refusal below as one whose facts did not clear.
  if (state->teardown.own_facts) {
    auto minted = course::mint_hop_clearance(project, card, *state->teardown.own_facts);
    clearance = std::move(minted.clearance);
  }
  if (!clearance) {
    QB_WARN(kTarget,
            "reviewer completion fallback: the hop for this card did not clear, so the card is "
            "NOT auto-advanced. The continuation choke surfaces Resume/Blocked, never a false "
            "Done (HOP-03).",
            {"project_id", project}, {"card_id", *card});
    co_return;
  }
  std::vector<std::string> cards{*card};
  std::string status(course::kStatusDone);
  std::string source = "reviewer-turn-end";
  auto moved =
      co_await course::flip_role_cards(registry, project, std::move(cards), std::move(status),
                                       std::move(source), std::move(*clearance));
  // A failed write and a write that moved no card both count as not flipped, and the log line
  // below carries that result.
  const bool flipped = moved && !moved->empty();
  // completion_summaries finds the turn's completed cards through this list; without the entry the
  // card would be done but get no summary.
  if (flipped) state->teardown.done_cards.push_back(*card);
  QB_INFO(kTarget,
          "reviewer completion fallback: a Reviewer-owned card was still `doing` at turn-end (no "
          "verdict could flip it) and its hop CLEARED -> auto-advanced to `done` (Fix 2; never "
          "leaves a Reviewer card wedged)",
          {"project_id", project}, {"card_id", *card}, {"flipped", flipped});
}

// Owned copies of what a summary needs from a card, so the writing job does not depend on the
// parsed board.
struct SummaryCard {
  std::string id;
  std::string title;
};

// Writes a summary for each card that this turn completed and that the board still shows as done.
// An unreadable or unparsable board ends it without a summary.
rt::Task<void> completion_summaries(const TurnSpawn* spawn, TurnState* state,
                                    std::shared_ptr<const db::PoolRegistry> registry) {
  const std::string project = *spawn->project_id;
  if (!registry) co_return;
  auto board_text = co_await course::read_course_blob(registry, project);
  if (!board_text) co_return;
  auto board = course::parse_course_cards(*board_text);
  if (!board) co_return;
  std::vector<SummaryCard> completed;
  for (const auto& phase : *board)
    for (const auto& card : phase.cards) {
      auto id = card.id();
      // Both tests are needed. A card completed by an earlier turn fails flipped_done, and a card
      // this turn completed but that has since moved on fails the status test.
      if (!id || card.status != course::kStatusDone || !flipped_done(*state, *id)) continue;
      // An id that appears twice on the board still gets one summary.
      if (std::ranges::any_of(completed, [&](const SummaryCard& c) { return c.id == *id; }))
        continue;
      // Falls back to the card's "name" member when the title is missing or empty; the title may
      // still end up empty.
      std::string title(card.title().value_or(""));
      if (title.empty()) title = std::string(course::text_member(card.other, "name").value_or(""));
      completed.push_back({std::string(*id), std::move(title)});
    }
  if (completed.empty()) co_return;
  const std::string root = spawn->project_path;
  // With no folder to write to, the loss is reported card by card, so that each missing summary
  // can be traced.
  if (root.empty()) {
    for (const auto& card : completed)
      projects::report_summary_dropped(project, card.id, "root_unresolved");
    co_return;
  }
  // These three lines describe the turn, not a card, so cards completed in the same turn share
  // them.
  const std::string files = files_line(state->edited_files);
  const std::string verdict = verdict_line(state->teardown.verdicts);
  const std::string gotcha = turn_gotcha(state->turn_text);
  // The job captures copies and works on files, so it runs through run_blocking and touches no
  // turn state from there.
  auto job = [root, project, completed, files, verdict, gotcha] {
    for (const auto& card : completed) {
      // The file is read again for each card. A card that already has a heading is skipped, so a
      // repeated run adds nothing and the first summary stands if the card is completed a second
      // time.
      if (summary_present(project_files::read_state_file(root, "", "summaries.md").value_or(""),
                          card.id))
        continue;
      const std::string entry =
          summary_entry(card.id, card.title, now_text(), files, verdict, gotcha);
      (void)project_files::append_state_file(root, "", "summaries.md", entry);
      // The append's own result is dropped; reading the file back decides whether the summary
      // arrived.
      if (!summary_present(project_files::read_state_file(root, "", "summaries.md").value_or(""),
                           card.id))
        projects::report_summary_dropped(project, card.id, "sink_unwritable");
    }
    return 0;
  };
  (void)co_await rt::run_blocking(std::move(job));
}

// Appends the turn's gotcha to decisions.md for the other roles. It depends on no card flip, so a
// turn that completed nothing can still leave a note.
rt::Task<void> gotcha_note(const TurnSpawn* spawn, TurnState* state) {
  const std::string gotcha = turn_gotcha(state->turn_text);
  // "none" is what turn_gotcha returns when it found no value, so such turns write no line.
  if (gotcha == "none") co_return;
  const std::string project = *spawn->project_id;
  const std::string root = spawn->project_path;
  if (root.empty()) {
    QB_ERROR(
        kTarget,
        ".quillbark/decisions.md: project root unresolved; cross-role note DROPPED (write-down "
        "gap)",
        {"project_id", project}, {"error", "the project has no folder"});
    // The loss is also put in the decision trace. The card is null because the note belongs to the
    // project, not to one card.
    decision_trace::record_decision_trace(
        "write_down_gap",
        boost::json::object{
            {"card_id", nullptr}, {"project_id", project}, {"reason", "root_unresolved"}});
    co_return;
  }
  // One line per note, for example "- <time> | reviewer | note | <gotcha>". A turn without a role
  // signs as "agent".
  const std::string line =
      fmt::format("- {} | {} | note | {}\n", now_text(), spawn->role_id.value_or("agent"), gotcha);
  auto job = [root, line] {
    return project_files::append_state_file(root, "", "decisions.md", line);
  };
  (void)co_await rt::run_blocking(std::move(job));
}

// The order matters. The fallbacks change the board and the turn's lists first, and
// completion_summaries then reads both. A card the zero-marker fallback has just claimed can be
// seen as doing by the reviewer fallback, which reads the board again.
rt::Task<void> run_completion(const TurnSpawn* spawn, TurnState* state) {
  // The steps below dereference project_id, so this test has to stay ahead of them.
  if (!spawn->project_id) co_return;
  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  co_await refusal_retry_recovery(spawn, state);
  co_await zero_marker_fallback(spawn, state, registry);
  co_await reviewer_fallback(spawn, state, registry);
  co_await completion_summaries(spawn, state, registry);
  co_await gotcha_note(spawn, state);
}

// Appends one entry to the role's own file under "roles". Without a project or a folder it leaves
// quietly.
rt::Task<void> run_role_log(const TurnSpawn* spawn, TurnState* state) {
  const std::string root = spawn->project_path;
  if (!spawn->project_id || root.empty()) co_return;
  const std::string label = spawn->role_id.value_or("agent");
  // The cleaned label names the file, while the entry's heading keeps the label as given. A label
  // made up of dots, slashes and white space cleans to nothing and has no file.
  const std::string file = sanitized_role_label(label);
  if (file.empty()) {
    QB_WARN(kTarget, "role-log: empty role after sanitization; skipping write (non-fatal)",
            {"role", label});
    co_return;
  }
  // The verdict line fills "Key decisions" and the gotcha fills "Open questions"; a decision
  // marker in the text adds its own lines.
  const std::string entry = role_log_entry(
      label, now_text(), files_line(state->edited_files), verdict_line(state->teardown.verdicts),
      turn_gotcha(state->turn_text), markers::parse_turn_decision(state->turn_text));
  auto job = [root, file, entry] {
    return project_files::append_state_file(root, "roles", file + ".md", entry);
  };
  (void)co_await rt::run_blocking(std::move(job));
}

}  // namespace

// The start of the heading, up to the " - " after the id, is what summary_present looks for.
std::string summary_entry(std::string_view card_id, std::string_view title, std::string_view time,
                          std::string_view files, std::string_view verdict,
                          std::string_view gotcha) {
  return fmt::format(
      "## Card {} - {} - complete {}\n\n**Changed:** {}\n**Verified:** {}\n**Carried-forward "
      "gotcha:** {}\n\n",
      card_id, title, time, files, verdict, gotcha);
}

// Shows one seat, the first one present in the order review, test, ui. Presence counts, not
// readability: a malformed review beside a passing test gives "Reviewer: none
// (malformedSentinel)".
std::string verdict_line(const TurnVerdicts& verdicts) {
  // A verdict that was never given is not an approval: it shows as missing.
  const auto shown = [](const SeatVerdict& seat) {
    if (auto display = seat.display()) return std::string(*display);
    return "none (" + std::string(provenance_name(seat.provenance)) + ")";
  };
  if (verdicts.review) return "Reviewer: " + shown(*verdicts.review);
  if (verdicts.test) return "Tester: " + shown(*verdicts.test);
  if (verdicts.ui) return "Designer: " + shown(*verdicts.ui);
  return "(no verdict this turn)";
}

// Joins the paths in the order they were first edited, each once: a, b, a becomes "a, b".
std::string files_line(const std::vector<std::string>& edited) {
  std::vector<std::string> once;
  for (const auto& path : edited)
    if (std::ranges::find(once, path) == once.end()) once.push_back(path);
  if (once.empty()) return "(no file edits this turn)";
  std::string line;
  for (const auto& path : once) {
    if (!line.empty()) line += ", ";
    line += path;
  }
  return line;
}

// Takes the first gotcha marker that has a value, cut to kGotchaChars. Empty markers are passed
// over, and later ones are not read.
std::string turn_gotcha(std::string_view turn_text) {
  for (auto value : markers::marker_values(turn_text, markers::kGotchaPrefix))
    if (!value.empty()) return std::string(first_utf8_chars(value, kGotchaChars));
  return "none";
}

// Drops dots, slashes, backslashes and white space, since the result becomes a file name: "qa /
// lead.v2" becomes "qaleadv2". The result can be empty, which the caller must check.
std::string sanitized_role_label(std::string_view label) {
  std::string out;
  const std::string_view kept = label;
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t len = first_utf8_chars(kept.substr(i), 1).size();
    // Steps by whole UTF-8 characters, so that non-ASCII white space is recognized and other
    // characters are copied unbroken. The fallback to one byte keeps the loop moving if no
    // character can be taken.
    const std::string_view ch = kept.substr(i, len == 0 ? 1 : len);
    i += ch.size();
    if (ch == "." || ch == "/" || ch == "\\" || trim_white_space(ch).empty()) continue;
    out.append(ch);
  }
  return out;
}

// Has two layouts: with a decision marker, its summary, decision and optional impact come ahead of
// the usual three lines.
std::string role_log_entry(std::string_view label, std::string_view time, std::string_view did,
                           std::string_view decisions, std::string_view open_questions,
                           const std::optional<markers::DecisionMarker>& decision) {
  if (!decision)
    return fmt::format(
        "## {} - turn {}\n\n**Did:** {}\n**Key decisions:** {}\n**Open questions:** {}\n\n", label,
        time, did, decisions, open_questions);
  // Holds either nothing or a whole line with its line feed, so a missing impact leaves no blank
  // gap between the decision and "Did".
  std::string impact;
  if (decision->impact && !trim_white_space(*decision->impact).empty())
    impact = "**Impact:** " + *decision->impact + "\n";
  return fmt::format(
      "## {} - turn {}\n\n**Summary:** {}\n**Decision:** {}\n{}**Did:** {}\n**Key decisions:** "
      "{}\n**Open questions:** {}\n\n",
      label, time, decision->summary, decision->detail, impact, did, decisions, open_questions);
}

namespace {

// The role log, then the turn's text handed over as its role's output for
// its card, for the hops and the `.quillbark/` writers after it. The text
// stays for the settle's reading of the turn.
rt::Task<void> role_log_and_handover(const TurnSpawn* spawn, TurnState* state) {
  // The log is written first because it reads turn_text, and the handover is given the state to
  // work on. A turn without a project folder skips the log but is still handed over.
  co_await run_role_log(spawn, state);
  if (spawn->project_id && spawn->role_id && !spawn->shell_session)
    hand_over_turn_text(*spawn, *state, parse_role_id(*spawn->role_id), spawn->bound_card_id);
}

}  // namespace

// The task keeps pointers into the context, so the context must outlive it. The same holds for
// role_log_phase.
rt::Task<void> completion_phase(TurnContext& context) {
  return run_completion(&context.spawn, &context.state);
}

// Belongs after completion_phase if the log and handover are to follow the board's fallbacks;
// nothing here checks that order.
rt::Task<void> role_log_phase(TurnContext& context) {
  return role_log_and_handover(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn
