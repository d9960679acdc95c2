// The workspace's read-only history views beside bare git doing the same
// reads: the commits of one plan (our paged, capped scoped log against one
// `git log -F --grep` pass), the commit count per plan (against one
// `git log --format=%s`), and the card commits (against `for-each-ref` and
// one `git log --no-walk`). A repository of 20,000 commits over 1,000 plans,
// 300 card anchors.
//   git_views_bench [--check] [--rounds N]
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "bare_run.h"
#include "bench_report.h"
#include "history/git/card_commits.h"
#include "util/git_cmd/scoped_log.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "workspace/git/git_log_views.h"

namespace {

namespace fs = std::filesystem;
using bare::run;
using namespace qb;

constexpr int kCommits = 20000;
constexpr int kPlans = 1000;
constexpr int kAnchors = 300;
// Our time may be at most 1.3 times that of bare git, so 130 ms against 100 ms still passes.
constexpr double kGoal = 1.3;

// Maps a commit number to one of 1,000 plan names, 1-01 to 100-10, repeating every 1,000 commits.
// For 4321 the first part is 321 / 10 + 1 = 33 and the second 1 + 1 = 2, giving 33-02. Each plan
// so gets 20 commits spread evenly over the history.
std::string plan_of(int i) { return fmt::format("{}-{:02}", i % kPlans / 10 + 1, i % 10 + 1); }

// Writes the whole history as one fast-import stream and loads it with a single git process,
// instead of running git once per commit.
void make_repository(const fs::path& repo) {
  run(repo.parent_path(), bare::git({"init", "-q", "-b", "main", repo.string()}));
  const fs::path stream = repo.parent_path() / "history.fi";
  {
    // The inner block closes the stream, and so flushes it, before git reads the file.
    std::ofstream out(stream, std::ios::binary);
    for (int i = 0; i < kCommits; ++i) {
      const std::string message =
          fmt::format("feat({}): step {}\n\nCards: c{}, c{}\n", plan_of(i), i, i, i + 1);
      const std::string content = fmt::format("content {}\n", i);
      // Marks start at 1, so commit i has mark i + 1. With no "from" line, each commit follows the
      // current tip of main.
      out << "commit refs/heads/main\nmark :" << i + 1 << "\n";
      out << "author Bench <b@example.invalid> " << 1700000000 + i << " +0000\n";
      out << "committer Bench <b@example.invalid> " << 1700000000 + i << " +0000\n";
      // The data command takes an exact byte count, so the size must come from the very string
      // that is written.
      out << "data " << message.size() << "\n" << message;
      out << "M 644 inline f" << i % 500 << ".txt\ndata " << content.size() << "\n"
          << content << "\n";
    }
    // The anchors point at every 60th commit. The last one, 299, uses mark 17941, which is below
    // kCommits; raising kAnchors or the step must keep it so, because a reset needs a mark that
    // exists.
    for (int a = 0; a < kAnchors; ++a)
      out << "reset refs/quillbark/card-anchors/card-" << a << "\nfrom :" << 1 + a * 60 << "\n\n";
    // With --done, fast-import treats a stream that ends without this line as an error, so a
    // truncated file is not taken for a full one.
    out << "done\n";
  }
  run(repo, {"sh", "-c", "git fast-import --quiet --done < '" + stream.string() + "'"});
  fs::remove(stream);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv,
                     "Scoped log, scope counts and card commits against the same reads by bare git.");
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("qb-git-views-bench-{}", getpid());
  fs::create_directories(scratch);
  process::ignore_sigpipe();
  rt::Runtime runtime{4};
  const fs::path repo = scratch / "repo";
  make_repository(repo);

  // This is plan 33-02, found in commits 321, 1321 and so on up to 19321.
  const std::string scope = plan_of(4321);
  auto ours_log = [&] {
    auto read = rt::block_on(git::scoped_log(repo, scope, git::ScanSettings{}));
    // An empty log ends the run, so a scan that finds nothing is never timed as a result.
    if (!std::holds_alternative<git::ScopedLog>(read) ||
        std::get<git::ScopedLog>(read).commits.empty())
      std::exit(1);
  };
  auto bare_log = [&] {
    // The brackets are part of the search text: without them 3-02 would also match 33-02. Only 20
    // commits match, so the limit of 2000 is not reached and git goes through the whole history.
    run(repo, bare::git({"log", "-F", "--grep=(" + scope + ")", "--no-merges",
                   "--format=%H%x09%h%x09%an%x09%aI%x09%s", "-n", "2000"}));
  };
  bench.ratio("scoped log of one plan, 20,000 commits", "ms",
              bench::paired_rounds(
                  bench.rounds(), [&] { return 1e3 * bench::seconds_of(ours_log); },
                  [&] { return 1e3 * bench::seconds_of(bare_log); }),
              bench::Goal::at_most(kGoal), {"quillbark", "git log --grep"});

  auto ours_counts = [&] {
    auto reply = rt::block_on(workspace_git::scope_counts_in(repo));
    if (!reply) std::exit(1);
  };
  auto bare_counts = [&] {
    run(repo, bare::git({"log", "--no-merges", "--format=%s", "-n", "2001"}));
  };
  bench.ratio("scope counts, 20,000 commits", "ms",
              bench::paired_rounds(
                  bench.rounds(), [&] { return 1e3 * bench::seconds_of(ours_counts); },
                  [&] { return 1e3 * bench::seconds_of(bare_counts); }),
              bench::Goal::at_most(kGoal), {"quillbark", "git log"});

  auto ours_cards = [&] {
    rt::block_on(git_views::card_commits_in(repo.string()));
  };
  // Two git runs: the first lists the anchor refs, the second prints just the commits they name.
  // Commit bodies hold newlines, so -z ends each record with a NUL and the byte 1f parts the
  // fields.
  auto bare_cards = [&] {
    const std::string refs = run(repo, bare::git({"for-each-ref", "--format=%(objectname) %(refname)",
                                            "refs/quillbark/card-anchors/"}));
    std::vector<std::string> args =
        bare::git({"log", "--no-walk", "--ignore-missing", "-z", "--pretty=format:%H%x1f%aI%x1f%b%x1f%s"});
    for (std::size_t pos = 0; pos < refs.size();) {
      const std::size_t lf = refs.find('\n', pos);
      // Each line is a hash, a space and a ref name; only the hash is kept.
      args.push_back(refs.substr(pos, refs.find(' ', pos) - pos));
      pos = lf == std::string::npos ? refs.size() : lf + 1;
    }
    // Makes git read everything before it as revisions, not as paths.
    args.emplace_back("--");
    run(repo, args);
  };
  bench.ratio("card commits, 300 anchors", "ms",
              bench::paired_rounds(
                  bench.rounds(), [&] { return 1e3 * bench::seconds_of(ours_cards); },
                  [&] { return 1e3 * bench::seconds_of(bare_cards); }),
              bench::Goal::at_most(kGoal), {"quillbark", "bare git"});

  std::error_code ec;
  // The error code overload does not throw, so a failed cleanup leaves the result of the benchmark
  // as it is.
  fs::remove_all(scratch, ec);
  return bench.finish();
}
