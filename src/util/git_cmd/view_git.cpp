/*
 * Runs git for the workspace views and reduces whatever happens to one ViewGitOutcome.
 * run_view_git puts fixed options before the caller's arguments, sets the environment, awaits a
 * run bounded in time and output, and maps each ending to an outcome. A run that completed goes on
 * to from_exit, which looks at the exit status and, on failure, at git's error text.
 */
#include "util/git_cmd/view_git.h"

#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

namespace qb::git {
namespace {

ViewGitOutcome refused(GitRefusal refusal) {
  return view::Refused{std::move(refusal)};
}

ViewGitOutcome from_exit(GitOutput output) {
  // Standard error is ignored when git succeeds, so warnings printed there do not reach the view.
  if (output.success()) return view::Output{std::move(output.stdout_bytes)};
  std::string err = process::repair_utf8(output.stderr_bytes);
  if (err.contains("not a git repository (or any of the parent directories)") ||
      err.contains("not a git repository (or any parent up to mount point"))
    return view::NotARepository{};
  // A repository with an unborn branch fails in either of these wordings, depending on the
  // subcommand, so both mean an empty history rather than an error.
  if (err.contains("does not have any commits yet") || err.contains("fatal: bad revision 'HEAD'"))
    return view::NoCommits{};
  return refused(GitRefusal::git_failed());
}

}  // namespace

GitRefusal GitRefusal::timed_out() {
  return {"timed-out", "Git took too long to answer, so Quillbark stopped it. Try again."};
}
GitRefusal GitRefusal::no_git() {
  return {"no-git", "Git is not installed, or Quillbark cannot find it."};
}
GitRefusal GitRefusal::git_failed() {
  return {"git-failed", "Git could not read this project's history."};
}
GitRefusal GitRefusal::too_large() {
  return {"too-large", "Git returned more than Quillbark reads at once, so it showed nothing."};
}

rt::Task<ViewGitOutcome> run_view_git(std::filesystem::path folder, std::vector<std::string> args,
                                      std::chrono::milliseconds limit, std::size_t stdout_cap) {
  std::vector<std::string> full = {"-c", "core.quotepath=false", "-c", "log.showSignature=false",
                                   "-c", "color.ui=false"};
  // Git accepts -c options only ahead of the subcommand, so the caller's arguments must follow
  // them.
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  process::Command command = git_command(folder, std::move(full));
  // from_exit matches English message texts; a translated git message would fall through to the
  // general git-failed refusal.
  set_env(command, "LC_ALL", "C");
  set_env(command, "LANGUAGE", "C");
  set_env(command, "GIT_TERMINAL_PROMPT", "0");
  scrub_git_env(command, folder);

  CappedRun run = co_await run_git_capped(std::move(command), limit, stdout_cap, kViewStderrCap);
  if (auto* done = std::get_if<capped::Completed>(&run))
    co_return from_exit(std::move(done->output));
  if (auto* big = std::get_if<capped::TooLarge>(&run))
    co_return view::TooLarge{std::move(big->bytes)};
  if (std::holds_alternative<capped::TimedOut>(run)) co_return refused(GitRefusal::timed_out());
  if (std::holds_alternative<capped::NotFound>(run)) co_return refused(GitRefusal::no_git());
  co_return refused(GitRefusal::git_failed());
}

}  // namespace qb::git
