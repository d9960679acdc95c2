/*
 * Keeps the bookkeeping that decides whether a project's loops may go round again, in two places.
 * Round counters, fingerprints and holds sit in the project's live entry and change inside map
 * callbacks, while the rejection streak, the UI flag and the writer role come from board text
 * passed in. input_fingerprint joins git and board state into one string, which a caller can give
 * to swap_loop_fingerprint and compare with the string that comes back. The board helpers parse
 * the text afresh on each call and store nothing.
 */
#include "pipeline/loop_state.h"

#include <limits>

#include <boost/json.hpp>

#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "db/pool_registry.h"
#include "history/root_owner/root_owner_lookups.h"
#include "util/git_cmd/git_runner.h"
#include "core/pipeline/handoff_rules.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "pipeline/lock_order.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

// Given to each of the two git runs separately, not shared between them.
constexpr std::chrono::seconds kFingerprintGitLimit{30};

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::dispatcher";

std::string_view loop_kind_text(LoopKind kind) {
  switch (kind) {
    case LoopKind::Review:
      return "review";
    case LoopKind::Test:
      return "test";
    case LoopKind::Ui:
      return "ui";
  }
  return "review";
}

// The reference points into the live entry, so it must not outlive the map callback that supplied
// the entry. Review leaves the switch by break to share the final return.
std::optional<std::string>& fingerprint_of(agents::ActivePipeline& e, LoopKind kind) {
  switch (kind) {
    case LoopKind::Test:
      return e.test_fingerprint;
    case LoopKind::Ui:
      return e.ui_fingerprint;
    case LoopKind::Review:
      break;
  }
  return e.rev_fingerprint;
}

// Counter, fingerprint and hold go in one callback, so no other callback on the entry can run
// between a zeroed counter and a hold that still gates the project.
void reset_loop(agents::DispatcherMap& live, const std::string& project_id, LoopKind kind) {
  live.with_existing(project_id, [kind](agents::ActivePipeline& e) {
    ShortLockScope rank;
    switch (kind) {
      case LoopKind::Review:
        e.rev_rounds = 0;
        break;
      case LoopKind::Test:
        e.test_rounds = 0;
        break;
      case LoopKind::Ui:
        e.ui_rounds = 0;
        break;
    }
    // Were the old fingerprint kept, the first round after a reset could be taken for a repeat on
    // unchanged inputs.
    fingerprint_of(e, kind).reset();
    e.escalation_holds.erase(static_cast<std::uint8_t>(kind));
    // with_existing wraps the callback's result in an optional, so the callback returns a value,
    // which is ignored here.
    return 0;
  });
}

}  // namespace

void reset_review_loop(agents::DispatcherMap& live, const std::string& project_id) {
  reset_loop(live, project_id, LoopKind::Review);
}
void reset_test_loop(agents::DispatcherMap& live, const std::string& project_id) {
  reset_loop(live, project_id, LoopKind::Test);
}
void reset_ui_loop(agents::DispatcherMap& live, const std::string& project_id) {
  reset_loop(live, project_id, LoopKind::Ui);
}

std::optional<std::string> swap_loop_fingerprint(agents::DispatcherMap& live,
                                                 const std::string& project_id, LoopKind kind,
                                                 std::optional<std::string> fingerprint) {
  return live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    // Reading the old value and storing the new one is a single step, so two callers cannot both
    // receive the same predecessor. Passing no fingerprint clears the stored one.
    return std::exchange(fingerprint_of(e, kind), std::move(fingerprint));
  });
}

std::uint64_t arm_escalation_hold(agents::DispatcherMap& live, const std::string& project_id,
                                  LoopKind kind) {
  bool fresh = false;
  const std::uint64_t occurrence = live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    ShortLockScope rank;
    // One counter serves all three kinds: arming review gives 1, then test 2, then review again 3.
    // Resets and clears leave it alone, so a later hold gets a higher number than an earlier one.
    const std::uint64_t n = ++e.escalation_occurrences;
    // True only when the kind had no hold yet; re-arming replaces the number and stays out of the
    // log.
    fresh = e.escalation_holds.insert_or_assign(static_cast<std::uint8_t>(kind), n).second;
    return n;
  });
  if (fresh)
    QB_INFO(kTarget,
            "escalation hold ARMED: this loop is waiting on an operator decision, so              "
            "card-driven continuation is gated until it is resolved",
            {"project_id", project_id}, {"loop_kind", loop_kind_text(kind)},
            {"occurrence", occurrence});
  return occurrence;
}

void clear_escalation_hold(agents::DispatcherMap& live, const std::string& project_id,
                           LoopKind kind) {
  live.with_existing(project_id, [kind](agents::ActivePipeline& e) {
    ShortLockScope rank;
    return e.escalation_holds.erase(static_cast<std::uint8_t>(kind));
  });
}

// A hold of any one kind is enough to gate the whole project.
bool escalation_hold_armed(agents::DispatcherMap& live, const std::string& project_id) {
  return live
      .with_existing(project_id,
                     [](agents::ActivePipeline& e) {
                       ShortLockScope rank;
                       return !e.escalation_holds.empty();
                     })
      .value_or(false);
}

std::uint32_t read_rejection_streak(std::string_view board_text, std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return 0;
  const auto* card = course::find_card(*board, card_id);
  if (!card) return 0;
  auto it = card->other.find("rejectionStreak");
  if (it == card->other.end()) return 0;
  // Boost.JSON keeps signed and unsigned integers as separate kinds. Its parser gives a small
  // number such as 3 as signed, while the 32-bit value set by write_rejection_streak is held as
  // unsigned, so both are checked. 5000000000 becomes 4294967295; -1, 2.5 and "3" all read as 0.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const auto& v = it->second;
  if (v.is_uint64()) return v.get_uint64() > kMax ? kMax : static_cast<std::uint32_t>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0)
    return static_cast<std::uint64_t>(v.get_int64()) > kMax ? kMax
                                                            : static_cast<std::uint32_t>(v.get_int64());
  return 0;
}

std::optional<std::string> write_rejection_streak(std::string_view board_text,
                                                  std::string_view card_id, std::uint32_t value) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return std::nullopt;
  auto* card = course::find_card(*board, card_id);
  if (!card) return std::nullopt;
  // The count and its explanation are set and removed together, so a card does not keep a reason
  // for a streak it no longer has.
  if (value > 0) {
    card->other.insert_or_assign("rejectionStreak", boost::json::value(value));
    card->other.insert_or_assign("rejectionStreakReason",
                                 boost::json::value(std::string(kRejectionStreakReason)));
  } else {
    card->other.erase("rejectionStreak");
    card->other.erase("rejectionStreakReason");
  }
  auto text = agents::serialize_course_cards(*board);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool read_ui_bearing(std::string_view board_text, std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return false;
  const auto* card = course::find_card(*board, card_id);
  if (!card) return false;
  auto it = card->other.find("uiBearing");
  // Strict on type: a 1 or the text "true" counts as false.
  return it != card->other.end() && it->second.is_bool() && it->second.get_bool();
}

RejectionRoute rejection_route(std::string_view board_text, std::string_view card_id) {
  RoleId role = RoleId::coder();
  if (auto board = course::parse_course_cards(board_text)) {
    if (const auto* card = course::find_card(*board, card_id); card && card->role)
      role = parse_role_id(*card->role);
  }
  // A role must pass this list and also have a review rule. A role outside the list, or one
  // without a rule, falls through to the coder, as do an unreadable board and a missing card.
  if (role == RoleId::coder() || role == RoleId::tester() || role.is_custom()) {
    if (auto rule = review_rule_of_role(role)) return {{role}, role, *rule};
  }
  return {{RoleId::coder()}, RoleId::coder(), HandoffRuleId::CoderHop};
}

// Any failed step ends with no value rather than a partial text, since a text lacking one section
// could match or differ for the wrong reason.
rt::Task<std::optional<std::string>> input_fingerprint(drain::DrainContext ctx,
                                                       std::string project_id) {
  auto registry = ctx.app ? ctx.app->get<db::PoolRegistry>() : nullptr;
  if (!registry) co_return std::nullopt;
  worktree::RootOwnerRequest request;
  request.project_id = project_id;
  auto folder = co_await worktree::resolve_root_owner(ctx.app, std::move(request));
  if (!folder) co_return std::nullopt;
  // With this variable at 0, git status skips the optional index refresh that needs a lock, so it
  // does not get in the way of another git command in the same checkout.
  const std::optional<std::string> no_lock_env = std::string("0");
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head_command = git::git_command(*folder, std::move(head_args));
  auto head = co_await git::run_git(std::move(head_command), kFingerprintGitLimit);
  if (!head || !head->success()) co_return std::nullopt;
  // -z ends entries with NUL and leaves paths unquoted, so spaces and newlines in names survive
  // the split below.
  std::vector<std::string> status_args{"status", "--porcelain", "-z", "--ignored=matching"};
  auto status_command = git::git_command(*folder, std::move(status_args));
  git::set_env(status_command, "GIT_OPTIONAL_LOCKS", no_lock_env);
  auto status = co_await git::run_git(std::move(status_command), kFingerprintGitLimit);
  if (!status || !status->success()) co_return std::nullopt;
  auto board_text = co_await course::read_course_blob(registry, project_id);
  if (!board_text) co_return std::nullopt;
  auto board = course::parse_course_cards(*board_text);
  if (!board) co_return std::nullopt;

  std::string out = "head=";
  std::string_view sha = head->stdout_bytes;
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.remove_suffix(1);
  out += sha;
  out += "\ntree=\n";
  std::string_view rest = status->stdout_bytes;
  bool skip_origin = false;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (skip_origin) {  // the source path of a rename or copy
      skip_origin = false;
      continue;
    }
    // An entry is two status letters, a space and a path, so fewer than four characters leaves no
    // path.
    if (entry.size() < 4) continue;
    // The index column wins over the working-tree column: both "M  a.cpp" and " M a.cpp" become "M
    // a.cpp", so merely staging an edit does not change the fingerprint.
    const char letter = entry[0] != ' ' ? entry[0] : entry[1];
    // A rename arrives as two fields, "R  new.cpp" and then "old.cpp". The second has no status
    // letters and would be cut wrongly if parsed as an entry.
    skip_origin = entry[0] == 'R' || entry[0] == 'C';
    out += letter;
    out += ' ';
    out += entry.substr(3);
    out += '\n';
  }
  out += "cards=";
  // Card c2 in status doing that depends on c0 and c1 adds "c2=doing<c0,c1>;". Cards follow board
  // order, so moving one changes the text too.
  for (const auto& phase : *board) {
    for (const auto& card : phase.cards) {
      out += card.id().value_or("");
      out += '=';
      out += card.status;
      out += '<';
      const auto deps = course::card_dependency_ids(card);
      for (std::size_t i = 0; i < deps.size(); ++i) {
        if (i) out += ',';
        out += deps[i];
      }
      out += ">;";
    }
  }
  co_return out;
}

std::string round_auto_accepted_json(const RoundAutoAcceptedPayload& payload) {
  // Boost.JSON objects keep insertion order, so the order of these assignments is the key order in
  // the output.
  boost::json::object body;
  body["projectId"] = payload.project_id;
  body["currentRounds"] = payload.current_rounds;
  body["cap"] = payload.cap;
  body["loopKind"] = payload.loop_kind;
  return boost::json::serialize(body);
}

Result<void> emit_round_auto_accepted(const RoundAutoAcceptedPayload& payload) {
  return events::emit(kRoundAutoAcceptedEvent, round_auto_accepted_json(payload));
}

}  // namespace qb::pipeline
