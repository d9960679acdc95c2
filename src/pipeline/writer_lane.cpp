/*
 * Picks the working tree for one writer hop by passing a chain of conditions, each of which can
 * end in the default answer, the shared main tree. acquire_writer_lane resolves the project root,
 * the board, the card and the base branch in that order, because the later steps need the earlier
 * results. lane_cut_check can then veto the cut, and only after it agrees is a worktree lease
 * requested. The veto rests on card_trailer_ids, which finds in the commit messages the finished
 * cards that history already carries.
 */
#include "pipeline/writer_lane.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "db/pool_registry.h"
#include "history/root_owner/root_owner.h"
#include "history/worktree/lane_git.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/lane_names.h"
#include "log/log.h"
#include "pipeline/landing/landing_ladders.h"
#include "pipeline/landing/landing_services.h"
#include "util/json/parse.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::parallel_lane";
// The history search stops after this many commits, so a card named only in an older one counts as
// missing.
constexpr std::size_t kTrailerCommits = 2000;
// Bytes of one "Cards:" value that are scanned. Tokens past the cut are dropped, and one that
// straddles it is tested in its shortened form.
constexpr std::size_t kCardsValueCap = 4096;

constexpr std::string_view kSharedTreeWarning =
    "parallel lane: a CONCURRENT writer could not be isolated and will run on the SHARED main "
    "tree. The shared-tree gate at the spawn seam decides whether it may start (debug "
    "concurrent-writers-lost-card)";

// Shown with the lane-cut escalation when the commit messages could not be
// read: the check then cannot see which finished cards history carries.
constexpr std::string_view kTrailersUnreadNote =
    " The commit history could not be read, so every finished card not found in it is counted.";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts hex digits of either case and dashes, with at least one digit, so "deadbeef" passes and
// "--------" does not. Where the dashes stand is not checked.
bool card_id_shape(std::string_view t) {
  if (t.size() < 8) return false;
  bool digit = false;
  for (char c : t) {
    if (is_hex(c))
      digit = true;
    else if (c != '-')
      return false;
  }
  return digit;
}

// A token's card id reading: whole, or after up to three "word-" prefixes.
bool trailer_token_is_card(std::string_view token) {
  // The upper bound applies to the token with its prefixes still on.
  if (token.size() < 8 || token.size() > 64) return false;
  std::string_view t = token;
  for (int strips = 0;; ++strips) {
    // The shape is tested before anything is stripped, so "abcdef-1234" counts whole although its
    // first group could pass for a word. For "card-12345678" the "r" fails the test, "card-" is
    // stripped and "12345678" passes on the next round.
    if (card_id_shape(t)) return true;
    if (strips == 3) return false;
    const auto dash = t.find('-');
    // A prefix is one to eight lower-case letters. A leading dash, a longer word or no dash at all
    // ends the search.
    if (dash == std::string_view::npos || dash == 0 || dash > 8) return false;
    if (!std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= 'a' && c <= 'z'; }))
      return false;
    t.remove_prefix(dash + 1);
  }
}

std::string_view trim_view(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Cut to at most `cap` bytes without splitting a UTF-8 sequence.
std::string_view cut_at_char(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return s;
  // s[cap] exists because the text is longer than cap. If it is a continuation byte, the cut would
  // fall inside a character, so the end moves back to that character's lead byte, which is then
  // left out too.
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0U) == 0x80U) --end;
  return s.substr(0, end);
}

// Only logs. The caller still has to return the default answer itself.
void shared_tree(const std::string& project_id, const RoleId& target,
                 const std::optional<std::string>& bound_card, std::string_view reason) {
  QB_WARN(kTarget, kSharedTreeWarning, {"project_id", project_id},
          {"target_role", to_string(target)}, {"bound_card_id", bound_card.value_or("")},
          {"reason", std::string(reason)});
}

// Passed by value so that the coroutine owns its data across every suspension. `landing` may be
// null; the escalation is then skipped.
struct LaneCutInputs {
  std::shared_ptr<landing::LandingServices> landing;
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes;
  std::string project_id;
  std::filesystem::path root;
  std::string board_text;
  std::string role_name;
  std::string lane_card;
};

// True when the lane may be cut.
rt::Task<bool> lane_cut_check(LaneCutInputs in) {
  // The list of suspect cards is narrowed step by step, and the cut is allowed as soon as none is
  // left. It starts with cards in "done" or "review" that are not "merged"; a card without an
  // integration status counts as not merged.
  std::vector<worktree::CardIntegrationFields> finished;
  for (auto& card : worktree::card_integration_fields(in.board_text))
    if ((card.status == "done" || card.status == "review") &&
        card.integration_status.value_or("") != "merged")
      finished.push_back(std::move(card));
  if (finished.empty()) co_return true;

  // An isolated lease or an existing lane branch shows that a finished card has a lane of its own,
  // so it is not counted as work lying in the main tree.
  std::set<std::string> leased;
  for (const auto& lease : worktree::project_lane_leases(*in.lanes, in.project_id))
    if (lease.isolated) leased.insert(lease.card_id);
  std::vector<std::string> branches = co_await worktree::list_lane_branches(in.root);
  const std::set<std::string> branch_set(branches.begin(), branches.end());

  std::vector<std::string> at_risk;
  // If the board does not parse, no card has a stamp and all of them stay under suspicion.
  auto board = course::parse_course_cards(in.board_text);
  for (const auto& card : finished) {
    if (leased.contains(card.id)) continue;
    // The branch name is built from role and card id, so a card without a role is looked up as the
    // Coder's.
    const RoleId role = card.role ? parse_role_id(*card.role) : RoleId::coder();
    if (branch_set.contains(worktree::lane_branch_name(to_string(role), card.id))) continue;
    std::optional<std::string> stamp_root;
    if (board)
      if (const auto* c = course::find_card(*board, card.id))
        if (auto tree = course::text_member(c->other, "authoringWorkingRoot"))
          stamp_root = std::string(*tree);
    // A card stamped with a working root apart from this one was worked on elsewhere. Without a
    // stamp it stays at risk.
    if (stamp_root && !worktree::paths_overlap(*stamp_root, in.root)) continue;
    at_risk.push_back(card.id);
  }
  if (at_risk.empty()) co_return true;
  // Sorted so that the first missing card in the log, and the cards inside the cap of 200, do not
  // depend on board order.
  std::sort(at_risk.begin(), at_risk.end());

  landing::MainTreeProbe probe = co_await landing::probe_main_tree(in.root);
  // A refusal needs a main tree that was probed successfully and shows at least one user-visible
  // entry. Otherwise the cut goes ahead, even with cards still on the list.
  if (probe.probe_failed || probe.no_repo || probe.user_visible_entries == 0) co_return true;

  // Stays empty when git fails, which is different from a readable history without any trailers:
  // both make every card missing, but only the first adds the note for the user.
  std::optional<std::set<std::string>> trailers;
  // %B prints the raw message, subject and body, without the commit headers.
  std::vector<std::string> log_args{"log", "--format=%B", "-n", std::to_string(kTrailerCommits)};
  auto log = co_await worktree::lane_git_run(in.root, std::move(log_args));
  if (log && log->success()) trailers = card_trailer_ids(log->stdout_bytes);

  std::vector<std::string> missing;
  for (const auto& id : at_risk)
    if (!trailers || !trailers->contains(id)) missing.push_back(id);
  if (missing.empty()) co_return true;

  QB_WARN(kTarget,
          "lane cut skipped: the base does not carry the finished work of completed cards; "
          "escalating and retrying next pass (D-169-03)",
          {"project_id", in.project_id}, {"role", in.role_name}, {"card_id", in.lane_card},
          {"missing_cards", missing.size()}, {"first_missing", missing.front()});
  // This report only goes to the log and does not change the answer. With 250 cards at risk and
  // none in the history it counts 200 and marks itself truncated.
  if (trailers) {
    // No turn provenance is read here, so no card shows a direct commit.
    const std::size_t counted = std::min<std::size_t>(at_risk.size(), 200);
    std::size_t unattributed = 0;
    for (std::size_t i = 0; i < counted; ++i)
      if (!trailers->contains(at_risk[i])) ++unattributed;
    if (unattributed > 0) {
      std::string report = fmt::format(
          "{} of the finished cards at risk on this pass have no seam commit carrying them: {} "
          "unattributed, {} with a direct commit indicated. UNATTRIBUTED covers BOTH work an "
          "agent committed directly and work that is genuinely stranded, and this report does "
          "not tell those two apart.",
          unattributed, unattributed, 0);
      const bool truncated = at_risk.size() > 200;
      if (truncated)
        report +=
            " The list was capped, so more cards may carry the same shape than are counted here.";
      QB_WARN(kTarget, report, {"project_id", in.project_id}, {"role", in.role_name},
              {"card_id", in.lane_card}, {"unattributed", unattributed},
              {"direct_commit_indicated", 0}, {"report_truncated", truncated});
    }
  }
  // The outcome of the escalation is dropped: the lane is refused whatever it returns.
  if (in.landing) {
    landing::LadderContext ladder{in.landing, in.project_id, in.root};
    ladder.missing_cards = missing;
    if (!trailers) ladder.user_note = std::string(kTrailersUnreadNote);
    (void)co_await landing::history_arm_check(std::move(ladder),
                                              landing::HistoryCase::LaneCutFromIncompleteBase);
  }
  co_return false;
}

}  // namespace

// Collects tokens exactly as they are written, prefix included. "Cards: 12345678, card-87654321"
// gives "12345678" and "card-87654321", and lane_cut_check compares these with the board's ids
// character by character.
std::set<std::string> card_trailer_ids(std::string_view log_text) {
  std::set<std::string> out;
  std::size_t pos = 0;
  // A last line without a newline is still read; pos then becomes size + 1, which ends the loop.
  while (pos <= log_text.size()) {
    auto end = log_text.find('\n', pos);
    if (end == std::string_view::npos) end = log_text.size();
    std::string_view line = log_text.substr(pos, end - pos);
    pos = end + 1;
    const auto lead = line.find_first_not_of(" \t\r\f\v");
    if (lead == std::string_view::npos) continue;
    line.remove_prefix(lead);
    // The label is case-sensitive but may be indented, and it may stand on any line of the
    // message, not just in the last paragraph.
    if (!line.starts_with("Cards:")) continue;
    std::string_view value = cut_at_char(trim_view(line.substr(6)), kCardsValueCap);
    std::size_t at = 0;
    while (at < value.size()) {
      // Two separators in a row, as in ", ", give an empty token, which the length test rejects.
      const auto stop = value.find_first_of("\t\n\f\r ,", at);
      const auto token = value.substr(at, stop == std::string_view::npos ? value.size() - at
                                                                          : stop - at);
      if (trailer_token_is_card(token)) out.emplace(token);
      if (stop == std::string_view::npos) break;
      at = stop + 1;
    }
  }
  return out;
}

// Looks only at `roles`; a turn whose list is empty does not count here.
bool project_has_live_writer(const std::vector<agents::RunningRoleTurn>& turns) {
  return std::any_of(turns.begin(), turns.end(), [](const agents::RunningRoleTurn& turn) {
    return std::any_of(turn.roles.begin(), turn.roles.end(), [](const RoleId& r) {
      return r == RoleId::lead() || r == RoleId::coder() || r.is_custom();
    });
  });
}

rt::Task<WriterLaneAnswer> acquire_writer_lane(drain::DrainContext ctx, std::string project_id,
                                               RoleId target, std::optional<std::string> bound_card,
                                               bool concurrent) {
  // These hops leave without a warning, because the shared tree is their normal place and not a
  // fallback. The Lead is among them.
  if (!concurrent || !(target == RoleId::coder() || target.is_custom()))
    co_return WriterLaneAnswer{};
  // A project without a live pipeline entry counts as having parallel lanes off.
  bool parallel = false;
  if (ctx.services.live)
    parallel = ctx.services.live
                   ->with_existing(project_id,
                                   [](agents::ActivePipeline& e) { return e.parallel_enabled; })
                   .value_or(false);
  if (!parallel) co_return WriterLaneAnswer{};

  std::shared_ptr<const db::PoolRegistry> registry =
      ctx.app ? ctx.app->get<db::PoolRegistry>() : nullptr;
  std::shared_ptr<worktree::WorktreeMgr> mgr =
      ctx.app ? ctx.app->get<worktree::WorktreeMgr>() : nullptr;
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes =
      ctx.app ? ctx.app->get<worktree::ParallelLaneRegistry>() : nullptr;
  if (!registry || !mgr || !lanes) {
    shared_tree(project_id, target, bound_card, "managed worktree state unavailable");
    co_return WriterLaneAnswer{};
  }
  auto pool = db::app_pool(*registry);
  // A missing pool, a failed query, an unknown project and an empty path all leave this unset and
  // end in the same warning.
  std::optional<std::string> root_text;
  if (pool) {
    const std::string id = project_id;
    auto select = [id](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM projects WHERE id = ?1"));
      TRY(s.bind(1, id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return fail(ErrorKind::NotFound, "project " + id + " not found");
      return s.column_text(0);
    };
    if (auto path = co_await pool->run(std::move(select)); path && !path->empty())
      root_text = std::move(*path);
  }
  if (!root_text) {
    shared_tree(project_id, target, bound_card, "project root unresolvable");
    co_return WriterLaneAnswer{};
  }
  const std::filesystem::path root(*root_text);
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) {
    shared_tree(project_id, target, bound_card, "course phases unreadable");
    co_return WriterLaneAnswer{};
  }
  std::string lane_card;
  std::string_view source = "Bound";
  // A bound card of nothing but whitespace counts as none, and the role's next dispatch-ready card
  // is used. Trimming serves this test only; the id itself is kept as given.
  if (bound_card && !trim_view(*bound_card).empty()) {
    lane_card = *bound_card;
  } else {
    source = "RoleFallback";
    lane_card = course::role_dispatch_ready(*board, to_string(target)).card_id.value_or("");
  }
  if (lane_card.empty()) {
    shared_tree(project_id, target, bound_card, "no lane card could be resolved for this hop");
    co_return WriterLaneAnswer{};
  }
  // Without a resolved base the log shows "(HEAD)" and the lease request carries empty strings.
  auto base = co_await worktree::resolve_base_branch(root);
  QB_DEBUG(kTarget, fmt::format("lane integrate: lane base = '{}'", base.value_or("(HEAD)")),
           {"project_id", project_id}, {"lane_card", lane_card},
           {"lane_card_source", std::string(source)});

  // Must run before the lease is requested, so that a base lacking finished work never gets a
  // lane. `ctx.app` cannot be null here, since the registry came from it. A refusal returns
  // without the shared_tree warning because the check has already logged its own.
  LaneCutInputs cut{ctx.app->get<landing::LandingServices>(), lanes, project_id, root,
                    *board, to_string(target), lane_card};
  if (!co_await lane_cut_check(std::move(cut))) co_return WriterLaneAnswer{};

  if (!pool) {
    shared_tree(project_id, target, bound_card, "worktree lease could not be taken");
    co_return WriterLaneAnswer{};
  }
  worktree::LaneRequest request{.project_id = project_id, .project_path = root,
                                .seat_key = to_string(target), .card_id = lane_card,
                                .base_ref = base.value_or(""), .main_branch = base.value_or("")};
  worktree::WorktreeLaneView lease =
      co_await worktree::lane_reacquire(*pool, lanes, mgr, std::move(request));
  // The path of a lease that is not isolated is not passed on, so the caller sees no override.
  if (!lease.isolated) {
    shared_tree(project_id, target, bound_card, "worktree lease returned a serial-fallback lane");
    co_return WriterLaneAnswer{};
  }
  co_return WriterLaneAnswer{lease.path, true};
}

}  // namespace qb::pipeline
