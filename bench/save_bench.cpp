// The drawer's Save beside bare git doing the least a script could for the
// same commit: a temporary index seeded from HEAD, `add` of the chosen paths,
// `write-tree`, `commit-tree`, `update-ref` guarded by the old HEAD. A
// 10k-file repository whose user has 50 other files staged; 1, 100 and 1,000
// chosen files changed before each round, identically on both sides. The
// repository has no hooks.
//   save_bench [--check] [--rounds N]
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bare_run.h"
#include "bench_report.h"
#include "gsd/admission.h"
#include "util/process/child.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "workspace/git/save_to_history.h"

namespace {

namespace fs = std::filesystem;
using bare::git;
using bare::run;
using namespace qb;

constexpr int kFiles = 10000;
// These are the last indices, 9950 to 9999. The chosen files have to stay below 9950, so that a
// save never picks a file the user staged.
constexpr int kStagedByUser = 50;
constexpr std::size_t kFileBytes = 1024;
constexpr double kGoal = 1.5;

// This must name the same file as rel_of: one is for disk access, the other for git and Save. File
// 9801 is dir1/file9801.txt in both, and each of the 200 folders holds 50 files.
fs::path file_of(const fs::path& repo, int i) {
  return repo / fmt::format("dir{}", i % 200) / fmt::format("file{}.txt", i);
}
std::string rel_of(int i) { return fmt::format("dir{}/file{}.txt", i % 200, i); }

void write_random(const fs::path& file, std::mt19937_64& random) {
  std::string content(kFileBytes, ' ');
  for (auto& c : content) c = static_cast<char>('a' + random() % 26);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

void make_repositories(const fs::path& ours, const fs::path& bare) {
  // The fixed seed gives the same file contents in every run.
  std::mt19937_64 random(7);
  for (int i = 0; i < kFiles; ++i) write_random(file_of(ours, i), random);
  run(ours, git({"init", "-q", "-b", "main"}));
  run(ours, git({"config", "user.name", "Bench"}));
  run(ours, git({"config", "user.email", "bench@example.invalid"}));
  run(ours, git({"add", "-A"}));
  run(ours, git({"commit", "-q", "-m", "generated"}));
  // The user's own staging: the last files, never chosen.
  for (int i = kFiles - kStagedByUser; i < kFiles; ++i) write_random(file_of(ours, i), random);
  std::vector<std::string> stage = git({"add", "--"});
  for (int i = kFiles - kStagedByUser; i < kFiles; ++i) stage.push_back(rel_of(i));
  run(ours, stage);
  // The copy is made after the commit and the staging, so both sides begin with the same HEAD,
  // objects and staged files.
  run(ours.parent_path(), {"cp", "-a", ours.string(), bare.string()});
  ::sleep(1);
  // The copied files have new inode numbers and change times, which the copied index does not
  // know. Refreshing both here keeps that re-reading out of the timed rounds, and the second's
  // wait keeps entries from looking as new as the index itself.
  run(ours, git({"update-index", "-q", "--really-refresh"}));
  run(bare, git({"update-index", "-q", "--really-refresh"}));
}

void bare_save(const fs::path& repo, const fs::path& scratch, const std::vector<std::string>& paths) {
  const fs::path index = scratch / "bare-index";
  const fs::path list = scratch / "bare-paths";
  {
    // The inner block closes the stream, so the whole list is on disk before git reads it. The NUL
    // after each path matches --pathspec-file-nul.
    std::ofstream out(list, std::ios::binary);
    for (const auto& p : paths) out << p << '\0';
  }
  // Only read-tree, add and write-tree get this variable. They work on the temporary index, and
  // the repository's own index with the 50 staged files is left as it was.
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index.string()};
  const std::string head = run(repo, git({"rev-parse", "HEAD"}));
  // The index starts with all of HEAD's entries, so after the add, write-tree gives a full tree in
  // which only the chosen paths differ.
  run(repo, git({"read-tree", head}), env);
  run(repo, git({"add", "--pathspec-from-file=" + list.string(), "--pathspec-file-nul", "--"}),
      env);
  const std::string tree = run(repo, git({"write-tree"}), env);
  const std::string commit =
      run(repo, git({"commit-tree", tree, "-p", head, "-m", "bare save"}));
  // Passing the old head last makes git refuse the update if main has moved since rev-parse.
  run(repo, git({"update-ref", "-m", "commit: bare save", "refs/heads/main", commit, head}));
  fs::remove(index);
}

void our_save(const std::shared_ptr<gsd::GsdAdmission>& admission, const fs::path& repo,
              const std::vector<std::string>& paths) {
  auto saved = rt::block_on(
      workspace_git::save_to_history(admission, "bench", repo, "bench save", paths));
  // A refusal ends the run, because a save that committed nothing would otherwise count as a fast
  // one.
  if (!std::holds_alternative<workspace_git::SavedDto>(saved.answer)) {
    std::fprintf(stderr, "save refused: %s\n",
                 std::get<workspace_git::SaveRefusal>(saved.answer).error.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv,
                     "The drawer's Save against bare git (temporary index, add, write-tree, "
                     "commit-tree, update-ref).");
  const fs::path scratch = fs::temp_directory_path() / fmt::format("qb-save-bench-{}", getpid());
  fs::create_directories(scratch);
  process::ignore_sigpipe();
  rt::Runtime runtime{4};
  auto admission = std::make_shared<gsd::GsdAdmission>();
  const fs::path ours = scratch / "ours";
  const fs::path bare = scratch / "bare";
  make_repositories(ours, bare);

  // This generator runs on through all rounds and sizes, so each round gets new contents and there
  // is always something to commit.
  std::mt19937_64 random(99);
  for (int chosen : {1, 100, 1000}) {
    std::vector<std::string> paths;
    // The stride spreads the choice over the folders below the user's files. For 100 chosen it is
    // 9950 / 100 = 99, so the last index is 99 * 99 = 9801; for 1,000 it is 9 and the last is
    // 8991.
    for (int i = 0; i < chosen; ++i) paths.push_back(rel_of(i * ((kFiles - kStagedByUser) / chosen)));
    auto change = [&](int) {
      for (int i = 0; i < chosen; ++i) {
        // This must stay the same formula as the one that filled paths, or the saves would name
        // files that were not changed.
        const int which = i * ((kFiles - kStagedByUser) / chosen);
        std::mt19937_64 same(random());
        write_random(file_of(ours, which), same);
        // Copying our file instead of writing a second one keeps both sides byte for byte equal.
        fs::copy_file(file_of(ours, which), file_of(bare, which),
                      fs::copy_options::overwrite_existing);
      }
    };
    auto pairs = bench::paired_rounds(
        bench.rounds(),
        [&] { return 1e3 * bench::seconds_of([&] { our_save(admission, ours, paths); }); },
        [&] { return 1e3 * bench::seconds_of([&] { bare_save(bare, scratch, paths); }); }, change);
    bench.ratio(fmt::format("save of {} chosen files, 10k-file repository", chosen), "ms", pairs,
                bench::Goal::at_most(kGoal), {"quillbark", "bare git"});
  }
  // With an error code, a failed cleanup does not throw, and the exit status still comes from the
  // benchmark.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return bench.finish();
}
