// One landing pass of 5 finished lanes on a repository of 10k committed files,
// beside bare git doing the same merges in the same run: for each lane
// `merge-tree --write-tree`, `merge --no-ff`, then `worktree remove` of every
// lane. Both sides start from identical copies with the lanes already cut and
// committed (not timed). Goal: at most 1.5x bare git.
//   landing_bench [--check] [--rounds N]   (QB_BENCH_FILES=N: another size)
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bare_run.h"
#include "bench_report.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "history/worktree/lane_names.h"
#include "pipeline/landing/db_landing_services.h"
#include "pipeline/landing/landing_pass.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

// Times the application's landing pass and the equivalent git commands on separate copies of one
// template repository. The constructor migrates the database, registers the pool and commits the
// template. In each round run() prepares both sides untimed, times them one after the other and
// deletes the copies. Lane set-up and services_ share the pool, the lane registry and the worktree
// manager, so the pass works on the lanes that prepare_ours() cut. main() keeps the runtime alive
// around all of this and removes the scratch folder last.
constexpr int kLanes = 5;

// Unwraps a Result, or prints the error after the given label and ends the process with status 1,
// so callers need no error path.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  // A Result<void> holds no value to move out, so this line is discarded for it at compile time.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Creates the parent folders first, because ofstream does not. The temporary stream closes at the
// end of its statement, so the text is on file before a following git add reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::vector<std::string> id_args() {
  return {"-c", "user.name=bench", "-c", "user.email=bench@localhost.invalid"};
}

// The -c settings are options of git itself and must come before the subcommand, so they go ahead
// of args. They give commits and merges an identity even on a machine with no git configuration.
std::vector<std::string> git_as_bench(std::vector<std::string> args) {
  auto all = id_args();
  all.insert(all.end(), args.begin(), args.end());
  return bare::git(std::move(all));
}

class LandingBench {
 public:
  LandingBench(bench::Bench& bench, fs::path scratch, int files)
      : bench_(bench), scratch_(std::move(scratch)), files_(files) {
    must(db::migrate_database(scratch_ / "quillbark.db"), "migrate");
    registry_->install(db::kAppDbKey, pool_);
    template_ = scratch_ / "template";
    bare::run(scratch_, bare::git({"init", "-q", "-b", "main", template_.string()}));
    // A hundred files share a folder: file 250 becomes d2/f250.txt.
    for (int i = 0; i < files_; ++i)
      write(template_ / fmt::format("d{}", i / 100) / fmt::format("f{}.txt", i),
            fmt::format("file {}\n", i));
    write(template_ / ".gitignore", "node_modules/\n");
    bare::run(template_, bare::git({"add", "-A"}));
    // Packed once here: 10k loose objects would start git's background
    // auto-gc, which races the copies below and runs inside timed steps.
    bare::run(template_, git_as_bench({"-c", "gc.auto=0", "commit", "-qm", "files"}));
    bare::run(template_, bare::git({"repack", "-adq"}));
  }

  void run() {
    bench::Pairs pairs;
    for (int round = 0; round < bench_.rounds(); ++round) {
      const fs::path ours = scratch_ / fmt::format("ours-{}", round);
      const fs::path base = scratch_ / fmt::format("base-{}", round);
      // Copying, cutting lanes and committing happen here, outside the two lambdas, so none of it
      // enters the measured times.
      prepare_ours(ours, round);
      const auto bare_lanes = prepare_base(base);
      auto ours_fn = [&] {
        return bench::seconds_of([&] {
          auto landed = rt::block_on(landing::ordered_integration_pass(services_, project(round)));
          // A pass that landed fewer lanes would look faster than it is, so a wrong count ends the
          // run instead of being recorded.
          if (landed != kLanes) {
            std::fprintf(stderr, "landed %llu of %d\n", static_cast<unsigned long long>(landed),
                         kLanes);
            std::exit(1);
          }
        });
      };
      auto base_fn = [&] {
        return bench::seconds_of([&] {
          for (const auto& [branch, path] : bare_lanes) {
            // Each merge moves HEAD, so it is read again for every lane; merge-tree then tests the
            // branch against the lanes already merged.
            const std::string head = bare::run(base, bare::git({"rev-parse", "HEAD"}));
            bare::run(base, bare::git({"merge-tree", "--write-tree", "--name-only", head, branch}));
            bare::run(base, git_as_bench({"merge", "--no-ff", "--no-edit", "-q", branch}));
          }
          for (const auto& [branch, path] : bare_lanes)
            bare::run(base, bare::git({"worktree", "remove", "--force", path}));
        });
      };
      // Even rounds time the application first, odd rounds git. The first result goes into a named
      // local because C++ leaves the evaluation order of function arguments open, while add()
      // takes the application's time first in both cases.
      if (round % 2 == 0) {
        const double o = ours_fn();
        pairs.add(o, base_fn());
      } else {
        const double b = base_fn();
        pairs.add(ours_fn(), b);
      }
      // With an error_code, a failed clean-up does not throw and the measurements survive.
      std::error_code ec;
      fs::remove_all(ours, ec);
      fs::remove_all(base, ec);
    }
    // Seconds become milliseconds: 0.25 is reported as 250. Both sides are scaled alike, so the
    // ratio is unchanged.
    for (auto& v : pairs.ours) v *= 1000;
    for (auto& v : pairs.base) v *= 1000;
    bench_.ratio(fmt::format("landing pass, {} lanes, {} files", kLanes, files_), "ms", pairs,
                 bench::Goal::at_most(1.5), {"ours", "bare git"});
  }

 private:
  // One project id per round: the database is shared by all rounds and the rows of earlier ones
  // stay in it.
  static std::string project(int round) { return fmt::format("p{}", round); }

  // Copies the .git folder along with the files. The target must not exist yet, or cp would put
  // the template inside it.
  void copy_template(const fs::path& to) {
    bare::run(scratch_, {"cp", "-a", template_.string(), to.string()});
  }

  // Copies the template, records it as a project with five finished cards, then cuts one lane per
  // card and commits a file in it.
  void prepare_ours(const fs::path& folder, int round) {
    copy_template(folder);
    const std::string id = project(round);
    must(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      std::string cards;
      // Builds the list without a leading comma:
      // {"id":"c0","status":"done"},{"id":"c1","status":"done"} and so on. The lane requests below
      // use the same c0 to c4 ids.
      for (int i = 0; i < kLanes; ++i)
        cards += fmt::format(R"({}{{"id":"c{}","status":"done"}})", i ? "," : "", i);
      // ?1 appears twice, so the id also serves as the project's name.
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("INSERT INTO projects (id, name, path, "
                                                  "course_phases_json) VALUES (?1, ?1, ?2, ?3)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, folder.string()));
      TRY(s.bind(3, "[{\"cards\":[" + cards + "]}]"));
      return s.run();
    }),
         "project row");
    for (int i = 0; i < kLanes; ++i) {
      worktree::LaneRequest request{.project_id = id, .project_path = folder, .seat_key = "coder",
                                    .card_id = fmt::format("c{}", i), .base_ref = "main",
                                    .main_branch = "main"};
      auto lane = rt::block_on(worktree::lane_reacquire(pool_, lanes_, mgr_, request));
      // Without a worktree of its own the lane would not match the bare side, so the run stops.
      if (!lane.isolated) {
        std::fprintf(stderr, "lane %d is not isolated\n", i);
        std::exit(1);
      }
      // Each lane adds a file of a different name, so the merges cannot conflict with one another.
      write(fs::path(lane.path) / fmt::format("lane{}.txt", i), "lane work\n");
      bare::run(lane.path, bare::git({"add", "-A"}));
      bare::run(lane.path, git_as_bench({"commit", "-qm", "lane"}));
    }
  }

  // Gives git the same work as prepare_ours() and returns branch and worktree path for each lane.
  // The worktrees lie beside the repository, as in base-0-wt3. Branch names can repeat between
  // rounds because each round has its own repository.
  std::vector<std::pair<std::string, std::string>> prepare_base(const fs::path& folder) {
    copy_template(folder);
    std::vector<std::pair<std::string, std::string>> lanes;
    for (int i = 0; i < kLanes; ++i) {
      const std::string branch = fmt::format("lane-{}", i);
      const fs::path path = scratch_ / fmt::format("{}-wt{}", folder.filename().string(), i);
      bare::run(folder, bare::git({"worktree", "add", "-q", "-b", branch, path.string(), "main"}));
      write(path / fmt::format("lane{}.txt", i), "lane work\n");
      bare::run(path, bare::git({"add", "-A"}));
      bare::run(path, git_as_bench({"commit", "-qm", "lane"}));
      lanes.emplace_back(branch, path.string());
    }
    return lanes;
  }

  // Owned by main() and must outlive this object.
  bench::Bench& bench_;
  fs::path scratch_;
  int files_;
  fs::path template_;
  // The initialiser reads scratch_, so this member must stay declared after it.
  db::PoolHandle pool_{db::PoolOptions{.path = scratch_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<worktree::WorktreeMgr> mgr_ = std::make_shared<worktree::WorktreeMgr>();
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes_ =
      std::make_shared<worktree::ParallelLaneRegistry>();
  // Built from the three pointers above, so it must come after them. It holds the same lanes_ and
  // mgr_ that prepare_ours() passes to lane_reacquire().
  std::shared_ptr<landing::DbLandingServices> services_ =
      std::make_shared<landing::DbLandingServices>(registry_, lanes_, mgr_, landing::LandingHooks{});
};

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps runs at the same time in separate folders.
  const fs::path scratch = fs::temp_directory_path() / fmt::format("qb-landing-bench-{}", getpid());
  ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", (scratch / "data").c_str(), 1);
  bench::Bench bench(argc, argv,
                     "One ordered landing pass of 5 lanes against bare git doing the same merges.");
  fs::create_directories(scratch);
  // Writing to a child that has already exited then returns an error instead of killing the
  // benchmark.
  process::ignore_sigpipe();
  int files = 10000;
  if (const char* n = std::getenv("QB_BENCH_FILES")) files = std::atoi(n);
  int status = 0;
  {
    // Declared before lb and so destroyed after it. The block ends both before the scratch folder
    // is deleted.
    rt::Runtime runtime{4};
    LandingBench lb(bench, scratch, files);
    lb.run();
    status = bench.finish();
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status;
}
