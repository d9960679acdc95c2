// The time machine's commands beside bare git doing the same work, on folders
// of 1k, 10k and 50k committed files with a 20k-file ignored node_modules:
//   checkpoint_last after 20 edits, and after every file's time was touched
//     bare: `add -A` into a copy of the index, `write-tree`, `diff --name-status`
//   restores of 1, 100 and 1,000 files
//     bare: `restore --source --pathspec-from-file`
//   a restore point                  bare: `stash create` and `tag`
//   a 3-card cascade undo            bare: three `revert --no-edit`
//   a keyframe's git part of a dirty tree   bare: `stash create` and `update-ref`
//   a rewind to a keyframe           bare: `checkout -b` at the keyframe's commit
//   a restore in place of a dirty tree  bare: `stash push -u` and `restore --source`
// Both sides work on identical copies of the folder. Goal: at most 1.5x bare
// git at 10k and 50k (1k is shown), and no step's p95 above a quarter of its
// git limit at 50k. Last, the growth of .git after 50 checkpoints and 10
// restores with a 20 MB binary changing each turn, beside bare git's growth
// for the same checkpoints and restores.
//   time_machine_bench [--check] [--rounds N]   (QB_BENCH_FILES=1000,10000: those sizes only;
//                                                QB_BENCH_GROWTH=0: no growth run)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bare_run.h"
#include "bench_report.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/checkpoint/background_pack.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/records.h"
#include "history/time_machine/cascade_undo.h"
#include "history/time_machine/inspect.h"
#include "history/time_machine/keyframes.h"
#include "history/time_machine/rewind.h"
#include "history/time_machine/restore.h"
#include "history/time_machine/restore_point.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bare::git;
using bare::run;
using namespace qb;
using time_machine::ChangedFile;
using time_machine::ChangeKind;

constexpr std::size_t kFileBytes = 4096;
constexpr int kIgnoredFiles = 20000;
constexpr double kGoal = 1.5;


template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void write_random(const fs::path& file, std::mt19937_64& random, std::size_t bytes = kFileBytes) {
  std::string content(bytes, ' ');
  for (auto& c : content) c = static_cast<char>('a' + random() % 26);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string rel_of(int i) { return fmt::format("dir{}/file{}.txt", i % 200, i); }

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// One project on each side: ours registered in the database, bare beside it.
struct Sides {
  std::string id;
  fs::path ours, bare;
  fs::path bare_ckpt_index;
  std::string bare_sha{};  // bare git's newest checkpoint commit
};

class TimeMachineBench {
 public:
  TimeMachineBench(bench::Bench& bench, fs::path scratch)
      : bench_(bench), scratch_(std::move(scratch)) {
    must(db::migrate_database(scratch_ / "quillbark.db"), "migrate");
    registry_->install(db::kAppDbKey, pool_);
  }

  void run_size(int files);
  void run_growth();

 private:
  Sides make_sides(int files, bool node_modules, const std::string& id);
  void register_project(const Sides& s, const std::string& board);
  void our_checkpoint(const Sides& s);
  void bare_checkpoint(Sides& s);
  void checkpoint_both(Sides& s) {
    our_checkpoint(s);
    bare_checkpoint(s);
  }
  void our_checkpoint_last(const Sides& s, std::size_t expected);
  void bare_checkpoint_last(const Sides& s);
  void our_restore(const Sides& s, const std::vector<ChangedFile>& files);
  void bare_restore(const Sides& s, const std::vector<ChangedFile>& files);
  // The same new contents for the same files on both sides.
  void edit_both(const Sides& s, const std::vector<int>& which, std::uint64_t seed);

  // Judges the pairs and prints p50/p95 of both sides; at 50k also the p95
  // of ours against a quarter of the step's limit.
  void figure(const std::string& step, const std::string& size, bool judged,
              const bench::Pairs& pairs, std::chrono::milliseconds limit, bool at_largest);

  bench::Bench& bench_;
  fs::path scratch_;
  db::PoolHandle pool_{db::PoolOptions{.path = scratch_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  time_machine::Registry db_{registry_};
};

void TimeMachineBench::register_project(const Sides& s, const std::string& board) {
  must(pool_.run_sync([&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement st,
                     c.prepare("INSERT OR REPLACE INTO projects (id, name, path, "
                               "course_phases_json) VALUES (?1, ?1, ?2, ?3)"));
    TRY(st.bind(1, s.id));
    TRY(st.bind(2, s.ours.string()));
    TRY(st.bind(3, board));
    return st.run();
  }),
       "register project");
}

// Text files in 200 folders and, ignored, node_modules; committed once;
// then an identical copy whose index is refreshed for its own file dates.
Sides TimeMachineBench::make_sides(int files, bool node_modules, const std::string& id) {
  Sides s{id, scratch_ / ("ours-" + id), scratch_ / ("bare-" + id),
          scratch_ / ("bare-" + id + ".index")};
  std::mt19937_64 random(42);
  for (int i = 0; i < files; ++i) write_random(s.ours / rel_of(i), random);
  if (node_modules) {
    std::ofstream(s.ours / ".gitignore") << "node_modules/\n";
    for (int i = 0; i < kIgnoredFiles; ++i)
      write_random(s.ours / fmt::format("node_modules/pkg{}/index{}.js", i % 400, i), random, 256);
  }
  run(s.ours, git({"init", "-q", "-b", "main"}));
  run(s.ours, git({"config", "user.name", "Bench"}));
  run(s.ours, git({"config", "user.email", "bench@example.invalid"}));
  // Packed once, as a repository that has lived a while is; no gc starts in
  // the background afterwards, neither under the copy nor in a round.
  run(s.ours, git({"config", "gc.auto", "0"}));
  run(s.ours, git({"add", "-A"}));
  run(s.ours, git({"commit", "-q", "-m", "generated"}));
  run(s.ours, git({"gc", "-q"}));
  run(scratch_, {"cp", "-a", s.ours.string(), s.bare.string()});
  // Past the clock tick of the files, so that no entry stays racily clean.
  ::sleep(1);
  run(s.ours, git({"update-index", "-q", "--really-refresh"}));
  run(s.bare, git({"update-index", "-q", "--really-refresh"}));
  fs::copy_file(s.bare / ".git" / "index", s.bare_ckpt_index, fs::copy_options::overwrite_existing);
  return s;
}

void TimeMachineBench::our_checkpoint(const Sides& s) {
  must(rt::block_on(time_machine::checkpoint_before_turn(s.id, s.ours, "bench", "turn")),
       "checkpoint");
  (void)time_machine::take_pending_turn_finish("bench");
}

// What a script keeps between turns: a private index, add -A, write-tree,
// commit-tree, update-ref.
void TimeMachineBench::bare_checkpoint(Sides& s) {
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + s.bare_ckpt_index.string()};
  run(s.bare, git({"-c", "core.autocrlf=false", "add", "-A", "--", "."}), env);
  const std::string tree = run(s.bare, git({"write-tree"}), env);
  const std::string commit =
      run(s.bare, git({"-c", "user.name=Bare", "-c", "user.email=bare@example.invalid",
                       "commit-tree", tree, "-p", "HEAD", "-m", "bare checkpoint"}));
  run(s.bare, git({"update-ref", "refs/bare/checkpoint", commit}));
  s.bare_sha = commit;
}

// A fast answer counts only when it is right: the number of changed files
// the round made.
void TimeMachineBench::our_checkpoint_last(const Sides& s, std::size_t expected) {
  auto last = must(rt::block_on(time_machine::checkpoint_last(db_, s.id)), "checkpoint_last");
  if (!last || last->files.size() != expected) {
    std::fprintf(stderr, "checkpoint_last listed %zu files, the round changed %zu\n",
                 last ? last->files.size() : 0, expected);
    std::exit(1);
  }
}

void TimeMachineBench::bare_checkpoint_last(const Sides& s) {
  const fs::path index = scratch_ / "bare-inspect.index";
  fs::copy_file(s.bare / ".git" / "index", index, fs::copy_options::overwrite_existing);
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index.string()};
  run(s.bare, git({"-c", "core.autocrlf=false", "add", "-A", "--", "."}), env);
  const std::string tree = run(s.bare, git({"write-tree"}), env);
  run(s.bare, git({"diff", "--no-renames", "--name-status", "-z", s.bare_sha, tree}));
  fs::remove(index);
}

void TimeMachineBench::our_restore(const Sides& s, const std::vector<ChangedFile>& files) {
  auto done = must(rt::block_on(time_machine::run_checkpoint_restore(db_, s.id, std::nullopt,
                                                                     files, false, {}, false)),
                   "restore");
  if (done.restored.size() != files.size()) {
    std::fprintf(stderr, "the restore restored %zu of %zu files\n", done.restored.size(),
                 files.size());
    std::exit(1);
  }
}

void TimeMachineBench::bare_restore(const Sides& s, const std::vector<ChangedFile>& files) {
  const fs::path list = scratch_ / "bare-pathspec";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& f : files) out << f.path << '\0';
  }
  run(s.bare,
      git({"-c", "core.autocrlf=false", "restore", "--source=" + s.bare_sha,
           "--worktree", "--pathspec-from-file=" + list.string(), "--pathspec-file-nul"}),
      {"GIT_LITERAL_PATHSPECS=1"});
}

void TimeMachineBench::edit_both(const Sides& s, const std::vector<int>& which,
                                 std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (int i : which) {
    write_random(s.ours / rel_of(i), random);
    fs::copy_file(s.ours / rel_of(i), s.bare / rel_of(i), fs::copy_options::overwrite_existing);
  }
}

void TimeMachineBench::figure(const std::string& step, const std::string& size, bool judged,
                              const bench::Pairs& pairs, std::chrono::milliseconds limit,
                              bool at_largest) {
  const std::string name = fmt::format("{}, {} files", step, size);
  // 1k is shown against the same goal but not judged.
  bench_.ratio(name, "ms", pairs, judged ? bench::Goal::at_most(kGoal) : bench::Goal::shown(),
               {"quillbark", "bare git"});
  std::printf("     p50/p95: quillbark %.1f / %.1f ms, bare git %.1f / %.1f ms\n",
              percentile(pairs.ours, 0.5), percentile(pairs.ours, 0.95),
              percentile(pairs.base, 0.5), percentile(pairs.base, 0.95));
  if (at_largest) {
    const double quarter = static_cast<double>(limit.count()) / 4.0;
    bench_.absolute(fmt::format("{} p95 against a quarter of its {} s limit", name,
                                static_cast<double>(limit.count()) / 1000.0),
                    "ms", {percentile(pairs.ours, 0.95)}, bench::Goal::at_most(quarter));
  }
  std::fflush(stdout);
}

double ms_of(const std::function<void()>& fn) { return 1e3 * bench::seconds_of(fn); }

void TimeMachineBench::run_size(int files) {
  const std::string size = fmt::format("{}k", files / 1000);
  const bool judged = files >= 10000;
  const bool largest = files >= 50000;
  const int rounds = bench_.rounds();
  // A -> B -> C: B depends on A, C on B.
  const std::string board =
      R"([{"cards":[{"id":"A","status":"done"},{"id":"B","status":"done","dependsOn":["A"]},)"
      R"({"id":"C","status":"done","dependsOn":["B"]}]}])";
  Sides s = make_sides(files, true, fmt::format("bench{}", files));
  register_project(s, board);
  // Each side's private index is made and filled before the rounds.
  checkpoint_both(s);
  checkpoint_both(s);
  const auto check_limit = std::chrono::milliseconds(time_machine::kCheckpointGitLimit);
  std::uint64_t seed = 7;

  // checkpoint_last after 20 edits.
  auto twenty = [&](int round) {
    checkpoint_both(s);
    std::vector<int> which;
    for (int i = 0; i < 20; ++i) which.push_back((round * 7919 + i * 104729) % files);
    edit_both(s, which, ++seed);
  };
  auto edited = bench::paired_rounds(
      rounds, [&] { return ms_of([&] { our_checkpoint_last(s, 20); }); },
      [&] { return ms_of([&] { bare_checkpoint_last(s); }); }, twenty);
  figure("checkpoint_last after 20 edits", size, judged, edited, check_limit, largest);

  // checkpoint_last after every tracked file's time was touched.
  auto touch_all = [&](int) {
    checkpoint_both(s);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < files; ++i) {
      fs::last_write_time(s.ours / rel_of(i), now);
      fs::last_write_time(s.bare / rel_of(i), now);
    }
  };
  auto touched = bench::paired_rounds(
      rounds, [&] { return ms_of([&] { our_checkpoint_last(s, 0); }); },
      [&] { return ms_of([&] { bare_checkpoint_last(s); }); }, touch_all);
  figure("checkpoint_last after every file was touched", size, judged, touched, check_limit,
         largest);
  // The repository's own index learns the dates again, as git status would.
  run(s.ours, git({"update-index", "-q", "--refresh"}));
  run(s.bare, git({"update-index", "-q", "--refresh"}));

  // Restores of 1, 100 and 1,000 files.
  for (int count : {1, 100, 1000}) {
    std::vector<ChangedFile> list;
    std::vector<int> which;
    auto change = [&](int round) {
      checkpoint_both(s);
      which.clear();
      list.clear();
      for (int i = 0; i < count && i < files; ++i)
        which.push_back((round * 131 + i * (files / std::min(count, files))) % files);
      std::ranges::sort(which);
      which.erase(std::unique(which.begin(), which.end()), which.end());
      edit_both(s, which, ++seed);
      for (int i : which) list.push_back({rel_of(i), ChangeKind::Changed});
      time_machine::sort_changed_files(list);
    };
    auto restored = bench::paired_rounds(
        rounds, [&] { return ms_of([&] { our_restore(s, list); }); },
        [&] { return ms_of([&] { bare_restore(s, list); }); }, change);
    figure(fmt::format("restore of {} file{}", count, count == 1 ? "" : "s"), size, judged,
           restored, time_machine::restore_git_limit(check_limit, list.size()), largest);
  }

  // A restore point of a dirty tree.
  int tag = 0;
  auto dirty = [&](int round) {
    run(s.ours, {"sh", "-c",
                 "git for-each-ref --format='delete %(refname)' 'refs/tags/quillbark-restore-*' "
                 "| git update-ref --stdin"});
    std::vector<int> which;
    for (int i = 0; i < 20; ++i) which.push_back((round * 31 + i * 977) % files);
    edit_both(s, which, ++seed);
  };
  auto point = bench::paired_rounds(
             rounds,
             [&] {
               return ms_of([&] {
                 must(rt::block_on(time_machine::project_restore_point_create(db_, s.id)),
                      "restore point");
               });
             },
             [&] {
               return ms_of([&] {
                 const std::string stash = run(s.bare, git({"stash", "create"}));
                 run(s.bare, git({"tag", fmt::format("bare-restore-{}", ++tag), stash}));
               });
             },
             dirty);
  figure("restore point", size, judged, point, check_limit, largest);

  // Keyframes: the git part of a capture of a dirty tree (a picture of 8x6).
  const time_machine::Picture picture{.width = 8, .height = 6,
                                      .rgba = std::vector<std::uint8_t>(8 * 6 * 4, 90)};
  std::string keyframe_id;
  std::string bare_keyframe;
  auto dirty_again = [&](int round) {
    std::vector<int> which;
    for (int i = 0; i < 20; ++i) which.push_back((round * 37 + i * 1009) % files);
    edit_both(s, which, ++seed);
  };
  auto captured = bench::paired_rounds(
      rounds,
      [&] {
        return ms_of([&] {
          auto row = must(rt::block_on(time_machine::pin_keyframe_commit(
                              pool_, {.project_id = s.id, .project_path = s.ours.string()},
                              picture)),
                          "keyframe");
          keyframe_id = row.id;
        });
      },
      [&] {
        return ms_of([&] {
          bare_keyframe = run(s.bare, git({"stash", "create"}));
          run(s.bare, git({"update-ref", "refs/bare/keyframe", bare_keyframe}));
        });
      },
      dirty_again);
  figure("keyframe capture's git part", size, judged, captured, std::chrono::seconds(30), largest);

  // Rewinds from a clean tree to the last keyframe; each round starts on main.
  run(s.ours, git({"checkout", "-q", "--", "."}));
  run(s.bare, git({"checkout", "-q", "--", "."}));
  auto state = std::make_shared<time_machine::TimeMachineState>();
  int branch = 0;
  // Back on main with a fresh keyframe of a dirty tree on each side (two
  // rewinds to one keyframe within a second would name the same branch).
  auto back_to_main = [&](int round) {
    run(s.ours, git({"checkout", "-q", "main"}));
    run(s.bare, git({"checkout", "-q", "main"}));
    dirty_again(round + 500);
    keyframe_id = must(rt::block_on(time_machine::pin_keyframe_commit(
                           pool_, {.project_id = s.id, .project_path = s.ours.string()}, picture)),
                       "keyframe")
                      .id;
    bare_keyframe = run(s.bare, git({"stash", "create"}));
    run(s.ours, git({"checkout", "-q", "--", "."}));
    run(s.bare, git({"checkout", "-q", "--", "."}));
  };
  auto rewound = bench::paired_rounds(
      rounds,
      [&] {
        return ms_of([&] {
          must(rt::block_on(time_machine::time_machine_rewind_to(
                   db_, state, {keyframe_id, s.id, s.ours.string()}, {})),
               "rewind");
        });
      },
      [&] {
        return ms_of([&] {
          run(s.bare, git({"checkout", "-q", "-b", fmt::format("bare-keyframe-{}", ++branch),
                           bare_keyframe}));
        });
      },
      back_to_main);
  figure("rewind to a keyframe", size, judged, rewound, std::chrono::seconds(30), largest);
  back_to_main(0);

  // Restores in place of a dirty tree.
  const std::string bare_tree = run(s.bare, git({"rev-parse", bare_keyframe + "^{tree}"}));
  auto dirty_unstashed = [&](int round) {
    run(s.ours, git({"stash", "clear"}));
    run(s.bare, git({"stash", "clear"}));
    dirty_again(round + 1000);
  };
  auto in_place = bench::paired_rounds(
      rounds,
      [&] {
        return ms_of([&] {
          must(rt::block_on(time_machine::time_machine_restore_in_place(
                   db_, {keyframe_id, s.id, s.ours.string()}, {})),
               "restore in place");
        });
      },
      [&] {
        return ms_of([&] {
          run(s.bare, git({"stash", "push", "-q", "-u", "-m", "bare"}));
          run(s.bare, git({"restore", "--source", bare_tree, "--worktree", "--", "."}));
        });
      },
      dirty_unstashed);
  figure("restore in place", size, judged, in_place, std::chrono::seconds(30), largest);
  run(s.ours, git({"checkout", "-q", "--", "."}));
  run(s.bare, git({"checkout", "-q", "--", "."}));

  // A 3-card cascade undo: each card's work is a commit of its own file,
  // anchored; ours reverts C, B, A; bare git runs the three reverts.
  run(s.ours, git({"checkout", "-q", "--", "."}));
  run(s.bare, git({"checkout", "-q", "--", "."}));
  std::vector<std::string> bare_commits;
  auto cards = [&](int round) {
    bare_commits.clear();
    for (const char* card : {"A", "B", "C"}) {
      const std::string file = fmt::format("cards/{}-{}.txt", card, round);
      for (const fs::path& side : {s.ours, s.bare}) {
        fs::create_directories(side / "cards");
        std::ofstream(side / file) << card << round << "\n";
        run(side, git({"add", "--", file}));
        run(side, git({"commit", "-q", "-m", std::string("card ") + card}));
      }
      run(s.ours, git({"update-ref", std::string("refs/quillbark/card-anchors/") + card, "HEAD"}));
      bare_commits.push_back(run(s.bare, git({"rev-parse", "HEAD"})));
    }
  };
  auto undone = bench::paired_rounds(
             rounds,
             [&] {
               return ms_of([&] {
                 auto lease = []() -> std::optional<std::any> { return std::any(1); };
                 auto done = must(rt::block_on(time_machine::time_machine_cascade_undo(
                                      db_, {s.id, "A"}, lease)),
                                  "cascade undo");
                 if (done.reverted.size() != 3) std::exit(1);
               });
             },
             [&] {
               return ms_of([&] {
                 for (auto it = bare_commits.rbegin(); it != bare_commits.rend(); ++it)
                   run(s.bare, git({"revert", "--no-edit", *it}));
               });
             },
             cards);
  figure("3-card cascade undo", size, judged, undone, std::chrono::seconds(30), largest);

  std::error_code ec;
  fs::remove_all(s.ours, ec);
  fs::remove_all(s.bare, ec);
}

// 50 turns, each changing 64 KiB of a 20 MB binary and taking a checkpoint;
// after every fifth turn the binary changes once more and is restored.
void TimeMachineBench::run_growth() {
  constexpr std::size_t kBinary = 20u << 20;
  Sides s = make_sides(1000, false, "growth");
  std::mt19937_64 random(99);
  std::string binary(kBinary, '\0');
  for (auto& c : binary) c = static_cast<char>(random());
  auto write_binary = [&] {
    std::ofstream(s.ours / "assets" / "level.bin", std::ios::binary) << binary;
    std::ofstream(s.bare / "assets" / "level.bin", std::ios::binary) << binary;
  };
  auto change_binary = [&] {
    const std::size_t at = random() % (kBinary - 65536);
    for (std::size_t i = 0; i < 65536; ++i) binary[at + i] = static_cast<char>(random());
    write_binary();
  };
  fs::create_directories(s.ours / "assets");
  fs::create_directories(s.bare / "assets");
  write_binary();
  for (const fs::path& side : {s.ours, s.bare}) {
    run(side, git({"add", "-A"}));
    run(side, git({"commit", "-q", "-m", "binary"}));
  }
  fs::copy_file(s.bare / ".git" / "index", s.bare_ckpt_index, fs::copy_options::overwrite_existing);
  register_project(s, "[]");
  const std::uint64_t ours_before = tree_bytes(s.ours / ".git");
  const std::uint64_t bare_before = tree_bytes(s.bare / ".git");
  for (int turn = 1; turn <= 50; ++turn) {
    change_binary();
    checkpoint_both(s);
    if (turn % 5 == 0) {
      const std::string checkpointed = binary;
      change_binary();
      const std::vector<ChangedFile> list = {{"assets/level.bin", ChangeKind::Changed}};
      our_restore(s, list);
      bare_restore(s, list);
      binary = checkpointed;
    }
  }
  // The last restore left its objects to the background pack (which a
  // turn's checkpoint would stop): wait for it as the idle program would.
  const time_machine::CheckpointContext ctx{
      .root = must(time_machine::checkpoint_root_dir(), "checkpoint folder")};
  (void)rt::block_on(time_machine::start_background_pack(ctx, s.ours, {}));
  rt::block_on(time_machine::background_pack_settled(s.ours / ".git"));
  const double ours_mb = static_cast<double>(tree_bytes(s.ours / ".git") - ours_before) / 1e6;
  const double bare_mb = static_cast<double>(tree_bytes(s.bare / ".git") - bare_before) / 1e6;
  bench::Pairs growth;
  growth.add(ours_mb, bare_mb);
  bench_.ratio(".git growth after 50 checkpoints and 10 restores of a 20 MB binary", "MB", growth,
               bench::Goal::at_most(1.0), {"quillbark", "bare git"});
  std::error_code ec;
  fs::remove_all(s.ours, ec);
  fs::remove_all(s.bare, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("qb-time-machine-bench-{}", getpid());
  // Before the environment snapshot: the checkpoint records go to the scratch folder.
  ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", (scratch / "data").c_str(), 1);
  bench::Bench bench(argc, argv,
                     "The time machine's inspection, restores, restore point and cascade undo "
                     "against bare git doing the same work.");
  fs::create_directories(scratch);
  process::ignore_sigpipe();
  rt::Runtime runtime{4};

  std::vector<int> sizes = {1000, 10000, 50000};
  if (const char* only = std::getenv("QB_BENCH_FILES")) {
    sizes.clear();
    for (const char* at = only; *at;) {
      char* end = nullptr;
      sizes.push_back(static_cast<int>(std::strtol(at, &end, 10)));
      at = *end ? end + 1 : end;
    }
  }
  int status = 0;
  {
    TimeMachineBench tm(bench, scratch);
    for (int files : sizes) tm.run_size(files);
    const char* growth = std::getenv("QB_BENCH_GROWTH");
    if (!growth || std::strcmp(growth, "0") != 0) tm.run_growth();
    status = bench.finish();
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return status;
}
