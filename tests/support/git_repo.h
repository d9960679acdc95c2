#pragma once
// A real git repository in a temporary folder, for tests of git work.
//
//   rt::Runtime rt{2};
//   test::GitRepo repo;                  // git init; no commit yet
//   repo.write("a.txt", "one");
//   repo.commit_all("first");
//   std::string head = repo.git({"rev-parse", "HEAD"});
//
// Needs an installed current runtime. Every git run fails the test when git
// exits unsuccessfully (git_status returns the code instead). Commits carry a
// test identity of their own, so the machine's configuration is not needed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace qb::test {

struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs git in `folder` and waits; stdout trimmed of its trailing line break.
GitRun run_git_in(const std::filesystem::path& folder, std::vector<std::string> args);

class GitRepo {
 public:
  GitRepo();
  explicit GitRepo(const std::filesystem::path& root);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }

  std::string git(std::vector<std::string> args) const;
  GitRun git_status(std::vector<std::string> args) const;
  void write(const std::filesystem::path& rel, std::string_view content) const;
  std::string read(const std::filesystem::path& rel) const;
  // git add -A, then a commit; returns the new HEAD.
  std::string commit_all(std::string_view message) const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace qb::test
