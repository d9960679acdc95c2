/*
 * Decides whether the changes a turn left in the working tree become a commit, and records what
 * happened. take_seam_baseline must run before the turn; run_commit_seam_pass then takes an end
 * snapshot, separates the turn's changes from those that were there before, and passes the former
 * to authored_commit. Work that could not be committed is recorded with content hashes, and carry
 * entries read at the start of a pass are matched by hash so that such work can be taken up again.
 * The checks run in a fixed order, from the cheapest context tests to the commit itself. Two small
 * helpers at the end stand apart from that path.
 */
#include "agents/landing/commit_seam.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "agents/landing/authored_commit.h"
#include "agents/landing/seam_records.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::landing::commit_seam";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// "\" as "/", trailing "/" removed; letter case kept.
std::string normal_root(const fs::path& root) {
  // Works on the text alone, without resolving links: "/home/u/app/" and "/home/u/app" come out
  // equal, two different links to one folder do not.
  std::string text = root.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// A missing or empty root matches nothing. Without that test two unknown roots would compare as
// equal and the pass would go on.
bool same_seam_root(const fs::path& a, const std::optional<fs::path>& b) {
  if (a.empty() || !b || b->empty()) return false;
  return normal_root(a) == normal_root(*b);
}

// Trimmed before it is cut, so leading white space does not use up the limit of 120. A blank key
// gives an empty text, which seam_commit_message replaces.
std::string seat_text(std::string_view seat_key) {
  return git::clip_to_char_boundary(trimmed(seat_key), 120);
}

// Records are kept under the identity root where there is one; the working root is just the
// fallback.
SeamRecordScope scope_of(const SeamContext& context) {
  return {.app = context.app,
          .project_id = context.project_id,
          .root = context.identity_root.value_or(context.working_root)};
}

// Leaves the path lists at their defaults; the pass fills them in itself after a commit.
SeamOutcome outcome(SeamOutcomeKind kind, std::optional<std::string> reason = std::nullopt,
                    std::optional<std::string> sha = std::nullopt) {
  return {.kind = kind, .commit_sha = std::move(sha), .reason = std::move(reason)};
}

}  // namespace

// There is no default case, so a compiler can warn when a new kind is added without a name here.
// The last return covers a value outside the enumeration.
std::string_view SeamOutcome::name() const {
  switch (kind) {
    case SeamOutcomeKind::Committed:
      return "committed";
    case SeamOutcomeKind::SkippedNotMainRoot:
      return "skipped-not-main-root";
    case SeamOutcomeKind::SkippedUntrustedBaseline:
      return "skipped-untrusted-baseline";
    case SeamOutcomeKind::SkippedNoDoneCards:
      return "skipped-no-done-cards";
    case SeamOutcomeKind::SkippedEmptySet:
      return "skipped-empty-set";
    case SeamOutcomeKind::Refused:
      return "refused";
  }
  return "refused";
}

// Stores content ids next to the status entries, because status alone cannot show that a file
// which was already modified was modified again during the turn.
rt::Task<Result<SeamBaseline>> take_seam_baseline(fs::path root) {
  auto entries = co_await git::git_status_porcelain_v2(root);
  if (!entries) co_return std::unexpected(entries.error());
  SeamBaseline baseline{.entries = std::move(*entries), .content = {}};
  std::vector<std::string> paths;
  // A submodule is a repository of its own, not a file with content to hash.
  for (const git::SeamStatusEntry& entry : baseline.entries)
    if (entry.kind != git::SeamEntryKind::Submodule) paths.push_back(entry.path);
  if (paths.empty()) co_return baseline;
  auto ids = co_await git::seam_hash_object(root, paths);
  // Ids belong to paths by position. A failed hash run or a missing id is not an error: the path
  // simply has no start id, and seam_end_snapshot then holds it back instead of crediting it to
  // the turn.
  if (ids)
    for (std::size_t i = 0; i < paths.size() && i < ids->size(); ++i)
      if ((*ids)[i]) baseline.content[paths[i]] = *(*ids)[i];
  co_return baseline;
}

// Sorts the current status entries into authored (the turn's work) and held (dirty before and not
// shown to have changed). For example, a file that was clean at the start and is modified now is
// authored; one that was dirty with id X is held while it still has X and authored once it has Y.
rt::Task<Result<SeamEndSnapshot>> seam_end_snapshot(SeamContext context) {
  const fs::path root = context.identity_root.value_or(context.working_root);
  auto entries = co_await git::git_status_porcelain_v2(root);
  if (!entries) co_return std::unexpected(entries.error());
  auto head = co_await git::head_sha(root);
  // The head becomes the parent of the commit and the value the branch must still have, so a
  // snapshot without it is an error.
  if (!head || head->empty())
    co_return fail(ErrorKind::NotFound, "seam: HEAD did not resolve at the end snapshot");

  std::map<std::string, std::string> end_content;
  if (!context.baseline.content.empty()) {
    std::vector<std::string> paths;
    // Hashes the baseline's paths rather than the current ones, since just those have a start id
    // to compare with. If this fails, the map stays empty and files that were dirty before end up
    // held.
    for (const auto& [path, id] : context.baseline.content) paths.push_back(path);
    auto ids = co_await git::seam_hash_object(root, paths);
    if (ids)
      for (std::size_t i = 0; i < paths.size() && i < ids->size(); ++i)
        if ((*ids)[i]) end_content[paths[i]] = *(*ids)[i];
  }

  std::set<std::string> at_start;
  for (const git::SeamStatusEntry& entry : context.baseline.entries) {
    at_start.insert(entry.path);
    // A rename has two names, and a change under either of them counts as dirty before.
    if (entry.orig_path) at_start.insert(*entry.orig_path);
  }

  SeamEndSnapshot snap;
  snap.head = *head;
  for (const git::SeamStatusEntry& entry : *entries) {
    if (entry.kind == git::SeamEntryKind::Submodule) {
      ++snap.submodules;
      continue;
    }
    if (entry.kind == git::SeamEntryKind::Unmerged) {
      // One conflict is enough: the pass refuses the whole set when this flag is set.
      snap.unmerged = true;
      continue;
    }
    const bool dirty_before =
        at_start.contains(entry.path) || (entry.orig_path && at_start.contains(*entry.orig_path));
    if (!dirty_before) {
      snap.authored.push_back(entry.path);
      // A rename made during the turn needs both names in the commit, or the new file would be
      // added while the old one stayed.
      if (entry.orig_path) snap.authored.push_back(*entry.orig_path);
      continue;
    }
    // A rename that touches a name which was dirty before is not compared by content. It is
    // counted but not put in held, so the carry step of the pass cannot take it up either.
    if (entry.orig_path) {
      ++snap.preexisting;
      continue;
    }
    const auto before = context.baseline.content.find(entry.path);
    const auto after = end_content.find(entry.path);
    // Both ids must be known and differ. In doubt the path is held, so that a user's earlier edits
    // are not committed as the turn's work.
    if (before != context.baseline.content.end() && after != end_content.end() &&
        before->second != after->second) {
      snap.authored.push_back(entry.path);
    } else {
      snap.held.push_back(entry.path);
      ++snap.preexisting;
    }
  }
  // A rename's old name may also be listed as an entry of its own. unique removes neighbours only,
  // so the sort has to come first.
  std::sort(snap.authored.begin(), snap.authored.end());
  snap.authored.erase(std::unique(snap.authored.begin(), snap.authored.end()), snap.authored.end());
  co_return snap;
}

// git config --get looks through the usual configuration levels and fails when the key is not set;
// a value of white space alone also counts as missing.
rt::Task<bool> git_config_value_present(fs::path folder, std::string key) {
  std::vector<std::string> args = {"config", "--get", std::move(key)};
  process::Command command = git::git_command(folder, std::move(args));
  auto run = co_await git::run_git(std::move(command), kSeamGitLimit);
  co_return run && run->success() && !trimmed(run->stdout_bytes).empty();
}

// Stops at a missing name, which saves the second git process.
rt::Task<bool> read_git_identity(fs::path folder) {
  std::string name_key = "user.name";
  const bool has_name = co_await git_config_value_present(folder, std::move(name_key));
  if (!has_name) co_return false;
  std::string email_key = "user.email";
  const bool has_email = co_await git_config_value_present(folder, std::move(email_key));
  co_return has_email;
}

// For the seat "coder", the cards c1 and c2 and 3 entries, the subject is "quillbark: coder
// completed 2 cards", followed by an empty line, "Cards: c1, c2" and "Entries: 3".
std::string seam_commit_message(std::string_view seat_key, const std::vector<std::string>& cards,
                                std::size_t entries) {
  std::string seat = seat_text(seat_key);
  if (seat.empty()) seat = "agent";
  std::string message = cards.size() == 1
                            ? fmt::format("quillbark: {} completed 1 card", seat)
                            : fmt::format("quillbark: {} completed {} cards", seat, cards.size());
  message += "\n\nCards: ";
  // At most 20 cards are named; with 23 the line ends in " (+3 more)".
  const std::size_t shown = std::min<std::size_t>(cards.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) message += ", ";
    message += git::clip_to_char_boundary(cards[i], 120);
  }
  if (cards.size() > 20) message += fmt::format(" (+{} more)", cards.size() - 20);
  message += fmt::format("\nEntries: {}\n", entries);
  return message;
}

// Past the first two tests, the ways out write a record before returning, except when there are
// neither finished cards nor authored paths.
rt::Task<SeamOutcome> run_commit_seam_pass(SeamContext context) {
  // Without a baseline the turn's changes cannot be told from the user's own, so nothing is
  // measured or recorded.
  if (!context.baseline_taken) co_return outcome(SeamOutcomeKind::SkippedUntrustedBaseline);
  if (!same_seam_root(context.working_root, context.identity_root)) {
    // A turn elsewhere that finished no card has nothing to commit, so it is not worth a log line.
    if (!context.done_cards.empty())
      QB_INFO(kTarget,
              fmt::format("commit seam did not fire: the turn ran at {} and this project's "
                          "identity root is {}",
                          git::clip_to_char_boundary(context.working_root.string(), 300),
                          git::clip_to_char_boundary(
                              context.identity_root.value_or(fs::path()).string(), 300)));
    co_return outcome(SeamOutcomeKind::SkippedNotMainRoot);
  }
  const SeamRecordScope scope = scope_of(context);
  // same_seam_root has returned true, so identity_root holds a value here.
  const fs::path root = *context.identity_root;
  const std::vector<std::string>& cards = context.done_cards;

  // Read before this pass writes a record, since each record it writes brings its own carried
  // list.
  std::vector<SeamCarryEntry> carry = co_await read_seam_carry(scope);
  auto snapshot = co_await seam_end_snapshot(context);
  if (!snapshot) {
    SeamWedge row{.state = "refused",
                  .reason = std::string(kAuthoredStageFailed),
                  .entries = 0,
                  .cards = cards,
                  .anchors = 0,
                  .carried = carry};
    // The snapshot told nothing new about the earlier entries, so they are written back as they
    // were read.
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::Refused, std::string(kAuthoredStageFailed));
  }
  SeamEndSnapshot& snap = *snapshot;

  // Takes up work from an earlier pass. Such a file was already dirty when this turn began and so
  // was held; if its content still has the recorded hash, nobody has edited it since, and it joins
  // authored. If the hash differs, someone changed it and it stays held.
  if (!carry.empty()) {
    const std::set<std::string> held(snap.held.begin(), snap.held.end());
    std::vector<std::string> paths;
    std::vector<std::string> hashes;
    std::set<std::string> seen;
    for (const SeamCarryEntry& entry : carry) {
      // Skips entries without a hash, paths that are not held now and repeated paths, while paths
      // and hashes stay in step by index.
      if (!entry.hash || !held.contains(entry.path) || !seen.insert(entry.path).second) continue;
      paths.push_back(entry.path);
      hashes.push_back(*entry.hash);
    }
    if (!paths.empty()) {
      auto ids = co_await seam_content_probe(scope, paths);
      std::size_t readmitted = 0;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i >= ids.size() || !ids[i] || *ids[i] != hashes[i]) continue;
        ++readmitted;
        if (std::find(snap.authored.begin(), snap.authored.end(), paths[i]) == snap.authored.end())
          snap.authored.push_back(paths[i]);
      }
      if (readmitted) {
        QB_INFO(kTarget, kReadmittedInfo, {"readmitted", readmitted}, {"carried", carry.size()});
        // The paths taken up were appended at the end, so the order has to be restored.
        std::sort(snap.authored.begin(), snap.authored.end());
      }
    }
  }

  // Counted after the carry step, so the cap and the records include the paths taken up again.
  const std::uint64_t authored_count = snap.authored.size();
  // Tested before the cards, so a conflict refuses the pass even if no card was finished.
  if (snap.unmerged) {
    SeamWedge row{.state = "refused",
                  .reason = std::string(kUnmergedPathsPresent),
                  .entries = authored_count,
                  .cards = cards,
                  .anchors = 0,
                  .carried = carry};
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::Refused, std::string(kUnmergedPathsPresent));
  }
  // A set of exactly the cap's size still passes. The oversized set is not carried; the earlier
  // entries are written back instead.
  if (authored_count > kAuthoredPathCap) {
    SeamWedge row{.state = "refused",
                  .reason = std::string(kAuthoredDeltaOverCap),
                  .entries = authored_count,
                  .cards = cards,
                  .anchors = 0,
                  .carried = carry};
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::Refused, std::string(kAuthoredDeltaOverCap));
  }

  // Work without a finished card is not committed yet. Its paths are recorded with their present
  // hashes so that they can be recognised later; with no authored paths, no record is written and
  // the earlier carry is not replaced.
  if (cards.empty()) {
    if (!snap.authored.empty()) {
      auto ids = co_await seam_content_probe(scope, snap.authored);
      SeamWedge row{.state = "skipped",
                    .reason = std::nullopt,
                    .entries = authored_count,
                    .cards = cards,
                    .anchors = 0,
                    .carried = carry_of(snap.authored, ids)};
      co_await write_seam_wedge(scope, std::move(row));
    }
    co_return outcome(SeamOutcomeKind::SkippedNoDoneCards);
  }

  if (snap.authored.empty()) {
    std::optional<std::string> reason;
    const std::string seat_key = context.seat_key.value_or("");
    // An empty result is expected of some seats but not of the coder, so just that role gets the
    // warning. The reason goes into the record, not into the returned outcome.
    if (agents::role_id_from_seat_key(seat_key) == RoleId::coder()) {
      const std::string count =
          cards.size() == 1 ? std::string("1 card") : fmt::format("{} cards", cards.size());
      QB_WARN(kTarget,
              fmt::format("commit seam settled with zero measured entries while the turn flipped "
                          "{} to done; a {} turn is expected to author files, so either the card "
                          "completed without work or the seam could not see the work it left "
                          "behind",
                          count, seat_text(seat_key)));
      reason = std::string(kAuthoringTurnSettledEmpty);
    }
    SeamWedge row{.state = "skipped",
                  .reason = reason,
                  .entries = 0,
                  .cards = cards,
                  .anchors = 0,
                  .carried = carry};
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::SkippedEmptySet);
  }

  // Checked ahead of the commit because commit-tree needs a name and an email. Refusing here gives
  // the record a precise reason, and the work is carried with its hashes.
  const bool has_identity = co_await read_git_identity(root);
  if (!has_identity) {
    auto ids = co_await seam_content_probe(scope, snap.authored);
    SeamWedge row{.state = "refused",
                  .reason = std::string(kNoCommitIdentity),
                  .entries = authored_count,
                  .cards = cards,
                  .anchors = 0,
                  .carried = carry_of(snap.authored, ids)};
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::Refused, std::string(kNoCommitIdentity));
  }

  const std::string message =
      seam_commit_message(context.seat_key.value_or(""), cards, authored_count);
  // The head from the snapshot is the base, so a commit made by someone else since then makes the
  // ref update fail instead of being built over.
  AuthoredCommitRequest request{
      .repo_root = root, .paths = snap.authored, .message = message, .base_head = snap.head};
  AuthoredCommitOutcome made = co_await authored_commit(std::move(request));

  // Both are tested, since a refusal caused by a moved head also fills in commit_sha.
  if (made.committed && made.commit_sha) {
    const std::uint64_t anchors = co_await write_card_anchors(root, cards, *made.commit_sha);
    const std::set<std::string> in_commit(made.committed_paths.begin(), made.committed_paths.end());
    // An authored path may be absent from the commit because its content equals the base. With
    // authored a and b and just a committed, b is carried with its hash.
    std::vector<std::string> stranded;
    for (const std::string& path : snap.authored)
      if (!in_commit.contains(path)) stranded.push_back(path);
    std::vector<SeamCarryEntry> left;
    if (!stranded.empty()) {
      auto ids = co_await seam_content_probe(scope, stranded);
      left = carry_of(stranded, ids);
    }
    SeamWedge row{.state = "committed",
                  .reason = std::nullopt,
                  .entries = made.committed_paths.size(),
                  .cards = cards,
                  .anchors = anchors,
                  .carried = std::move(left)};
    co_await write_seam_wedge(scope, std::move(row));
    SeamOutcome done = outcome(SeamOutcomeKind::Committed, std::nullopt, made.commit_sha);
    done.measured = snap.authored;
    done.committed_paths = made.committed_paths;
    co_return done;
  }
  // Neither committed nor refused: the built tree equalled the base. Nothing is left to take up,
  // so the carried list is emptied.
  if (!made.reason) {
    SeamWedge row{.state = "skipped",
                  .reason = std::nullopt,
                  .entries = 0,
                  .cards = cards,
                  .anchors = 0,
                  .carried = {}};
    co_await write_seam_wedge(scope, std::move(row));
    co_return outcome(SeamOutcomeKind::SkippedEmptySet);
  }
  // The whole authored set is carried, including the paths taken up above, with hashes read after
  // the failed attempt.
  auto ids = co_await seam_content_probe(scope, snap.authored);
  SeamWedge row{.state = "refused",
                .reason = made.reason,
                .entries = authored_count,
                .cards = cards,
                .anchors = 0,
                .carried = carry_of(snap.authored, ids)};
  co_await write_seam_wedge(scope, std::move(row));
  co_return outcome(SeamOutcomeKind::Refused, made.reason);
}

// Compares path and mark together: ("a.txt", 'M') at the start and ("a.txt", 'D') now is kept,
// while an unchanged pair is dropped. Entries marked 'I' are left out even when new. The order of
// now is preserved.
std::vector<std::pair<std::string, char>> turn_changed_files_filter(
    const std::vector<std::pair<std::string, char>>& at_start,
    const std::vector<std::pair<std::string, char>>& now) {
  const std::set<std::pair<std::string, char>> before(at_start.begin(), at_start.end());
  std::vector<std::pair<std::string, char>> out;
  for (const auto& entry : now)
    if (entry.second != 'I' && !before.contains(entry)) out.push_back(entry);
  return out;
}

// The " - " after the id is part of the prefix, so card 1 does not match the heading of card 12. A
// file that cannot be opened counts as having no such card.
bool summary_has_card(const fs::path& project_root, std::string_view card_id) {
  std::ifstream file(project_root / ".quillbark" / "summaries.md", std::ios::binary);
  if (!file) return false;
  const std::string prefix = "## Card " + std::string(card_id) + " - ";
  std::string line;
  while (std::getline(file, line))
    if (line.starts_with(prefix)) return true;
  return false;
}

}  // namespace qb::landing
