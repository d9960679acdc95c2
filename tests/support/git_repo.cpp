/*
 * Runs the real git program for tests and wraps one working repository around it. All runs pass
 * through run_git_in, which blocks until git exits; git_status adds the test identity, and git
 * also expects success. The file helpers work on paths relative to the root, and commit_all ties
 * them together by staging, committing and reading back the new HEAD.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/process/child.h"
#include "util/rt/runtime.h"

namespace qb::test {

GitRun run_git_in(const std::filesystem::path& folder, std::vector<std::string> args) {
  process::Command command{.program = "git", .args = std::move(args), .cwd = folder};
  auto run = rt::block_on(process::run_to_completion(std::move(command)));
  if (!run) {
    // Records a failure without stopping the test; the caller gets a default GitRun, whose status
    // is -1.
    ADD_FAILURE() << "git did not run: " << run.error().message();
    return {};
  }
  // A run that ended without an exit code also reports -1. Only out is trimmed, and of all its
  // trailing line feeds; err stays as it was.
  GitRun result{.status = run->status.code.value_or(-1), .out = run->out, .err = run->err};
  while (result.out.ends_with('\n')) result.out.pop_back();
  return result;
}

GitRepo::GitRepo() : GitRepo(std::filesystem::path()) {}

// dir_ is declared before root_ and so is ready for use here. An empty root selects a "repo"
// subfolder, which leaves room beside it for files outside the repository, such as the stream
// import_history writes.
GitRepo::GitRepo(const std::filesystem::path& root) : root_(root.empty() ? dir_ / "repo" : root) {
  std::filesystem::create_directories(root_);
  git({"init", "-q", "-b", "main"});
}

GitRun GitRepo::git_status(std::vector<std::string> args) const {
  // The -c options have to stand before the subcommand. Turning autocrlf off keeps line endings as
  // the test wrote them.
  std::vector<std::string> full = {
      "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "core.autocrlf=false"};
  full.insert(full.end(), args.begin(), args.end());
  return run_git_in(root_, std::move(full));
}

std::string GitRepo::git(std::vector<std::string> args) const {
  std::string shown;
  // Collected first because args is moved away before the message is built.
  for (const auto& a : args) shown += " " + a;
  GitRun run = git_status(std::move(args));
  EXPECT_EQ(run.status, 0) << "git" << shown << ": " << run.err;
  return run.out;
}

void GitRepo::write(const std::filesystem::path& rel, std::string_view content) const {
  auto path = root_ / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string GitRepo::read(const std::filesystem::path& rel) const {
  std::ifstream file(root_ / rel, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string GitRepo::commit_all(std::string_view message) const {
  git({"add", "-A"});
  // --allow-empty makes a new commit even when no file has changed.
  git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
  return git({"rev-parse", "HEAD"});
}

}  // namespace qb::test
