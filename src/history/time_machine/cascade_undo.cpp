/*
 * Undoes a card together with the cards that depend on it, directly or through others, by
 * reverting their commits. The board's JSON gives the list of cards, and the refs under
 * kAnchorPrefix tell which commit belongs to which card; plan_cascade joins the two. Preview and
 * undo load the board and folder the same way and build the same kind of plan, but only the undo
 * goes on to take the lease, check the repository and revert, walking the plan backwards. Each
 * revert is a commit of its own, so a failure part way leaves the earlier ones in place.
 */
#include "history/time_machine/cascade_undo.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>

#include "core/project_files/root_owner.h"
#include "history/checkpoint/background_pack.h"
#include "history/checkpoint/checkpoint_git.h"
#include "log/log.h"
#include "util/git_cmd/git_runner.h"
#include "util/json/parse.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::cascade_undo";
// Applies to each git run separately, so a long cascade may take longer in total.
constexpr auto kCascadeGitLimit = std::chrono::seconds(30);

// Both fields are optional: cascade_card_order passes over a card without an id and reads a
// missing dependsOn as no dependencies.
struct CascadeCardParse {
  std::optional<std::string> id{};
  std::optional<std::vector<std::string>> depends_on{};
};
QB_JSON_RECORD(CascadeCardParse, field("id", &CascadeCardParse::id),
               field("dependsOn", &CascadeCardParse::depends_on))

struct CascadePhaseParse {
  std::optional<std::vector<CascadeCardParse>> cards{};
};
QB_JSON_RECORD(CascadePhaseParse, field("cards", &CascadePhaseParse::cards))

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The views point into the given text, which must outlive them. A final newline adds no empty
// line, but blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// One git run in the project folder: stdout, or the text of its failure.
rt::Task<std::expected<std::string, std::string>> cascade_git(
    fs::path folder, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> config = {}) {
  process::Command command = git::git_command(folder, std::move(args));
  for (const auto& [key, value] : config) git::add_git_config(command, key, value);
  auto ran = co_await git::run_git(std::move(command), kCascadeGitLimit);
  // A run that gave no exit status is marked "git spawn:"; a non-zero exit gives git's own stderr,
  // which can be empty for quiet commands.
  if (!ran) co_return std::unexpected("git spawn: " + ran.error().message());
  if (!ran->success())
    co_return std::unexpected(std::string(trimmed(process::repair_utf8(ran->stderr_bytes))));
  co_return process::repair_utf8(ran->stdout_bytes);
}

rt::Task<Result<std::string>> load_board(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id](db::Connection& c) -> Result<std::string> {
    auto s = c.prepare("SELECT course_phases_json FROM projects WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    if (auto bound = s->bind(1, project_id); !bound) return std::unexpected(bound.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // A missing project row and a null column both read as an empty board, so neither is an error
    // at this point.
    if (!*row || s->column_is_null(0)) return std::string("[]");
    return std::string(s->column_text(0));
  };
  auto board = co_await pool.run(std::move(work));
  // The error keeps its kind, so callers can still tell the cases apart; only the text gains the
  // project id.
  if (!board)
    co_return fail(board.error().kind(),
                   fmt::format("load project {}: {}", project_id, board.error().message()));
  co_return board;
}

struct Loaded {
  fs::path folder;
  std::string board;
};

// Board and folder come from two separate pool runs, with the board first; a failure of either
// ends the load before any git command runs.
rt::Task<Result<Loaded>> load(Registry db, std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  CO_ASSIGN_OR_RETURN(std::string board, co_await load_board(*pool, project_id));
  auto work = [project_id](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  };
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await pool->run(std::move(work)));
  co_return Loaded{std::move(folder), std::move(board)};
}

// A revert must not carry the user's staged work into its commit, nor land in
// the middle of another operation.
rt::Task<Result<void>> check_revertable(fs::path folder) {
  // The absolute form does not depend on this process's current directory. In a linked worktree it
  // names that worktree's own git directory, where its merge and revert markers are kept.
  std::vector<std::string> where{"rev-parse", "--absolute-git-dir"};
  auto git_dir = co_await cascade_git(folder, std::move(where));
  if (!git_dir) co_return fail(ErrorKind::Io, git_dir.error());
  // Git ends its output with a newline, which would otherwise become part of the path.
  const fs::path dir(std::string(trimmed(*git_dir)));
  // The HEAD files mark a merge, cherry-pick or revert that waits to be finished, the two rebase
  // directories a rebase under way, and sequencer a series of picks or reverts.
  for (const char* marker : {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge",
                             "rebase-apply", "sequencer"}) {
    std::error_code ec;
    if (fs::exists(dir / marker, ec))
      co_return fail(ErrorKind::Conflict, std::string(kCascadeOperationText));
  }
  // With --quiet the exit status is the answer: non-zero when the index differs from HEAD. A run
  // that fails for another reason is also treated as staged work, so the undo stops. Unstaged
  // edits are not looked at here; git revert itself refuses when it would overwrite them.
  std::vector<std::string> diff{"diff", "--cached", "--quiet"};
  auto staged = co_await cascade_git(folder, std::move(diff));
  if (!staged) co_return fail(ErrorKind::Conflict, std::string(kCascadeStagedText));
  co_return Result<void>{};
}

}  // namespace

// Walks the dependencies backwards, breadth first, from the given card, which comes first in the
// list. If B depends on A and C on B, asking for A gives A, B, C, and asking for B gives B, C. A
// board that does not parse is InvalidInput, an id that is not on it NotFound.
Result<std::vector<std::string>> cascade_card_order(std::string_view board_text,
                                                    std::string_view card_id) {
  auto phases = json::read<std::vector<CascadePhaseParse>>(board_text);
  if (!phases)
    return fail(ErrorKind::InvalidInput,
                fmt::format("parse course blob: {}", phases.error().message()));
  std::set<std::string, std::less<>> known;
  std::map<std::string, std::vector<std::string>, std::less<>> dependants;
  for (const auto& phase : *phases) {
    if (!phase.cards) continue;
    for (const auto& card : *phase.cards) {
      if (!card.id || card.id->empty()) continue;
      known.insert(*card.id);
      // Turns the edge round: the board says what a card needs, the walk needs to know who needs
      // the card. A dependency on an id that is not on the board adds an entry the walk never
      // reaches.
      if (card.depends_on)
        for (const auto& dep : *card.depends_on) dependants[dep].push_back(*card.id);
    }
  }
  if (!known.contains(card_id))
    return fail(
        ErrorKind::NotFound,
        fmt::format("card {} is not present in the course board (cannot undo an unknown card)",
                    card_id));
  std::vector<std::string> plan;
  std::deque<std::string> queue{std::string(card_id)};
  // Ids are marked when they are queued, so a card reached by two paths is listed once and a cycle
  // ends. If A and B depend on each other, starting at A gives A, B.
  std::set<std::string, std::less<>> visited{std::string(card_id)};
  while (!queue.empty()) {
    std::string next = std::move(queue.front());
    queue.pop_front();
    if (auto it = dependants.find(next); it != dependants.end())
      for (const auto& d : it->second)
        if (visited.insert(d).second) queue.push_back(d);
    // Moved only now, since the lookup above still needs the id.
    plan.push_back(std::move(next));
  }
  return plan;
}

// Expects lines of a commit, one space and a full ref name, and maps what follows kAnchorPrefix to
// the commit. Lines of another shape, refs outside the prefix and a ref equal to the bare prefix
// are passed over. An id may itself contain slashes.
std::map<std::string, std::string> parse_anchor_listing(std::string_view text) {
  std::map<std::string, std::string> anchors;
  for (std::string_view line : lines_of(text)) {
    line = trimmed(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view commit = line.substr(0, space);
    const std::string_view ref = line.substr(space + 1);
    if (commit.empty() || !ref.starts_with(kAnchorPrefix) || ref.size() == kAnchorPrefix.size())
      continue;
    anchors.emplace(std::string(ref.substr(kAnchorPrefix.size())), std::string(commit));
  }
  return anchors;
}

// Follows git's rules for ref names: an id such as "Z~1", "a..b" or "x.lock" cannot be the name of
// a ref, so plan_cascade gives such a card no anchor.
bool anchor_id_is_clean(std::string_view id) {
  if (id.empty() || id.starts_with('/') || id.ends_with('/') || id.starts_with('.') ||
      id.ends_with('.') || id.ends_with(".lock") || id.contains("..") || id.contains("@{") ||
      id.contains("//") || id.contains("/."))
    return false;
  return std::ranges::none_of(id, [](char c) {
    // Without the cast, bytes of non-ASCII UTF-8 text could be negative where char is signed and
    // would count as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").contains(c);
  });
}

// For display only, since different ids can give the same label. Characters outside the kept set
// are dropped and do not count towards the limit of 44, so "Fix: login #2" becomes "Fixlogin2".
std::string card_label(std::string_view card_id) {
  std::string label;
  for (char c : card_id) {
    if (label.size() == 44) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      label.push_back(c);
  }
  return label.empty() ? std::string("(unnamed card)") : label;
}

// Builds the warning about shared commits, or an empty string when no card shares one. Three cards
// at most get a sentence of their own; with five such cards, the last two appear only as "2 more
// of the affected cards".
std::string cascade_confirmation(const std::vector<CascadeCard>& cards) {
  std::vector<std::string> sentences;
  std::size_t counted = 0;
  for (const auto& card : cards) {
    if (card.also_undoes.empty()) continue;
    if (sentences.size() >= 3) {
      ++counted;
      continue;
    }
    std::string labels;
    // At most four labels are written out: six shared cards give four names and "and 2 more".
    const std::size_t shown = std::min<std::size_t>(4, card.also_undoes.size());
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) labels += ", ";
      labels += card_label(card.also_undoes[i]);
    }
    if (card.also_undoes.size() > shown)
      labels += fmt::format(" and {} more", card.also_undoes.size() - shown);
    sentences.push_back(fmt::format("Undoing {} also undoes work committed in the same turn: {}.",
                                    card_label(card.card_id), labels));
  }
  if (counted)
    sentences.push_back(
        fmt::format("{} more of the affected cards share a commit with other work.", counted));
  if (sentences.empty()) return {};
  std::string text;
  for (const auto& s : sentences) text += s + " ";
  return text +
         "Quillbark commits once per turn, so cards finished in the same turn share one commit and "
         "are undone together.";
}

// Only reads the repository, so the preview can use it freely. The result keeps the order of
// cascade_card_order and holds an entry for each card, including those without an anchor, which
// are marked as skipped with a reason.
rt::Task<Result<std::vector<CascadeCard>>> plan_cascade(fs::path folder, std::string board_text,
                                                        std::string card_id) {
  CO_ASSIGN_OR_RETURN(std::vector<std::string> order, cascade_card_order(board_text, card_id));
  // Anchors come only from the exact listing: a lookup through rev-parse
  // would read "Z~1" as the parent of Z's commit.
  std::vector<std::string> list_args{"for-each-ref", "--format=%(objectname) %(refname)",
                                     std::string(kAnchorPrefix)};
  auto listing = co_await cascade_git(folder, std::move(list_args));
  // A failed listing counts as no anchors, so each card ends up skipped and the undo has nothing
  // to revert.
  const std::map<std::string, std::string> anchors =
      listing ? parse_anchor_listing(*listing) : std::map<std::string, std::string>{};
  std::vector<CascadeCard> cards;
  for (const std::string& id : order) {
    CascadeCard card{.card_id = id};
    auto anchor = anchor_id_is_clean(id) ? anchors.find(id) : anchors.end();
    if (anchor == anchors.end()) {
      card.skipped = true;
      card.skip_reason = std::string(kNoAnchorReason);
      cards.push_back(std::move(card));
      continue;
    }
    card.commit_sha = anchor->second;
    // The empty format leaves out the commit header, so the output is file names and perhaps blank
    // lines, which are filtered below. If this run fails, the card stays in the plan without
    // files.
    std::vector<std::string> show{"show", "--name-only", "--pretty=format:", anchor->second};
    if (auto files = co_await cascade_git(folder, std::move(show)))
      for (std::string_view line : lines_of(*files))
        if (!trimmed(line).empty()) card.files.emplace_back(trimmed(line));
    // Compares with every anchor, so cards outside the cascade are found as well as cards already
    // in it. The set puts the ids in sorted order.
    std::set<std::string> others;
    for (const auto& [other, commit] : anchors)
      if (other != id && commit == anchor->second) others.insert(other);
    card.also_undoes.assign(others.begin(), others.end());
    cards.push_back(std::move(card));
  }
  co_return cards;
}

rt::Task<Result<CascadeResult>> run_cascade_undo(fs::path folder, std::string board_text,
                                                 std::string card_id, LeaseTaker take_lease) {
  CO_ASSIGN_OR_RETURN(std::vector<CascadeCard> plan,
                      co_await plan_cascade(folder, board_text, card_id));
  CascadeResult result{.root_card_id = card_id};
  std::vector<CascadeCard> to_revert;
  // Splits the plan in two and keeps its order in both halves; the reverse walk below relies on
  // that.
  for (auto& card : plan) (card.skipped ? result.skipped : to_revert).push_back(card);
  // With nothing to revert, it returns before the lease is asked for, so a busy project does not
  // turn this case into an error.
  if (to_revert.empty()) co_return result;

  // Held in this frame until the coroutine ends, so it covers the checks and all the reverts. An
  // empty answer from the taker means busy; without a taker, the undo runs with no lease.
  std::optional<std::any> lease;
  if (take_lease) {
    lease = take_lease();
    if (!lease) co_return fail(ErrorKind::Conflict, std::string(kCascadeBusyText));
  }
  stop_background_pack(folder);
  CO_TRY(co_await check_revertable(folder));
  // A repository without an identity of its own commits as the studio, as
  // its checkpoints do.
  std::vector<std::pair<std::string, std::string>> identity;
  // git var fails when git cannot work out an identity. If either role lacks one, the studio's
  // name and email are passed to the reverts, and they serve for both author and committer.
  std::vector<std::string> committer{"var", "GIT_COMMITTER_IDENT"};
  auto has_committer = co_await cascade_git(folder, std::move(committer));
  std::vector<std::string> author{"var", "GIT_AUTHOR_IDENT"};
  auto has_author = co_await cascade_git(folder, std::move(author));
  if (!has_committer || !has_author)
    identity = {{"user.name", std::string(kCheckpointName)},
                {"user.email", std::string(kCheckpointEmail)}};

  std::set<std::string> reverted_commits;
  // Goes from the end of the plan back to the chosen card. For the chain A, B, C this reverts C,
  // then B, then A, so each change is taken out before the one it was built on.
  for (auto it = to_revert.rbegin(); it != to_revert.rend(); ++it) {
    const std::string sha = *it->commit_sha;
    // Cards finished in one turn share its commit: it is reverted once.
    if (reverted_commits.contains(sha)) {
      result.reverted.push_back(*it);
      continue;
    }
    // Without --no-edit, git could open an editor for the message and wait for it.
    std::vector<std::string> revert{"revert", "--no-edit", sha};
    auto reverted = co_await cascade_git(folder, std::move(revert), identity);
    if (!reverted) {
      // Clears the half-done revert, so its conflict does not stay in the tree; commits from
      // earlier rounds are untouched. The outcome of the abort is ignored, so the caller gets the
      // error of the revert itself.
      std::vector<std::string> abort{"revert", "--abort"};
      (void)co_await cascade_git(folder, std::move(abort));
      co_return fail(ErrorKind::Conflict,
                     fmt::format("git revert {} for card {} failed (cascade aborted; "
                                 "already-reverted cards remain reverted): {}",
                                 sha, it->card_id, reverted.error()));
    }
    reverted_commits.insert(sha);
    result.reverted.push_back(*it);
  }
  QB_INFO(kTarget, "time_machine_cascade_undo: cascade revert complete",
          {"root_card_id", result.root_card_id}, {"reverted", result.reverted.size()},
          {"skipped", result.skipped.size()});
  co_return result;
}

rt::Task<Result<CascadePreview>> time_machine_cascade_undo_preview(Registry db,
                                                                   CascadePayload payload) {
  CO_ASSIGN_OR_RETURN(Loaded loaded, co_await load(db, payload.project_id));
  CO_ASSIGN_OR_RETURN(std::vector<CascadeCard> cards,
                      co_await plan_cascade(loaded.folder, loaded.board, payload.card_id));
  // Built before the cards are moved into the preview, after which the vector must not be read.
  std::string confirmation = cascade_confirmation(cards);
  co_return CascadePreview{payload.card_id, std::move(cards), std::move(confirmation)};
}

// Loads the board and plans again instead of taking a preview, so what it reverts follows the
// board and anchors at the time of the call.
rt::Task<Result<CascadeResult>> time_machine_cascade_undo(Registry db, CascadePayload payload,
                                                          LeaseTaker take_lease) {
  CO_ASSIGN_OR_RETURN(Loaded loaded, co_await load(db, payload.project_id));
  co_return co_await run_cascade_undo(loaded.folder, loaded.board, payload.card_id,
                                      std::move(take_lease));
}

}  // namespace qb::time_machine
