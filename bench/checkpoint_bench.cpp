// The checkpoint before a turn beside bare git doing the least a script
// could: `add -A` into a private index kept between runs, `write-tree`,
// `commit-tree`, `update-ref`. Folders of 1k, 10k and 50k committed files,
// unchanged and after ten changed files; both sides work on identical copies
// of the folder, so that neither finds objects the other wrote. A separate
// run through a counting `git` on PATH gives each side's git processes.
//   checkpoint_bench [--check] [--rounds N]     (QB_BENCH_FILES=1000,10000: those sizes only)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bare_run.h"
#include "bench_report.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bare::git;
using bare::run;
using namespace qb;

constexpr std::size_t kFileBytes = 4096;
constexpr double kGoal = 1.2;


// The bare side: what a script would run, each git in turn.
void bare_checkpoint(const fs::path& repo, const fs::path& index) {
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index.string()};
  run(repo, git({"-c", "core.autocrlf=false", "add", "-A", "--", "."}), env);
  const std::string tree = run(repo, git({"write-tree"}), env);
  const std::string commit =
      run(repo, git({"-c", "user.name=Bare", "-c", "user.email=bare@example.invalid", "commit-tree",
                     tree, "-p", "HEAD", "-m", "bare checkpoint"}));
  run(repo, git({"update-ref", "refs/bare/checkpoint", commit}));
}

void our_checkpoint(const fs::path& repo) {
  auto made = rt::block_on(time_machine::checkpoint_before_turn("bench", repo, "session", "turn"));
  if (!made) {
    std::fprintf(stderr, "checkpoint failed: %s\n", made.error().message().c_str());
    std::exit(1);
  }
}

void write_random(const fs::path& file, std::mt19937_64& random) {
  std::string content(kFileBytes, ' ');
  for (auto& c : content) c = static_cast<char>('a' + random() % 26);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

fs::path file_of(const fs::path& repo, int i) {
  return repo / fmt::format("dir{}", i % 200) / fmt::format("file{}.txt", i);
}

// Text files in 200 folders, committed once; then an identical copy whose
// index is refreshed for its own file dates.
void make_repositories(const fs::path& ours, const fs::path& bare, int files) {
  std::mt19937_64 random(42);
  for (int i = 0; i < files; ++i) write_random(file_of(ours, i), random);
  run(ours, git({"init", "-q", "-b", "main"}));
  run(ours, git({"add", "-A"}));
  run(ours, git({"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q",
                 "-m", "generated"}));
  run(ours.parent_path(), {"cp", "-a", ours.string(), bare.string()});
  // Past the clock tick of the files, so that no entry stays racily clean.
  ::sleep(1);
  run(ours, git({"update-index", "-q", "--really-refresh"}));
  run(bare, git({"update-index", "-q", "--really-refresh"}));
}

// A counting git first on PATH: this program again, on one folder.
int count_git_processes(const fs::path& scratch, const std::string& side, const fs::path& repo,
                        const fs::path& index) {
  const fs::path bin = scratch / "counting-bin";
  const fs::path log = scratch / "git-calls";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "git");
    script << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  fs::remove(log);
  const std::string path = "PATH=" + bin.string() + ":" + ::getenv("PATH");
  run(scratch, {"env", path, fs::read_symlink("/proc/self/exe").string(), "--one", side,
                repo.string(), index.string(), log.string()});
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--one") == 0) {
    // The counting run: one side's checkpoint after one that warms it up
    // (what a session's later turns meet), counted from the log cleared between.
    process::ignore_sigpipe();
    rt::Runtime runtime{4};
    for (int i = 0; i < 2; ++i) {
      if (std::strcmp(argv[2], "ours") == 0)
        our_checkpoint(argv[3]);
      else
        bare_checkpoint(argv[3], argv[4]);
      if (i == 0) std::ofstream(argv[5], std::ios::trunc);
    }
    return 0;
  }
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("qb-checkpoint-bench-{}", getpid());
  // Before the environment snapshot: the checkpoint records go to the scratch folder.
  ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", (scratch / "data").c_str(), 1);
  bench::Bench bench(argc, argv,
                     "The checkpoint before a turn against bare git (add -A into a private "
                     "index, write-tree, commit-tree, update-ref).");
  fs::create_directories(scratch);
  process::ignore_sigpipe();
  rt::Runtime runtime{4};

  std::vector<int> sizes = {1000, 10000, 50000};
  // QB_BENCH_FILES=1000,10000 measures only those sizes.
  if (const char* only = std::getenv("QB_BENCH_FILES")) {
    sizes.clear();
    for (const char* at = only; *at;) {
      char* end = nullptr;
      sizes.push_back(static_cast<int>(std::strtol(at, &end, 10)));
      at = *end ? end + 1 : end;
    }
  }
  for (int files : sizes) {
    const fs::path ours = scratch / fmt::format("ours-{}", files);
    const fs::path bare = scratch / fmt::format("bare-{}", files);
    const fs::path bare_index = scratch / fmt::format("bare-{}.index", files);
    make_repositories(ours, bare, files);
    // Each side's private index is made and filled once before the rounds.
    our_checkpoint(ours);
    fs::copy_file(bare / ".git" / "index", bare_index);
    bare_checkpoint(bare, bare_index);
    our_checkpoint(ours);
    bare_checkpoint(bare, bare_index);

    const std::string size =
        files >= 1000 ? fmt::format("{}k", files / 1000) : std::to_string(files);
    auto unchanged = bench::paired_rounds(
        bench.rounds(), [&] { return 1e3 * bench::seconds_of([&] { our_checkpoint(ours); }); },
        [&] { return 1e3 * bench::seconds_of([&] { bare_checkpoint(bare, bare_index); }); });
    bench.ratio(fmt::format("checkpoint, {} files unchanged", size), "ms", unchanged,
                bench::Goal::at_most(kGoal), {"quillbark", "bare git"});

    std::mt19937_64 random(files);
    auto change_ten = [&](int round) {
      // The same ten files get the same new contents on both sides.
      for (int i = 0; i < 10; ++i) {
        const int which = (round * 7919 + i * 104729) % files;
        std::mt19937_64 same(random());
        write_random(file_of(ours, which), same);
        fs::copy_file(file_of(ours, which), file_of(bare, which),
                      fs::copy_options::overwrite_existing);
      }
    };
    auto changed = bench::paired_rounds(
        bench.rounds(), [&] { return 1e3 * bench::seconds_of([&] { our_checkpoint(ours); }); },
        [&] { return 1e3 * bench::seconds_of([&] { bare_checkpoint(bare, bare_index); }); },
        change_ten);
    bench.ratio(fmt::format("checkpoint, {} files after ten changed", size), "ms", changed,
                bench::Goal::at_most(kGoal), {"quillbark", "bare git"});

    bench::Pairs processes;
    processes.add(count_git_processes(scratch, "ours", ours, bare_index),
                  count_git_processes(scratch, "bare", bare, bare_index));
    bench.ratio(fmt::format("git processes per checkpoint, {} files", size), "processes", processes,
                bench::Goal::at_most(1.0), {"quillbark", "bare git"});
    std::error_code ec;
    fs::remove_all(ours, ec);
    fs::remove_all(bare, ec);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return bench.finish();
}
