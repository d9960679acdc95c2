/*
 * Runs the git commands that bring a lane branch into a checkout and turns their exit codes and
 * texts into small answers. They all go through lane_git_run, where an error result means git did
 * not finish and a non-zero exit comes back as a value, so the readers test both.
 * land_lane_with_lock_retry calls merge_lane_branch, which on failure uses abort_and_verify to
 * undo the merge and confirm it through merge_in_progress and index_lock_held. No state is kept
 * between calls; the repository is asked again.
 */
#include "history/worktree/lane_git.h"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "util/rt/sleep.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::integrate";
constexpr auto kLimit = std::chrono::seconds(30);

// The texts stand in the order of the LandingBlockReason enumerators, because both conversions
// below use the enum value as the index: DetachedHead has value 5 and so reads "detached-head". A
// new reason needs its text at the same position, or later ones get the wrong text.
constexpr std::array<std::string_view, 9> kReasonTexts = {
    "work-never-committed",    "no-commit-identity",       "authored-delta-over-cap",
    "staged-set-mismatch",     "head-moved-during-commit", "detached-head",
    "unmerged-paths-present",  "authored-stage-failed",    "lane-cut-from-incomplete-base"};

std::string trimmed(std::string_view bytes) {
  return std::string(trim_white_space(valid_utf8(bytes)));
}

// The views point into the given text, which must outlive them. A final newline adds no empty last
// line, but empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// No merge under way and no lock held: a lock another process still holds
// leaves the index unverified.
rt::Task<bool> checkout_settled(fs::path folder) {
  const bool merging = co_await merge_in_progress(folder);
  if (merging) co_return false;
  const bool locked = co_await index_lock_held(folder);
  co_return !locked;
}

// merge --abort, then reset --merge when a merge still shows; true when the
// checkout verifiably holds no merge and no lock.
rt::Task<bool> abort_and_verify(fs::path folder, std::string target) {
  std::vector<std::string> abort_args{"merge", "--abort"};
  // A non-zero exit is only logged: git also refuses to abort when the merge never started, and
  // then the checkout may be in order. The check that follows decides.
  auto aborted = co_await lane_git_run(folder, std::move(abort_args));
  if (!aborted)
    QB_DEBUG(kTarget, fmt::format("git merge --abort spawn/timeout: {}", aborted.error().message()),
             {"branch", target});
  else if (!aborted->success())
    QB_DEBUG(kTarget,
             fmt::format("git merge --abort exited non-zero: {}", trimmed(aborted->stderr_bytes)),
             {"branch", target});
  bool restored = co_await checkout_settled(folder);
  if (!restored) {
    std::vector<std::string> reset_args{"reset", "--merge"};
    auto reset = co_await lane_git_run(folder, std::move(reset_args));
    (void)reset;
    restored = co_await checkout_settled(folder);
  }
  co_return restored;
}

}  // namespace

rt::Task<Result<git::GitOutput>> lane_git_run(fs::path folder, std::vector<std::string> args) {
  auto command = git::git_command(folder, std::move(args));
  std::optional<std::string> c_locale = std::string("C");
  git::set_env(command, "LC_ALL", c_locale);
  git::set_env(command, "LANGUAGE", c_locale);
  co_return co_await git::run_git(std::move(command), kLimit);
}

rt::Task<Result<git::GitOutput>> lane_git_run_as_studio(fs::path folder,
                                                        std::vector<std::string> args) {
  // Git reads -c as a setting only ahead of the subcommand, so the identity goes in front:
  // {"merge", "--no-ff"} becomes -c user.email=... -c user.name=... merge --no-ff.
  std::vector<std::string> all{"-c", fmt::format("user.email={}", kLandingUserEmail), "-c",
                               fmt::format("user.name={}", kLandingUserName)};
  for (auto& a : args) all.push_back(std::move(a));
  co_return co_await lane_git_run(std::move(folder), std::move(all));
}

std::string_view landing_block_reason_text(LandingBlockReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::optional<LandingBlockReason> parse_landing_block_reason(std::string_view text) {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i)
    if (kReasonTexts[i] == text) return static_cast<LandingBlockReason>(i);
  return std::nullopt;
}

rt::Task<std::vector<std::string>> list_lane_branches(fs::path folder) {
  std::vector<std::string> args{"for-each-ref", "--format=%(refname:short)",
                                "refs/heads/quillbark/lane/"};
  auto run = co_await lane_git_run(folder, std::move(args));
  std::vector<std::string> out;
  if (!run || !run->success()) {
    QB_DEBUG(kTarget, "lane integrate: lane-branch listing failed; treating as none");
    co_return out;
  }
  for (std::string_view line : split_lines(run->stdout_bytes)) {
    const std::string_view t = trim_white_space(line);
    if (!t.empty()) out.emplace_back(t);
  }
  co_return out;
}

rt::Task<bool> local_branch_exists(fs::path folder, std::string name) {
  // The full ref name keeps a tag or remote branch of the same name from counting. False also
  // covers a git call that failed.
  std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "refs/heads/" + name};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  co_return run && run->success();
}

rt::Task<bool> ref_exists(fs::path folder, std::string ref) {
  std::vector<std::string> args{"rev-parse", "--verify", "--quiet", std::move(ref)};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  co_return run && run->success();
}

rt::Task<std::optional<std::string>> resolve_base_branch(fs::path folder) {
  // The remote's default branch wins when it is recorded locally: "origin/develop" gives
  // "develop". A missing origin/HEAD makes git exit non-zero, and the local names are tried next.
  std::vector<std::string> args{"symbolic-ref", "--short", "refs/remotes/origin/HEAD"};
  auto run = co_await lane_git_run(folder, std::move(args));
  if (run && run->success()) {
    const std::string out = trimmed(run->stdout_bytes);
    constexpr std::string_view kOrigin = "origin/";
    if (out.starts_with(kOrigin) && out.size() > kOrigin.size())
      co_return out.substr(kOrigin.size());
  }
  const std::string main_name = "main";
  const bool has_main = co_await local_branch_exists(folder, main_name);
  if (has_main) co_return main_name;
  const std::string master_name = "master";
  const bool has_master = co_await local_branch_exists(folder, master_name);
  if (has_master) co_return master_name;
  QB_INFO(kTarget,
          "lane integrate: no base branch resolved (no origin HEAD, no local main/master); "
          "proceeding on current HEAD");
  co_return std::nullopt;
}

rt::Task<std::optional<std::string>> current_branch(fs::path folder) {
  // symbolic-ref fails on a detached HEAD, so nullopt means either that or a failed call.
  std::vector<std::string> args{"symbolic-ref", "--short", "HEAD"};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  if (!run || !run->success()) co_return std::nullopt;
  std::string out = trimmed(run->stdout_bytes);
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

rt::Task<std::optional<std::string>> worktree_head_sha(fs::path folder) {
  std::vector<std::string> args{"rev-parse", "HEAD"};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  if (!run || !run->success()) co_return std::nullopt;
  std::string out = trimmed(run->stdout_bytes);
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

rt::Task<Ancestry> is_ancestor_of_head(fs::path folder, std::string rev) {
  std::vector<std::string> args{"merge-base", "--is-ancestor", std::move(rev), "HEAD"};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  if (!run) co_return Ancestry::Unknown;
  // Git answers by exit code here: 0 for an ancestor, 1 for none, other codes for an error such as
  // an unknown revision. Errors stay Unknown so that they are not taken for a plain No. HEAD
  // counts as its own ancestor.
  if (run->status == 0) co_return Ancestry::Yes;
  if (run->status == 1) co_return Ancestry::No;
  co_return Ancestry::Unknown;
}

rt::Task<bool> merge_in_progress(fs::path folder) {
  std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "MERGE_HEAD"};
  auto run = co_await lane_git_run(std::move(folder), std::move(args));
  // MERGE_HEAD exists while a merge awaits its commit. A call that did not finish counts as
  // merging, so abort_and_verify cannot report a restored checkout without evidence; a non-zero
  // exit is read as no merge.
  co_return !run || run->success();
}

rt::Task<bool> index_lock_held(fs::path folder) {
  // Git is asked for the path because a linked worktree keeps its index outside the folder itself.
  // The absolute form matters: a relative answer would be looked up from this process's working
  // directory.
  std::vector<std::string> args{"rev-parse", "--path-format=absolute", "--git-path", "index.lock"};
  auto run = co_await lane_git_run(folder, std::move(args));
  if (!run || !run->success()) co_return false;
  const fs::path lock(trimmed(run->stdout_bytes));
  std::error_code ec;
  co_return fs::exists(fs::symlink_status(lock, ec));
}

rt::Task<std::optional<MergeFailure>> merge_lane_branch(fs::path folder, std::string target) {
  // --no-ff records a merge commit even where the branch could simply be moved forward, and
  // --no-edit keeps git from waiting in an editor. Success gives nullopt, which includes a target
  // that was already merged.
  std::vector<std::string> args{"merge", "--no-ff", "--no-edit", target};
  auto merged = co_await lane_git_run_as_studio(folder, std::move(args));
  if (merged && merged->success()) co_return std::nullopt;
  const std::string text = merged ? trimmed(merged->stderr_bytes)
                                  : fmt::format("git merge spawn/timeout: {}",
                                                merged.error().message());
  const bool restored = co_await abort_and_verify(folder, target);
  if (restored)
    co_return MergeFailure{fmt::format("git merge failed and was aborted (main restored): {}", text),
                           true};
  QB_ERROR(kTarget,
           fmt::format("lane integrate: merge failed AND could not be verifiably aborted; checkout "
                       "left in an unresolved merge state: {}",
                       text),
           {"branch", target});
  co_return MergeFailure{
      fmt::format("git merge failed and could NOT be verifiably aborted: {}; checkout may need "
                  "manual `git merge --abort`",
                  text),
      false};
}

bool is_lock_contention_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // The needles are lower case because they are sought in the lowered text. The middle test needs
  // all three parts: "Unable to create '/r/.git/index.lock': File exists" passes, while the same
  // text ending in "Permission denied" does not.
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  return has("another git process seems to be running") ||
         (has("unable to create") && has(".lock") && has("file exists")) ||
         has("unable to write index");
}

rt::Task<std::optional<MergeFailure>> land_lane_with_lock_retry(fs::path folder, std::string target,
                                                                LockBackoff backoff) {
  auto first = co_await merge_lane_branch(folder, target);
  if (!first) co_return first;
  // The lock itself is the surest sign; git's texts vary between versions.
  const bool locked = co_await index_lock_held(folder);
  // A held lock suffices by itself, even with restored false, because checkout_settled cannot
  // report success while it sees the lock. If the lock has gone meanwhile, git's text is
  // consulted, but just for a checkout already restored. A plain merge conflict passes neither
  // test and is returned without a retry.
  const bool contention = locked || (first->restored && is_lock_contention_text(first->text));
  if (!contention) co_return first;
  const std::string line = fmt::format(
      "lane integrate: land hit git lock contention and the base was verifiably restored; "
      "retrying ONCE after a short backoff rather than parking the card: {}",
      first->text);
  QB_WARN(kTarget, line, {"branch", target}, {"backoff_ms", kLockRetryBackoff.count()});
  if (backoff)
    co_await backoff(kLockRetryBackoff);
  else
    co_await rt::sleep_for(kLockRetryBackoff);
  if (!first->restored) {
    // The held lock kept the first abort from finishing; once it is gone the
    // checkout must be verifiably back before the merge is tried again.
    const bool settled = co_await abort_and_verify(folder, target);
    // Without a restored checkout no second merge is tried; the caller gets the first failure,
    // with restored still false.
    if (!settled) co_return first;
  }
  auto second = co_await merge_lane_branch(folder, target);
  if (!second)
    QB_INFO(kTarget, "lane integrate: land SUCCEEDED on the lock-contention retry (no operator click needed)",
            {"branch", target});
  co_return second;
}

// A missing integration status counts as not merged, as does any value but "merged": ("done",
// nullopt, false) gives true, ("done", "merged", false) gives false.
bool card_due_for_integration(std::string_view card_status,
                              const std::optional<std::string>& integration_status,
                              bool landing_blocked) {
  return card_status == "done" && !landing_blocked &&
         !(integration_status && *integration_status == "merged");
}

}  // namespace qb::worktree
