/*
 * Merges finished lanes into a project's main checkout and records the results on their cards. The
 * pass gathers candidates from isolated leases and leftover lane branches, sorts them, and checks
 * that the checkout is clean and on its base branch. It then takes each lane through a residual
 * commit, a freshen, a trial merge, the real merge and a check of the resulting HEAD. A set of
 * parked cards links the rounds: a card whose dependency was parked waits too. Teardown follows
 * the last land. The pass takes no lock itself, so callers need lane_integration_flush to keep two
 * passes of one project apart.
 */
#include "pipeline/landing/landing_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "history/root_owner/root_owner.h"
#include "history/worktree/lane_git.h"
#include "history/worktree/lane_names.h"
#include "log/log.h"
#include "pipeline/landing/landing_ladders.h"
#include "util/git_cmd/status_readers.h"
#include "util/rt/keyed_locks.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace fs = std::filesystem;
using worktree::Ancestry;
using worktree::CardIntegrationFields;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::integrate";
// Both limits shape the conflict text stored on a card: at most 20 non-blank lines are gathered,
// then the joined text is cut to 2000 bytes.
constexpr std::size_t kConflictLines = 20;
constexpr std::size_t kDetailBytes = 2000;

// One lane that may land in this pass. order holds (phase_index, card_index) and compares phase
// first, so (0, 7) comes before (1, 0).
struct Candidate {
  std::string card_id;
  std::string branch;
  std::string worktree;  // empty for an adopted orphan lane
  std::vector<std::string> depends_on;
  std::pair<std::size_t, std::size_t> order;
};

// One lock table for the whole process, created on first use. Passes exclude each other only
// because they all reach this same static object with the project id as key.
rt::KeyedLocks<std::string>& landing_locks() {
  static rt::KeyedLocks<std::string> locks;
  return locks;
}

// The role as it enters the lane branch name. A missing or blank role counts as "coder"; any other
// text is returned untrimmed. The card ladder uses a different fallback, "agent", further down.
std::string role_text_or_coder(const std::optional<std::string>& role) {
  if (!role || trim_white_space(*role).empty()) return "coder";
  return *role;
}

// True for 40 or 64 lowercase hex digits, the lengths of SHA-1 and SHA-256 object ids, once
// surrounding white space is gone. This is how a conflict report of git merge-tree is told from
// other output.
bool is_tree_id(std::string_view line) {
  line = trim_white_space(line);
  if (line.size() != 40 && line.size() != 64) return false;
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits at '\n' without copying, so the views are valid only while the text behind them lives.
// Inner blank lines are kept and a final newline adds no entry: "a\n\nb\n" gives "a", "", "b". A
// '\r' stays on its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find('\n');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string conflict_detail(std::string_view out) {
  const auto lines = split_lines(out);
  std::string detail;
  std::size_t kept = 0;
  for (std::size_t i = 1; i < lines.size() && kept < kConflictLines; ++i) {
    if (trim_white_space(lines[i]).empty()) continue;
    if (!detail.empty()) detail += '\n';
    detail += lines[i];
    ++kept;
  }
  // An output with nothing after the tree id still yields a readable reason, so the card never
  // gets an empty detail.
  if (detail.empty()) return "merge conflict";
  std::string replaced;
  constexpr std::string_view kEmDash = "\xe2\x80\x94";
  // Each three-byte em dash becomes one '-', and other bytes are copied as they are. This runs
  // before the clip, so the byte limit applies to the shortened text.
  for (std::size_t i = 0; i < detail.size();) {
    if (detail.compare(i, kEmDash.size(), kEmDash) == 0) {
      replaced += '-';
      i += kEmDash.size();
    } else {
      replaced += detail[i++];
    }
  }
  return git::clip_to_char_boundary(replaced, kDetailBytes);
}

// The order of landing: dependencies first, board order between the free.
std::vector<Candidate> landing_order(std::vector<Candidate> candidates) {
  // Topological sort by repeated scan: each round takes the free candidate with the lowest board
  // order. With C (0,0), A (0,1) depending on B, and B (0,2), the result is C, B, A. The scan is
  // quadratic in the number of candidates.
  const std::size_t n = candidates.size();
  std::map<std::string, std::size_t> index;
  // emplace keeps the first position if a card id occurs twice, so dependencies on that id point
  // to the first entry.
  for (std::size_t i = 0; i < n; ++i) index.emplace(candidates[i].card_id, i);
  std::vector<std::size_t> in_degree(n, 0);
  std::vector<std::vector<std::size_t>> dependants(n);
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& dep : candidates[i].depends_on)
      if (auto it = index.find(dep); it != index.end()) {
        // Only dependencies that are candidates themselves count; one outside this pass holds
        // nothing back. A dependency listed twice adds two here and two entries in dependants, so
        // placing it later takes both away again.
        ++in_degree[i];
        dependants[it->second].push_back(i);
      }
  std::vector<bool> placed(n, false);
  std::vector<Candidate> out;
  while (out.size() < n) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < n; ++i)
      if (!placed[i] && in_degree[i] == 0 && (!pick || candidates[i].order < candidates[*pick].order))
        pick = i;
    // Nothing is free although candidates remain, so they form a cycle or depend on one. They are
    // appended in plain board order, which ends the loop and still gives each lane its turn.
    if (!pick) {
      std::vector<std::size_t> rest;
      for (std::size_t i = 0; i < n; ++i)
        if (!placed[i]) rest.push_back(i);
      std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        return candidates[a].order < candidates[b].order;
      });
      for (std::size_t i : rest) out.push_back(candidates[i]);
      break;
    }
    placed[*pick] = true;
    out.push_back(candidates[*pick]);
    for (std::size_t d : dependants[*pick])
      if (in_degree[d] > 0) --in_degree[d];
  }
  return out;
}

// git status --porcelain of the main checkout names only the studio's own folder.
rt::Task<bool> main_checkout_clean(fs::path folder) {
  std::vector<std::string> args{"status", "--porcelain"};
  auto run = co_await worktree::lane_git_run(folder, std::move(args));
  // A git call that fails counts as a dirty checkout, so an unreadable state holds landing back
  // instead of letting it go ahead.
  if (!run || !run->success()) co_return false;
  for (std::string_view line : split_lines(run->stdout_bytes)) {
    if (trim_white_space(line).empty()) continue;
    // Only the right end is trimmed. The first two columns of a porcelain line are status codes
    // and may be spaces, as in " M file", so trimming the left would shift the path.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!is_owned_status_entry(line)) co_return false;
  }
  co_return true;
}

// The card is written before the event goes out, so the awaited store call has finished by the
// time listeners are told of the new status.
rt::Task<void> stamp_and_emit(std::shared_ptr<LandingServices> services, std::string project_id,
                              std::string card_id, std::string status,
                              std::optional<std::string> detail, std::string branch) {
  co_await services->set_card_integration(project_id, card_id, status, detail, branch);
  services->emit_parallel_integration(project_id, card_id, status, detail);
}

// The lane's leftovers, committed in the lane under the studio's identity.
rt::Task<void> residual_commit(fs::path lane, std::string card_id) {
  std::vector<std::string> status_args{"status", "--porcelain"};
  auto status = co_await worktree::lane_git_run(lane, std::move(status_args));
  // Leaves early when the status can't be read or the lane has no changes, which also avoids an
  // attempt at an empty commit.
  if (!status || !status->success() || trim_white_space(status->stdout_bytes).empty()) co_return;
  std::vector<std::string> add_args{"add", "-A"};
  auto added = co_await worktree::lane_git_run(lane, std::move(add_args));
  if (!added) co_return;
  if (!added->success()) {
    QB_WARN(kTarget, "residual add failed; leaving lane changes uncommitted");
    co_return;
  }
  // --no-verify skips the pre-commit and commit-msg hooks, so a project's hooks can't refuse the
  // leftovers. No result goes back to the caller: after a failed commit the pass goes on with what
  // the branch already holds.
  std::vector<std::string> commit_args{"commit", "--no-verify", "-m",
                                       std::string(kResidualCommitPrefix) + card_id};
  auto committed = co_await worktree::lane_git_run_as_studio(lane, std::move(commit_args));
  if (committed && !committed->success())
    QB_WARN(kTarget, fmt::format("residual commit failed (already-committed work is unaffected): {}",
                                 trim_white_space(valid_utf8(committed->stderr_bytes))));
}

}  // namespace

// Works on the non-isolated leases only; isolated ones are released by the landing pass after
// their merge. If the board or the project root can't be read, nothing is released. A failed
// release is logged and the loop goes on to the next lease.
rt::Task<void> release_settled_serial_lanes(std::shared_ptr<LandingServices> services,
                                            std::string project_id) {
  auto leases = services->lane_leases(project_id);
  if (leases.empty()) co_return;
  auto board = co_await services->read_board(project_id);
  if (!board) co_return;
  auto root = co_await services->project_root(project_id);
  if (!root) co_return;
  const auto cards = worktree::card_integration_fields(*board);
  for (const auto& lease : leases) {
    if (lease.isolated) continue;
    auto it = std::find_if(cards.begin(), cards.end(),
                           [&](const CardIntegrationFields& c) { return c.id == lease.card_id; });
    // A lease whose card is no longer on the board is kept, like one whose card is still in
    // another status.
    if (it == cards.end() || (it->status != "done" && it->status != "review")) continue;
    auto released = co_await services->release_card_lane(project_id, lease.card_id, *root);
    if (!released)
      QB_WARN(kTarget, "parallel lane release failed (worktree lingers; reaped on restart)",
              {"project_id", project_id}, {"card_id", lease.card_id},
              {"error", released.error().message()});
  }
}

rt::Task<std::uint64_t> ordered_integration_pass(std::shared_ptr<LandingServices> services,
                                                 std::string project_id) {
  // One snapshot of the leases serves the whole pass. Leases taken while the pass runs are not
  // considered until the next one.
  const auto leases = services->lane_leases(project_id);
  auto board = co_await services->read_board(project_id);
  if (!board) {
    // Without a board or a root nothing can land, but the serial leases still get their attempt at
    // release, which reads both again.
    co_await release_settled_serial_lanes(services, project_id);
    co_return 0;
  }
  auto root = co_await services->project_root(project_id);
  if (!root) {
    co_await release_settled_serial_lanes(services, project_id);
    co_return 0;
  }
  const fs::path main_checkout = *root;
  LadderContext ctx{services, project_id, main_checkout};

  // The history ladder runs only once a card is done, since before that there is no finished work
  // to miss. Its outcomes are dropped on purpose: they inform the user and do not decide whether
  // lanes land.
  if (board_done_card_count(*board) > 0) {
    (void)co_await history_arm_check(ctx, HistoryCase::WorkNeverCommitted);
    const auto refusals = co_await read_seam_refusals(ctx);
    for (const HistoryCase c : refusals) (void)co_await history_arm_check(ctx, c);
  }

  // Filled here only when there are no leases, so that a project without leases or lane branches
  // ends the pass early. Otherwise the branches are listed once, further down.
  std::optional<std::vector<std::string>> branches;
  if (leases.empty()) {
    branches = co_await worktree::list_lane_branches(main_checkout);
    if (branches->empty()) co_return 0;
  }
  const auto cards = worktree::card_integration_fields(*board);
  auto eligible = [](const CardIntegrationFields& c) {
    return worktree::card_due_for_integration(c.status, c.integration_status, c.landing_blocked);
  };
  // The map points into cards, so cards must stay unchanged and alive for as long as by_id is
  // used, which is up to the end of the landing loop.
  std::map<std::string, const CardIntegrationFields*> by_id;
  for (const auto& c : cards) by_id.emplace(c.id, &c);

  std::vector<Candidate> candidates;
  for (const auto& lease : leases) {
    // Serial leases are not candidates here; release_settled_serial_lanes handles them at the end
    // of the pass.
    if (!lease.isolated) continue;
    auto it = by_id.find(lease.card_id);
    if (it == by_id.end() || !eligible(*it->second)) continue;
    candidates.push_back({lease.card_id, lease.branch, lease.path, it->second->depends_on,
                          {it->second->phase_index, it->second->card_index}});
  }
  if (!branches) branches = co_await worktree::list_lane_branches(main_checkout);
  const std::set<std::string> listed(branches->begin(), branches->end());
  std::set<std::string> leased_cards;
  std::set<std::string> known_branches;
  for (const auto& lease : leases) {
    // Takes in serial leases too, so a card with a lease of either kind is never adopted as an
    // orphan below.
    leased_cards.insert(lease.card_id);
    known_branches.insert(lease.branch);
  }
  for (const auto& card : cards) {
    // An orphan is found by rebuilding the branch name from the card's role and id and looking for
    // it among the listed branches. A card whose role has changed since its lane was cut may
    // therefore not match.
    const std::string expected = worktree::lane_branch_name(role_text_or_coder(card.role), card.id);
    known_branches.insert(expected);
    if (!eligible(card) || leased_cards.contains(card.id) || !listed.contains(expected)) continue;
    // The empty worktree path marks the orphan. The loop then skips the residual commit and the
    // freshen, which both need a directory, and merges the branch as it stands.
    candidates.push_back({card.id, expected, std::string(), card.depends_on,
                          {card.phase_index, card.card_index}});
    QB_INFO(kTarget,
            "lane integrate: orphan lane branch adopted for landing (registry-absent, pre-restart "
            "work)",
            {"project_id", project_id}, {"card_id", card.id}, {"branch", expected});
  }
  // A branch that belongs to no lease and no card is only reported, never merged or deleted,
  // because nothing here says whose work it is.
  for (const auto& b : *branches)
    if (!known_branches.contains(b))
      QB_WARN(kTarget, fmt::format("lane integrate: unmatched lane branch '{}' left in place", b));

  const std::vector<Candidate> order = landing_order(std::move(candidates));

  // The checkout guard.
  const auto base = co_await worktree::resolve_base_branch(main_checkout);
  const auto current = co_await worktree::current_branch(main_checkout);
  // Read once, before a possible checkout, and used for both decisions below. Off base and clean,
  // the pass switches branch; off base and dirty, it parks; on base and dirty, it parks and steps
  // the defer ladder.
  const bool clean = co_await main_checkout_clean(main_checkout);
  std::uint64_t landed = 0;
  std::vector<std::string> teardown_queue;
  bool parked_pass = false;
  // A detached HEAD has no current branch, so it also differs from base and takes this path.
  if (base && current != base) {
    const std::string shown = current ? *current : std::string("(detached HEAD)");
    if (clean) {
      QB_WARN(kTarget, fmt::format("lane integrate: re-anchoring checkout from '{}' to base '{}' "
                                   "before landing",
                                   shown, *base));
      std::vector<std::string> args{"checkout", *base};
      auto out = co_await worktree::lane_git_run(main_checkout, std::move(args));
      std::optional<std::string> reason;
      if (!out) {
        QB_WARN(kTarget, fmt::format("lane integrate: checkout spawn/timeout: {}", out.error().message()));
        reason = fmt::format("git checkout spawn/timeout: {}", out.error().message());
      } else if (!out->success()) {
        const std::string err(trim_white_space(valid_utf8(out->stderr_bytes)));
        QB_WARN(kTarget, fmt::format("lane integrate: checkout failed: {}", err));
        reason = err;
      }
      if (reason) {
        QB_WARN(kTarget, fmt::format("lane integrate: parked - re-anchor checkout failed: {}", *reason));
        // parked_pass stops every land of this pass but not its end: serial leases are still
        // released and the count returned is 0.
        parked_pass = true;
      }
    } else {
      QB_WARN(kTarget, fmt::format("lane integrate: parked - checkout is on '{}' with uncommitted "
                                   "changes; expected base '{}'; approved lanes NOT merged this pass",
                                   shown, *base));
      parked_pass = true;
    }
  }
  if (!parked_pass && !clean) {
    QB_INFO(kTarget, "ordered integration deferred: main working tree has uncommitted changes");
    co_await defer_arm_check(ctx, true);
    parked_pass = true;
  }

  if (!parked_pass) {
    // Tells the defer ladder that the checkout is clean now, so that an open condition can be
    // resolved.
    co_await defer_arm_check(ctx, false);
    // Read after the re-anchoring, so the tip is that of the branch the lanes really land on.
    std::optional<std::string> main_head = co_await worktree::worktree_head_sha(main_checkout);
    std::set<std::string> parked;
    for (const Candidate& cand : order) {
      if (!main_head) {
        QB_WARN(kTarget, "ordered integration: could not read main HEAD; deferring rest of pass");
        break;
      }
      // The tip before this lane lands. The freshen, the trial merge and the later check for an
      // advanced HEAD all use this one value, so they speak of the same base.
      const std::string base_before = *main_head;
      const CardIntegrationFields& card = *by_id.at(cand.card_id);
      // The skipped card is parked as well, which carries the block along a chain: if A conflicts,
      // B depending on A is skipped, and then C depending on B. This relies on dependencies coming
      // earlier in the order.
      if (std::any_of(cand.depends_on.begin(), cand.depends_on.end(),
                      [&](const std::string& d) { return parked.contains(d); })) {
        QB_INFO(kTarget,
                "ordered integration: skipping card this pass - it depends on a card parked "
                "earlier in the pass",
                {"card_id", cand.card_id});
        parked.insert(cand.card_id);
        continue;
      }
      const bool branch_there = co_await worktree::ref_exists(main_checkout, cand.branch);
      if (!branch_there) {
        QB_WARN(kTarget, "ordered integration: lane branch missing; skipping (nothing committed)",
                {"card_id", cand.card_id}, {"branch", cand.branch});
        // The card is not put into parked, so cards that depend on it are still tried.
        continue;
      }
      // Has to come before the merges: they work on commits, so changes left uncommitted in the
      // worktree would not reach the base.
      if (!cand.worktree.empty()) co_await residual_commit(cand.worktree, cand.card_id);

      // Freshen the lane with the project tip.
      std::optional<std::string> skip;
      // A skip reason leaves out only the freshen; the lane still goes on to the trial merge. The
      // checks run from cheap to specific, and an ancestry answer of Unknown counts as a reason
      // not to touch the lane.
      if (cand.worktree.empty()) {
        skip = "orphan lane: worktree already reaped, nothing on disk to freshen";
      } else {
        const auto lane_branch = co_await worktree::current_branch(cand.worktree);
        if (lane_branch != cand.branch) {
          skip = "lane worktree is not checked out on the card's branch; refusing to merge into an "
                 "unverified target";
        } else {
          const Ancestry tip_in_lane = co_await worktree::is_ancestor_of_head(cand.worktree, base_before);
          if (tip_in_lane == Ancestry::Unknown)
            skip = "could not read lane ancestry (cannot-tell); never mutating on an unreadable answer";
          else if (tip_in_lane == Ancestry::Yes)
            skip = "lane already contains the project tip; freshening would be a no-op merge";
          else {
            // Asked only when the lane lacks the tip. If the lane is already wholly in the base,
            // merging the tip into it could add a commit the base lacks, and the containment check
            // after the land would no longer hold.
            const Ancestry lane_in_main =
                co_await worktree::is_ancestor_of_head(main_checkout, cand.branch);
            if (lane_in_main == Ancestry::Unknown)
              skip = "could not read project ancestry (cannot-tell); never mutating on an "
                     "unreadable answer";
            else if (lane_in_main == Ancestry::Yes)
              skip = "lane is already fully contained in the project branch; freshening would "
                     "write an empty merge commit and make the landing triad unreachable";
          }
        }
      }
      if (skip) {
        QB_DEBUG(kTarget, "ordered integration: lane freshen skipped", {"reason", *skip});
      } else {
        // Here the project tip is merged into the lane, the reverse of the land below. An empty
        // result means success; otherwise restored tells whether the failed merge was undone.
        auto fresh = co_await worktree::land_lane_with_lock_retry(cand.worktree, base_before);
        if (!fresh) {
          QB_INFO(kTarget,
                  "ordered integration: lane freshened with the current project tip before its "
                  "trial merge");
        } else if (fresh->restored) {
          // A conflict that repeats with the same text is not stamped again, so an unchanged card
          // causes no new write or event in each pass. The comparison uses the card as read at the
          // start of the pass.
          if (!(card.integration_status == std::string("conflict") &&
                card.integration_detail == fresh->text)) {
            co_await stamp_and_emit(services, project_id, cand.card_id, "conflict", fresh->text,
                                    cand.branch);
          }
          parked.insert(cand.card_id);
          QB_WARN(kTarget,
                  "ordered integration: lane freshen CONFLICTED (lane worktree restored, project "
                  "untouched); lane parked, pass continues");
          continue;
        } else {
          QB_ERROR(kTarget,
                   "ordered integration: lane freshen left the lane worktree in an unresolved "
                   "merge state; stopping pass");
          // An unresolved merge in the lane ends the loop without a stamp on the card. Lanes
          // landed earlier in the pass are still torn down below.
          break;
        }
      }

      // The trial merge leaves the checkout and its index alone.
      std::vector<std::string> trial_args{"merge-tree", "--write-tree", "--name-only", base_before,
                                          cand.branch};
      auto trial = co_await worktree::lane_git_run(main_checkout, std::move(trial_args));
      // git merge-tree exits with 0 for a clean merge and 1 for conflicts. Asking for a tree id on
      // the first line as well keeps a status of 1 with other output from being read as a
      // conflict; that case goes to "blocked".
      const bool conflict = trial && trial->status == 1 &&
                            is_tree_id(split_lines(trial->stdout_bytes).empty()
                                           ? std::string_view()
                                           : split_lines(trial->stdout_bytes).front());
      // Covers a call that did not run and an exit status that is neither clean nor a proven
      // conflict. The lane's mergeability is unknown, so it must not reach the real merge.
      if (!trial || (trial->status != 0 && !conflict)) {
        const std::string detail =
            trial ? fmt::format("git merge-tree exited with {}: {}", trial->status,
                                trim_white_space(valid_utf8(trial->stderr_bytes)))
                  : trial.error().message();
        if (!(card.integration_status == std::string("blocked") &&
              card.integration_detail == detail))
          co_await stamp_and_emit(services, project_id, cand.card_id, "blocked", detail,
                                  cand.branch);
        parked.insert(cand.card_id);
        QB_WARN(kTarget,
                "ordered integration: merge probe failed; lane parked (main untouched), pass "
                "continues");
        continue;
      }
      if (conflict) {
        const std::string detail = conflict_detail(valid_utf8(trial->stdout_bytes));
        if (!(card.integration_status == std::string("conflict") &&
              card.integration_detail == detail))
          co_await stamp_and_emit(services, project_id, cand.card_id, "conflict", detail,
                                  cand.branch);
        parked.insert(cand.card_id);
        QB_WARN(kTarget,
                "ordered integration: merge CONFLICT surfaced (main untouched); lane parked, pass "
                "continues");
        continue;
      }

      // The land itself.
      auto land = co_await worktree::land_lane_with_lock_retry(main_checkout, cand.branch);
      // A value here means the merge failed, even though the trial was clean. If the checkout was
      // restored, later lanes can still be tried; if not, they would meet a half-finished merge,
      // so the loop ends.
      if (land) {
        co_await stamp_and_emit(services, project_id, cand.card_id, "blocked", land->text,
                                cand.branch);
        parked.insert(cand.card_id);
        if (land->restored) {
          QB_WARN(kTarget,
                  "ordered integration: land aborted; base restored; lane parked, pass continues");
          continue;
        }
        QB_ERROR(kTarget, "ordered integration: checkout left in unresolved merge state; stopping pass");
        break;
      }

      // Did the work reach the folder the project resolves to?
      const std::string role_text = card.role ? *card.role : std::string("agent");
      std::string outcome;
      std::optional<fs::path> identity;
      // The root is resolved again after the merge, because the proof must come from the folder
      // the project points to now, which need not be the checkout merged into.
      auto identity_root = co_await services->project_root(project_id);
      if (!identity_root) {
        QB_WARN(kTarget,
                "ordered integration: cannot resolve the identity tree; withholding completion "
                "and leaving the lane intact",
                {"error", identity_root.error().message()});
        outcome = "identity-tree-unresolved";
      } else {
        identity = *identity_root;
        const auto head = co_await worktree::worktree_head_sha(*identity_root);
        if (!head) {
          // An unreadable HEAD proves nothing landed: never stamp merged on it.
          QB_WARN(kTarget,
                  "ordered integration: cannot read the identity tree's HEAD after the merge; "
                  "withholding completion and leaving the lane intact");
          outcome = "identity-tree-unresolved";
          // Clears the folder so that the card ladder gets no identity tree whose HEAD could not
          // be read.
          identity.reset();
        } else if (*head != base_before) {
          outcome = "identity-tree-head-advanced";
        } else {
          outcome = "identity-tree-head-unchanged-after-merge";
        }
      }
      bool merged = outcome == "identity-tree-head-advanced";
      if (!merged) {
        const Ancestry contained = co_await worktree::is_ancestor_of_head(main_checkout, cand.branch);
        // An unchanged HEAD is also what a merge with nothing new leaves behind. Say the tip was
        // a1 and is still a1: if the branch is an ancestor of it, the work is there and the card
        // counts as merged. An answer of No or Unknown withholds the stamp.
        if (outcome == "identity-tree-head-unchanged-after-merge" && contained == Ancestry::Yes) {
          QB_INFO(kTarget,
                  "ordered integration: lane branch is already contained in the base, so "
                  "nothing-to-land IS landed; stamping merged instead of withholding (rev5)");
          merged = true;
        }
      }
      // The lane and its branch stay, since they may hold the only copy of the work. The card
      // ladder decides whether the card is parked, and only then do its dependants wait in this
      // pass.
      if (!merged) {
        CardLandingInput input{cand.card_id, role_text, outcome, identity, cand.branch, base_before};
        const bool parked_card = co_await card_landing_arm(ctx, std::move(input));
        if (parked_card) parked.insert(cand.card_id);
        QB_WARN(kTarget,
                "ordered integration: card work is absent from the identity tree; leaving lane "
                "branch intact for recovery");
        continue;
      }
      co_await stamp_and_emit(services, project_id, cand.card_id, "merged", std::nullopt,
                              cand.branch);
      ++landed;
      QB_INFO(kTarget, "ordered integration: landed reviewed lane onto main",
              {"project_id", project_id}, {"card_id", cand.card_id}, {"branch", cand.branch});
      teardown_queue.push_back(cand.card_id);
      // The next lane must be freshened and tried against the tip that now includes this one. If
      // this read fails, the check at the top of the loop ends the pass.
      main_head = co_await worktree::worktree_head_sha(main_checkout);
    }
  }

  if (!teardown_queue.empty()) {
    std::size_t ok = 0;
    // Teardown failures are logged and counted but change neither the merged stamps nor the
    // returned number, as the work is already in the base.
    for (const auto& card_id : teardown_queue) {
      auto released = co_await services->release_card_lane(project_id, card_id, main_checkout);
      if (released)
        ++ok;
      else
        QB_WARN(kTarget,
                "lane integrate: deferred lane teardown failed; the worktree directory is "
                "orphaned and will be collected on the next app start (non-fatal, the merge "
                "itself already landed)",
                {"card_id", card_id}, {"error", released.error().message()});
    }
    QB_INFO(kTarget,
            "lane integrate: deferred lane teardowns ran AFTER every land in the pass (no "
            "teardown contended with a land for the shared .git)",
            {"project_id", project_id}, {"queued", teardown_queue.size()}, {"succeeded", ok});
  }
  // Reached by parked passes too, so a dirty checkout does not keep serial lanes leased.
  co_await release_settled_serial_lanes(services, project_id);
  co_return landed;
}

rt::Task<std::uint64_t> lane_integration_flush(std::shared_ptr<LandingServices> services,
                                               std::string project_id, std::string trigger) {
  // The guard lives in the coroutine frame until the awaited pass has finished, so a second flush
  // of the same project waits here. Different projects use different keys and don't wait for each
  // other. trigger is only logged.
  auto lock = landing_locks().get(project_id);
  auto guard = co_await lock->lock();
  QB_INFO(kTarget, fmt::format("lane integrate: flush pass ({})", trigger),
          {"project_id", project_id}, {"trigger", trigger});
  co_return co_await ordered_integration_pass(std::move(services), std::move(project_id));
}

}  // namespace qb::landing
