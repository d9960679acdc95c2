/*
 * Runs git for a save and reads the small answers it needs: HEAD, NUL-separated lists and paths.
 * run_seam_git builds the command, runs it under a time limit and stream caps, and returns the
 * output whatever the exit code; an error means that the run itself did not complete. The readers
 * below it therefore check the exit code themselves or go through seam_stdout, which does it for
 * them.
 */
#include "util/git_cmd/seam_git.h"

#include <utility>

#include "util/git_cmd/git_runner.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git {

namespace {

// A coroutine may not hold a braced list of literals (g++ 12); argument lists
// are built here.
template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

process::Command seam_command(const SeamGitRequest& request) {
  process::Command command{.program = "git", .args = request.args, .cwd = request.folder};
  // The scrub comes before the settings below, so it cannot remove what they add, above all the
  // private index.
  scrub_selecting_env(command, request.folder);
  set_env(command, "GIT_TERMINAL_PROMPT", "0");
  if (!request.hook_mode) {
    set_env(command, "LC_ALL", "C");
    set_env(command, "LANGUAGE", "C");
    // Plumbing runs start none of the repository's programs; the signing
    // settings stay readable, since the save asks for them.
    add_safe_settings_reading_signing(command);
  }
  if (request.private_index)
    set_env(command, "GIT_INDEX_FILE", request.private_index->string());
  return command;
}

}  // namespace

rt::Task<SeamGitResult> run_seam_git(SeamGitRequest request) {
  // The command is built from the whole request before the input is moved out of it.
  process::Command command = seam_command(request);
  const process::StreamCap cap{.bytes = kSeamStreamCap, .overflow = process::Overflow::KeepHead};
  process::RunOptions options{.limit = request.limit,
                              .input = std::move(request.input),
                              .kill_group_on_exit = request.hook_mode,
                              .drain_after_exit = kSeamDrainAfterExit,
                              .out_cap = cap,
                              .err_cap = cap,
                              .end_descendants = request.hook_mode && request.end_detached};
  auto run = co_await process::run_to_completion(std::move(command), std::move(options));
  if (!run) {
    if (run.error().kind() == ErrorKind::Timeout) co_return std::unexpected(SeamGitError::TimedOut);
    co_return std::unexpected(SeamGitError::Failed);
  }
  // A non-zero exit is still a value here. The truncated flag covers both streams, so a caller
  // cannot tell which one was cut.
  co_return SeamGitOutput{.stdout_bytes = std::move(run->out),
                          .stderr_bytes = std::move(run->err),
                          .exit_code = run->status.code,
                          .truncated = run->truncated};
}

rt::Task<SeamHead> seam_head(std::filesystem::path folder) {
  SeamGitRequest request{.limit = std::chrono::seconds(30),
                         .folder = folder,
                         .args = argv("rev-parse", "--verify", "-q", "HEAD")};
  auto run = co_await run_seam_git(std::move(request));
  if (!run || !run->exit_code) co_return SeamHead{};
  const std::string line = first_line_trimmed(run->stdout_bytes);
  // With --verify -q, git exits 1 silently when HEAD names no commit yet, but 128 on a fatal error
  // such as a folder outside any repository. So 1 with no output means an unborn branch, and the
  // rest stays Failed.
  if (*run->exit_code == 0) {
    if (line.empty()) co_return SeamHead{};
    co_return SeamHead{.kind = SeamHead::Kind::Commit, .id = line};
  }
  if (*run->exit_code == 1 && line.empty()) co_return SeamHead{.kind = SeamHead::Kind::NoCommitYet};
  co_return SeamHead{};
}

std::optional<std::string_view> seam_stdout(const SeamGitResult& run) {
  // A missing exit code also compares unequal to 0 and gives nothing. The returned view points
  // into `run`, which must outlive it.
  if (!run || run->exit_code != 0 || run->truncated) return std::nullopt;
  return std::string_view(run->stdout_bytes);
}

std::vector<std::string> nul_list(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    // Without a further NUL the count is npos and the piece is the whole rest, so an unterminated
    // last item is kept.
    const std::string_view piece = bytes.substr(0, nul);
    if (!piece.empty()) out.push_back(process::repair_utf8(piece));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::optional<std::filesystem::path> seam_path_from_output(const SeamGitResult& run,
                                                           const std::filesystem::path& folder) {
  auto out = seam_stdout(run);
  if (!out) return std::nullopt;
  std::string line = first_line_trimmed(*out);
  if (line.empty()) return std::nullopt;
  std::filesystem::path path(line);
  // With folder /r, an output of .git/index becomes /r/.git/index.
  if (path.is_absolute()) return path;
  return folder / path;
}

}  // namespace qb::git
