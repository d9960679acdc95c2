/*
 * Turns one read of the course board into a snapshot that says which queried roles and cards may
 * be dispatched. The builder first fills in the plain dependency answers, then runs two passes
 * over the same snapshot. The landing gate turns ready entries to not ready while a dependency's
 * lane work is outside the base, and the verify hold marks test-shaped cards whose subject is
 * absent. Both passes read what the query loop stored, so they must come after it. Missing
 * services, failed reads and failed probes end a step early and leave the snapshot as it stood.
 */
#include "pipeline/card_readiness.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "agents/prompts/role_prompt.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "db/pool_registry.h"
#include "history/root_owner/root_owner_lookups.h"
#include "history/worktree/lane_git.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/lane_names.h"
#include "log/log.h"
#include "pipeline/lock_order.h"
#include "pipeline/verify_precondition.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::mod";

// Text made up of whitespace alone comes back empty, which lets callers treat a blank role or card
// id as absent.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The lane branch a card's work would sit on: its own role's seat, coder
// when it names none.
std::string card_lane_branch(const worktree::CardIntegrationFields& record) {
  // The seat is part of the branch name, so a branch left by a different role's seat for the same
  // card does not match.
  RoleId role = RoleId::coder();
  if (record.role && !trimmed(*record.role).empty()) role = parse_role_id(*record.role);
  return worktree::lane_branch_name(role.text(), record.id);
}

// The result points into `records`, so it holds only while that vector is alive and unchanged; an
// unknown id gives null.
const worktree::CardIntegrationFields* record_of(
    const std::vector<worktree::CardIntegrationFields>& records, std::string_view id) {
  auto it = std::ranges::find(records, id, &worktree::CardIntegrationFields::id);
  return it == records.end() ? nullptr : &*it;
}

// One ready entry that has dependencies to check. A set `role` means the entry came from
// `role_ready`, an empty one that it came from `card_ready`; the final loop uses this to pick
// which maps to update.
struct Candidate {
  std::optional<RoleId> role;
  std::string card_id;
  std::vector<std::string> deps;
};

// Only ever turns ready into not ready. The exits run from cheap to costly: live map, lane mode,
// board records, leases, and only then git.
rt::Task<void> apply_landing_gate(drain::DrainContext ctx, std::string project_id,
                                  std::string board_text, drain::ReadinessSnapshot* snapshot) {
  if (!ctx.services.live) co_return;
  // A project with no live entry counts as not isolated and is not gated.
  const bool isolated =
      ctx.services.live
          ->with_existing(project_id,
                          [](agents::ActivePipeline& e) {
                            ShortLockScope rank;
                            return e.parallel_enabled;
                          })
          .value_or(false);
  // Without isolated lanes every card's work is written straight into the base.
  if (!isolated) co_return;
  const auto records = worktree::card_integration_fields(board_text);
  std::vector<Candidate> candidates;
  // Entries that are already not ready are skipped, so a block with another cause is not reported
  // as a landing wait.
  for (const auto& [role, ready] : snapshot->role_ready) {
    if (!ready) continue;
    auto next = snapshot->role_card.find(role);
    if (next == snapshot->role_card.end()) continue;
    const auto* record = record_of(records, next->second);
    if (record && !record->depends_on.empty())
      candidates.push_back({role, next->second, record->depends_on});
  }
  // A card can be a role's next card and a bound card at once. It then yields two candidates,
  // because the two maps are answered separately.
  for (const auto& [card, ready] : snapshot->card_ready) {
    if (!ready) continue;
    const auto* record = record_of(records, card);
    if (record && !record->depends_on.empty())
      candidates.push_back({std::nullopt, card, record->depends_on});
  }
  if (candidates.empty()) co_return;

  std::set<std::string> leased;
  if (ctx.app) {
    if (auto lanes = ctx.app->get<worktree::ParallelLaneRegistry>()) {
      for (const auto& lease : worktree::project_lane_leases(*lanes, project_id))
        if (lease.isolated) leased.insert(lease.card_id);
    }
  }
  // If the folder cannot be resolved, the gate still works from leases alone: the branch list
  // stays empty and the containment check below is skipped.
  std::optional<std::filesystem::path> folder;
  if (ctx.app) {
    worktree::RootOwnerRequest request;
    request.project_id = project_id;
    auto resolved = co_await worktree::resolve_root_owner(ctx.app, std::move(request));
    if (resolved) folder = *resolved;
  }
  std::vector<std::string> branches;
  if (folder) branches = co_await worktree::list_lane_branches(*folder);
  // Without a lease or a branch no card can count as unlanded.
  if (leased.empty() && branches.empty()) co_return;
  auto unlanded = unlanded_card_ids(records, leased, branches);
  if (unlanded.empty()) co_return;
  if (folder) unlanded = co_await drop_contained_lanes(std::move(unlanded), records, *folder);
  if (unlanded.empty()) co_return;

  for (const auto& c : candidates) {
    // Names the first blocking dependency in the card's own order: with deps a, b, c and b and c
    // unlanded, b is recorded.
    auto dep = std::ranges::find_if(c.deps, [&](const std::string& d) { return unlanded.contains(d); });
    if (dep == c.deps.end()) continue;
    std::string role_text;
    if (c.role) {
      // The candidates are copies, so writing to the snapshot maps here cannot disturb the loops
      // that collected them.
      snapshot->role_ready[*c.role] = false;
      snapshot->role_unlanded_dep[*c.role] = *dep;
      role_text = std::string(c.role->text());
    } else {
      snapshot->card_ready[c.card_id] = false;
      snapshot->card_unlanded_dep[c.card_id] = *dep;
      if (const auto* own = record_of(records, c.card_id); own && own->role) role_text = *own->role;
    }
    QB_INFO(kTarget, "card-readiness gate: waiting for dependency work to land on base",
            {"project_id", project_id}, {"role", role_text}, {"card_id", c.card_id},
            {"unlanded_dep", *dep});
  }
}

// Leaves `role_ready` alone and records the hold in `verify_held`, next to the fingerprint of the
// probe that justified it. Selection ignores readiness, so a role stopped by the landing gate can
// carry this hold too.
rt::Task<void> apply_verify_hold(drain::DrainContext ctx, std::string project_id,
                                 std::string board_text, drain::ReadinessSnapshot* snapshot) {
  auto selected = test_shaped_next_cards(*snapshot, board_text);
  if (selected.empty() || !ctx.app) co_return;
  worktree::RootOwnerRequest request;
  request.project_id = project_id;
  auto folder = co_await worktree::resolve_root_owner(ctx.app, std::move(request));
  if (!folder) co_return;
  // The path is captured by value, so the job does not depend on `folder`.
  auto job = [path = *folder] { return probe_test_subject(path); };
  auto ran = co_await rt::run_blocking(std::move(job));
  // A probe that could not run holds nothing.
  if (!ran || ran->verdict != SubjectVerdict::Absent) co_return;
  const SubjectProbe probe = *ran;
  std::vector<std::string> cards;
  // One probe covers the whole project folder, so the held roles share its fingerprint.
  for (auto& [role, card] : selected) {
    cards.push_back(card);
    snapshot->verify_held[role] = {card, probe.fingerprint};
  }
  QB_INFO(kTarget,
          "verify-precondition: the subject of a test-shaped card does not exist in the working "
          "tree; holding rather than spending a turn to discover it (self-healing — the hold "
          "releases the moment the subject appears)",
          {"project_id", project_id}, {"cards", fmt::format("{}", fmt::join(cards, ","))});
}

}  // namespace

// The answer starts as ready, which is what the early returns hand back. With deps a (done), b (in
// progress) and x (not on the board), `unmet` is just b and the card is not ready.
CardReadyAnswer card_dispatch_ready(std::string_view board_text, std::string_view card_id) {
  CardReadyAnswer answer;
  auto board = course::parse_course_cards(board_text);
  if (!board) return answer;
  const auto statuses = course::card_status_by_id(*board);
  const auto* card = course::find_card(*board, card_id);
  if (!card) return answer;
  for (const auto& dep : course::card_dependency_ids(*card)) {
    auto it = statuses.find(dep);
    if (it == statuses.end()) {
      QB_WARN(kTarget, "card_dispatch_ready: unknown dep id, counting satisfied (lenient)",
              {"dep", dep}, {"card_id", card_id});
      continue;
    }
    // Review counts as met although the work may still sit on a lane; the landing gate covers that
    // case when lanes are isolated.
    if (it->second != course::kStatusDone && it->second != course::kStatusReview)
      answer.unmet.push_back(dep);
  }
  answer.ready = answer.unmet.empty();
  return answer;
}

// For example, a card in review with a live lease is listed; the same card marked "merged" is not,
// even if its lease or branch remains.
std::set<std::string> unlanded_card_ids(const std::vector<worktree::CardIntegrationFields>& records,
                                        const std::set<std::string>& leased_cards,
                                        const std::vector<std::string>& lane_branches) {
  std::set<std::string> out;
  for (const auto& r : records) {
    // A dependency in an earlier status already fails the status check in `card_dispatch_ready`,
    // so it needs no landing check.
    if (r.status != course::kStatusDone && r.status != course::kStatusReview) continue;
    if (r.integration_status && *r.integration_status == "merged") continue;
    if (leased_cards.contains(r.id) ||
        std::ranges::find(lane_branches, card_lane_branch(r)) != lane_branches.end())
      out.insert(r.id);
  }
  return out;
}

// The arguments are taken by value because the coroutine suspends at each git query and must not
// hold references to a caller's data.
rt::Task<std::set<std::string>> drop_contained_lanes(
    std::set<std::string> unlanded, std::vector<worktree::CardIntegrationFields> records,
    std::filesystem::path folder) {
  std::set<std::string> kept;
  for (const auto& id : unlanded) {
    const auto* record = record_of(records, id);
    // With no record there is no branch name to ask about, so the card stays gating.
    if (!record) {
      kept.insert(id);
      continue;
    }
    const std::string branch = card_lane_branch(*record);
    auto contained = co_await worktree::is_ancestor_of_head(folder, branch);
    // Anything but a clear yes, a failed query included, keeps the card.
    if (contained == worktree::Ancestry::Yes) {
      QB_INFO(kTarget,
              "card-readiness gate: this card's lane is already contained in the base, so it "
              "holds no work to land and must not gate its dependents",
              {"card_id", id}, {"branch", branch});
      continue;
    }
    kept.insert(id);
  }
  co_return kept;
}

// Walks each role's next card, keeps the roles with the test-verdict capability, and looks up the
// card's title in the raw board JSON. A role contributes at most one pair.
std::vector<std::pair<RoleId, std::string>> test_shaped_next_cards(
    const drain::ReadinessSnapshot& snapshot, std::string_view board_text) {
  std::vector<std::pair<RoleId, std::string>> out;
  // Parsed on the first test role and reused after that; with no such role the board is not parsed
  // at all.
  std::optional<boost::json::value> parsed;
  for (const auto& [role, card_id] : snapshot.role_card) {
    if (!agents::prompts::role_capability_flags(role).test_verdict) continue;
    if (!parsed) {
      boost::system::error_code ec;
      parsed = boost::json::parse(board_text, ec);
      // A parse error becomes a null value, which fails the array check below and ends the search
      // with nothing selected.
      if (ec) parsed = boost::json::value();
    }
    if (!parsed->is_array()) break;
    for (const auto& phase : parsed->get_array()) {
      const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
      if (!cards || !cards->is_array()) continue;
      const boost::json::object* match = nullptr;
      for (const auto& card : cards->get_array()) {
        if (!card.is_object()) continue;
        const auto* id = card.get_object().if_contains("id");
        if (id && id->is_string() && id->get_string() == card_id) {
          match = &card.get_object();
          break;
        }
      }
      // Not in this phase, so the next one is tried. Once the card is found the search stops,
      // whether or not its title qualifies.
      if (!match) continue;
      const auto* title = match->if_contains("title");
      if (title && title->is_string() && title_is_test_shaped(title->get_string()))
        out.emplace_back(role, card_id);
      break;
    }
  }
  // Roles that share a card keep the order they have in `role_card`.
  std::ranges::stable_sort(out, {}, &std::pair<RoleId, std::string>::second);
  return out;
}

// Returns an empty snapshot when there are no queries, no registry or no readable board. Otherwise
// all answers come from the same board text, so they cannot disagree about its state.
rt::Task<drain::ReadinessSnapshot> build_card_readiness_snapshot(
    drain::DrainContext ctx, std::string project_id, std::vector<ReadinessQuery> queries) {
  drain::ReadinessSnapshot snapshot;
  if (queries.empty()) co_return snapshot;
  auto registry = ctx.app ? ctx.app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget,
            "card-readiness snapshot: the SQL plug-in state is not registered; degrading to "
            "lenient-ready (D-15)",
            {"project_id", project_id});
    co_return snapshot;
  }
  auto text = co_await course::read_course_blob(registry, project_id);
  if (!text) {
    QB_WARN(kTarget, "card-readiness snapshot: course read failed; degrading to lenient-ready (D-15)",
            {"project_id", project_id}, {"error", text.error().message()});
    co_return snapshot;
  }
  for (const auto& q : queries) {
    auto role = course::role_dispatch_ready(*text, q.role.text());
    snapshot.role_ready[q.role] = role.ready;
    // Stored whenever the reader names a card, even if the role is not ready; the verify hold
    // selects from this map.
    if (role.card_id) snapshot.role_card[q.role] = *role.card_id;
    if (q.card_id) {
      // The key is the trimmed id, so " c2 " is stored as "c2" and lookups must use that form. A
      // blank id adds no entry, and a repeated query just writes the same answer again.
      const std::string card = trimmed(*q.card_id);
      if (!card.empty()) snapshot.card_ready[card] = card_dispatch_ready(*text, card).ready;
    }
  }
  co_await apply_landing_gate(ctx, project_id, *text, &snapshot);
  co_await apply_verify_hold(ctx, project_id, *text, &snapshot);
  co_return snapshot;
}

}  // namespace qb::pipeline
