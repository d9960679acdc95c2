#include "history/checkpoint/checkpoint_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "history/checkpoint/index_summary.h"
#include "history/checkpoint/records.h"
#include "history/checkpoint/repository_facts.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

// g++ 12 sees a coroutine frame allocated by Asio's aligned allocator and freed
// by the frame's own operator delete (which frees it the same way) and, where
// inlining shows both, reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::checkpoint";
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "Git took longer than 15 seconds.": the limit in whole seconds, or with
// the fraction a shortened limit has.
std::string timeout_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms == 1000) return "Git took longer than 1 second.";
  if (ms % 1000 == 0) return fmt::format("Git took longer than {} seconds.", ms / 1000);
  return fmt::format("Git took longer than {:g} seconds.", static_cast<double>(ms) / 1000.0);
}

// The first `count` characters of valid UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) break;
    ++seen;
  }
  return text.substr(0, i);
}

std::string_view first_non_empty_line(std::string_view text) {
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) return trim(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return {};
}

// Argument lists are built outside the coroutines: g++ 12 miscompiles a
// braced list of string literals inside a co_await expression.
template <class... A>
std::vector<std::string> git_args(A&&... args) {
  return {std::string(std::forward<A>(args))...};
}

Error refusal(std::string text) {
  return Error(ErrorKind::Conflict, std::move(text));
}
Error git_refusal(const GitOutcome& outcome) {
  return Error(outcome.kind == GitOutcome::Kind::Timeout ? ErrorKind::Timeout : ErrorKind::Io,
               checkpoint_git_error_text(outcome));
}

void remove_index_files(const fs::path& index) {
  std::error_code ignored;
  fs::remove(index, ignored);
  fs::remove(fs::path(index.string() + ".lock"), ignored);
}

// Removes a private file of a checkpoint (an index and its lock, or a path
// list) on every way out of the operation that made it, a cancelled one
// included.
class TempIndexGuard {
 public:
  explicit TempIndexGuard(fs::path path) : path_(std::move(path)) {}
  ~TempIndexGuard() { remove_index_files(path_); }
  TempIndexGuard(const TempIndexGuard&) = delete;
  TempIndexGuard& operator=(const TempIndexGuard&) = delete;

 private:
  fs::path path_;
};

fs::path throwaway_index_path(const fs::path& index_dir) {
  return index_dir / fmt::format("index-{}-{}", ::getpid(), next_file_counter());
}

Result<fs::path> create_index_dir(const CheckpointContext& ctx) {
  fs::path dir = ctx.root / ".index";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("Quillbark could not create its checkpoint folder ({}).",
                                           ec.message()));
  return dir;
}

// The copy keeps the index file's modification time. Git takes a file changed
// in the same clock tick as the index was written for unchanged by its dates
// alone, and finds it changed only because its date is not older than the
// index file's; a copy dated now would hide such a change from the checkpoint,
// which would then keep the file's old contents.
bool copy_index(const fs::path& from, const fs::path& to) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  };
  Closer in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool copied = false;
  {
    Closer out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return false;
    std::array<char, 65536> chunk;
    for (;;) {
      ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copied = n == 0;
        break;
      }
      ssize_t done = 0;
      while (done < n) {
        ssize_t w = ::write(out.fd, chunk.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) break;
        done += w;
      }
      if (done < n) break;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    copied = copied && ::futimens(out.fd, times) == 0 && ::close(std::exchange(out.fd, -1)) == 0;
  }
  if (!copied) {
    std::error_code ignored;
    fs::remove(to, ignored);
  }
  return copied;
}

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;
rt::Task<ConfigPairs> repository_filter_overrides(CheckpointContext ctx, fs::path folder);

// New files are stored uncompressed: a turn that adds 100 MB of images or sound
// otherwise spends seconds compressing data that hardly shrinks, and the
// user's next pack compresses them anyway.
rt::Task<GitOutcome> add_all(const CheckpointContext& ctx, const fs::path& folder,
                             const fs::path& index) {
  return checkpoint_git(ctx, folder,
                        git_args("-c", "core.autocrlf=false", "-c", "core.looseCompression=0",
                                 "add", "-A", "--", "."),
                        index);
}

// Seeds `index` from the repository's index (or HEAD), adds the working
// folder and writes its tree.
rt::Task<Result<std::string>> tree_on_fresh_index(CheckpointContext ctx, fs::path folder,
                                                  fs::path index, fs::path own_index) {
  if (!copy_index(own_index, index)) {
    auto read = co_await checkpoint_git(ctx, folder, git_args("read-tree", "HEAD"), index);
    if (!read.ok()) co_return std::unexpected(git_refusal(read));
  }
  auto added = co_await add_all(ctx, folder, index);
  if (!added.ok()) co_return std::unexpected(git_refusal(added));
  auto tree = co_await checkpoint_git(ctx, folder, git_args("write-tree"), index);
  if (!tree.ok()) co_return std::unexpected(git_refusal(tree));
  co_return std::string(trim(process::repair_utf8(tree.text)));
}

// One kept index per project and folder: a project checkpointed in two folders
// (its checkout and a worktree) would otherwise re-read every file each time
// it switched between them.
std::string kept_index_name(std::string_view project_id, const fs::path& folder) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : folder.lexically_normal().string()) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("project-{}-{:016x}", project_id, hash);
}

// NUL-separated paths as git prints them with -z.
std::set<std::string> nul_separated(std::string_view bytes) {
  std::set<std::string> paths;
  while (!bytes.empty()) {
    auto nul = bytes.find('\0');
    if (nul != 0) paths.emplace(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return paths;
}

// Runs git on the kept index with the paths handed over in a file, taken
// literally (never as patterns).
rt::Task<GitOutcome> on_paths(CheckpointContext ctx, fs::path folder, fs::path kept,
                              fs::path index_dir, std::vector<std::string> args,
                              std::vector<std::string> paths) {
  fs::path list = index_dir / fmt::format("paths-{}-{}", ::getpid(), next_file_counter());
  TempIndexGuard list_guard(list);
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& path : paths)
      out.write(path.c_str(), static_cast<std::streamsize>(path.size() + 1));
    if (!out) co_return GitOutcome{GitOutcome::Kind::Failed, "the path list could not be written"};
  }
  args.push_back("--pathspec-from-file=" + list.string());
  args.push_back("--pathspec-file-nul");
  co_return co_await checkpoint_git(ctx, folder, std::move(args), kept, true);
}

// Brings the kept index, after `add -A`, to what a fresh copy of the
// repository's index would hold after it, without dropping the file dates it
// keeps (untracked files included). The two differ only in ignored files:
// those the kept index took while they were not ignored yet, and those the
// repository's index holds but the kept index never took. Answers whether
// the kept index changed, or nothing when this cannot be done exactly (the
// caller then rebuilds it).
rt::Task<Result<std::optional<bool>>> correct_ignored_entries(CheckpointContext ctx,
                                                              fs::path folder, fs::path kept,
                                                              fs::path index_dir,
                                                              fs::path own_index) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Changed = std::optional<bool>;
  fs::path own = throwaway_index_path(index_dir);
  std::optional<TempIndexGuard> own_guard(std::in_place, own);
  if (!copy_index(own_index, own)) {
    auto read = co_await checkpoint_git(ctx, folder, git_args("read-tree", "HEAD"), own);
    if (!read.ok()) {
      co_return read.kind == GitOutcome::Kind::Failed ? Result<Changed>(Changed())
                                                      : std::unexpected(git_refusal(read));
    }
  }
  auto ignored_args = [] { return git_args("ls-files", "-z", "-c", "-i", "--exclude-standard"); };
  auto [in_kept, in_own] = co_await (checkpoint_git(ctx, folder, ignored_args(), kept) &&
                                     checkpoint_git(ctx, folder, ignored_args(), own));
  own_guard.reset();
  for (const GitOutcome* listed : {&in_kept, &in_own}) {
    if (listed->kind == GitOutcome::Kind::Failed) co_return Changed();
    if (!listed->ok()) co_return std::unexpected(git_refusal(*listed));
  }
  std::set<std::string> kept_ignored = nul_separated(in_kept.text);
  std::set<std::string> own_ignored = nul_separated(in_own.text);

  std::vector<std::string> stale, missing;
  std::ranges::set_difference(kept_ignored, own_ignored, std::back_inserter(stale));
  for (const auto& path : own_ignored) {
    std::error_code ec;
    if (!kept_ignored.contains(path) &&
        fs::symlink_status(folder / path, ec).type() != fs::file_type::not_found && !ec)
      missing.push_back(path);
  }
  if (!stale.empty()) {
    auto removed =
        co_await on_paths(ctx, folder, kept, index_dir,
                          git_args("rm", "--cached", "-f", "-q", "--ignore-unmatch"), stale);
    if (removed.kind == GitOutcome::Kind::Failed) co_return Changed();
    if (!removed.ok()) co_return std::unexpected(git_refusal(removed));
  }
  if (!missing.empty()) {
    auto forced = co_await on_paths(ctx, folder, kept, index_dir, git_args("add", "-f"), missing);
    if (forced.kind == GitOutcome::Kind::Failed) co_return Changed();
    if (!forced.ok()) co_return std::unexpected(git_refusal(forced));
  }
  co_return Changed(!stale.empty() || !missing.empty());
}

// What the last checkpoint of a kept index knew, held between checkpoints so
// that the next one can tell whether the ignored-file correction above could
// change anything: it can only when the ignore rules changed, or the
// repository's index dropped a path the kept index holds, or holds a path on
// disk that the kept index does not. Otherwise a plain `add -A` on the kept
// index gives the exact tree.
struct KeptIndexState {
  FileStamp kept{};
  FileStamp own{};
  std::shared_ptr<const IndexSummary> own_summary{};
  // The kept index's paths, which stand while its stamp does: `add -A`
  // leaves the file as it was when it finds nothing to add.
  std::shared_ptr<const IndexSummary> kept_summary{};
  // The repository index's paths the kept index does not hold.
  std::vector<std::string> only_own{};
  std::vector<std::pair<std::string, std::string>> ignore_files{};
  std::vector<FileStamp> outside_rules{};
  std::uint64_t facts_generation = 0;
};

std::mutex& kept_states_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, KeptIndexState>& kept_states() {
  static std::map<std::string, KeptIndexState> states;
  return states;
}

std::optional<KeptIndexState> kept_state(const fs::path& kept) {
  std::lock_guard lock(kept_states_mutex());
  auto found = kept_states().find(kept.string());
  if (found == kept_states().end()) return std::nullopt;
  return found->second;
}

void forget_kept_state(const fs::path& kept) {
  std::lock_guard lock(kept_states_mutex());
  kept_states().erase(kept.string());
}

std::vector<std::pair<std::string, std::string>> owned_ignore_files(const IndexSummary& summary) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [path, id] : summary.ignore_files) files.emplace_back(path, id);
  return files;
}

std::vector<FileStamp> stamps_of(const std::vector<fs::path>& paths) {
  std::vector<FileStamp> stamps;
  for (const auto& path : paths) stamps.push_back(stamp_of(path));
  return stamps;
}

std::shared_ptr<const IndexSummary> shared_summary(std::optional<IndexSummary> summary) {
  if (!summary) return nullptr;
  return std::make_shared<const IndexSummary>(std::move(*summary));
}

std::vector<std::string> only_own_paths(const IndexSummary& own, const IndexSummary& kept) {
  std::vector<std::string> paths;
  for (std::string_view path : paths_missing_from(own.paths, kept.paths)) paths.emplace_back(path);
  return paths;
}

// Whether `own` and `kept` are the very summaries `before` holds, whose
// comparisons it keeps.
bool same_summaries(const std::optional<KeptIndexState>& before, const IndexSummary& own,
                    const IndexSummary& kept) {
  return before && before->own_summary.get() == &own && before->kept_summary.get() == &kept;
}

// Records what the kept index holds now that it gives an exact tree (its
// paths as `summary` read them); when it cannot be read, or holds entries it
// cannot stand for, the next checkpoint builds it again.
void remember_kept_state(const fs::path& kept, const RepositoryFacts& facts, FileStamp own,
                         std::shared_ptr<const IndexSummary> own_summary,
                         std::shared_ptr<const IndexSummary> summary,
                         const std::optional<KeptIndexState>& before = std::nullopt) {
  if (!summary || !summary->fits_kept_index || !own_summary) {
    forget_kept_state(kept);
    return;
  }
  std::vector<std::string> only_own = same_summaries(before, *own_summary, *summary)
                                          ? before->only_own
                                          : only_own_paths(*own_summary, *summary);
  KeptIndexState state{.kept = stamp_of(kept),
                       .own = own,
                       .own_summary = std::move(own_summary),
                       .kept_summary = summary,
                       .only_own = std::move(only_own),
                       .ignore_files = owned_ignore_files(*summary),
                       .outside_rules = stamps_of(facts.outside_ignore_rules),
                       .facts_generation = facts.generation};
  std::lock_guard lock(kept_states_mutex());
  kept_states()[kept.string()] = std::move(state);
}

// Whether the kept index after `add -A` may differ from a fresh copy's in
// its ignored files (see KeptIndexState).
bool ignored_entries_may_differ(const KeptIndexState& before, const IndexSummary& kept,
                                const IndexSummary& own, const RepositoryFacts& facts,
                                const fs::path& folder) {
  if (before.facts_generation != facts.generation ||
      before.outside_rules != stamps_of(facts.outside_ignore_rules) ||
      before.ignore_files != owned_ignore_files(kept))
    return true;
  // Summaries kept from the last checkpoint give what they gave then.
  if (before.own_summary.get() != &own) {
    for (std::string_view dropped : paths_missing_from(before.own_summary->paths, own.paths))
      if (kept.holds(dropped)) return true;
  }
  const bool same = before.own_summary.get() == &own && before.kept_summary.get() == &kept;
  const std::vector<std::string> computed =
      same ? std::vector<std::string>() : only_own_paths(own, kept);
  for (const std::string& only_own : same ? before.only_own : computed) {
    std::error_code ec;
    if (fs::symlink_status(folder / only_own, ec).type() != fs::file_type::not_found || ec)
      return true;
  }
  return false;
}

// The kept index from a fresh copy of the repository's index: exact by
// construction.
rt::Task<Result<std::string>> rebuild_kept_index(CheckpointContext ctx, fs::path folder,
                                                 fs::path kept, RepositoryFacts facts,
                                                 FileStamp own,
                                                 std::shared_ptr<const IndexSummary> own_summary) {
  remove_index_files(kept);
  forget_kept_state(kept);
  auto tree = co_await tree_on_fresh_index(ctx, folder, kept, facts.own_index);
  if (!tree) {
    remove_index_files(kept);
    co_return tree;
  }
  remember_kept_state(kept, facts, own, std::move(own_summary),
                      shared_summary(read_index_summary(kept)));
  co_return tree;
}

}  // namespace

Result<fs::path> checkpoint_root_dir() {
  auto base = platform::local_data_dir();
  if (!base) return fail(ErrorKind::NotFound, "Quillbark could not find its data folder.");
  return *base / "checkpoints";
}

Result<void> check_restore_point_name(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && !id.starts_with('.') && !id.contains("..") &&
            !id.ends_with(".lock") && std::ranges::all_of(id, [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_';
            });
  if (!ok) return fail(ErrorKind::InvalidInput, "The project id cannot name a restore point.");
  return {};
}

namespace {

// Hooks and the file-system monitor are programs the repository's own
// configuration names; so are the filter drivers defined there, which are
// added by run_git_once where they exist.
// A kept index holds the dates of the files the last checkpoint read, not
// those the user's git last saw: a file replaced with its size and
// modification time kept differs from them only in its inode and change
// time, which core.checkStat=minimal would overlook.
ConfigPairs fixed_overrides() {
  return {{"core.hooksPath", "/dev/null"},
          {"core.fsmonitor", "false"},
          {"core.checkStat", "default"}};
}

rt::Task<GitOutcome> run_git_once(CheckpointContext ctx, fs::path folder,
                                  std::vector<std::string> args, std::optional<fs::path> index_file,
                                  bool literal_pathspecs, ConfigPairs overrides,
                                  std::optional<std::string> input = std::nullopt) {
  process::Command command = git::git_command(folder, std::move(args));
  for (auto name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                    "GIT_NAMESPACE", "GIT_LITERAL_PATHSPECS"})
    git::set_env(command, name, std::nullopt);
  git::set_env(command, "GIT_OPTIONAL_LOCKS", "0");
  git::set_env(command, "GIT_TERMINAL_PROMPT", "0");
  if (index_file) git::set_env(command, "GIT_INDEX_FILE", index_file->string());
  if (literal_pathspecs) git::set_env(command, "GIT_LITERAL_PATHSPECS", "1");
  // Settings given in the environment outrank every configuration file and
  // take names as they are (a driver name may hold '=', which -c cannot pass).
  for (const auto& [key, value] : overrides) git::add_git_config(command, key, value);
  for (const auto& [name, value] : ctx.extra_env) git::set_env(command, name, value);

  // Two plain awaits: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  Result<git::GitOutput> run = fail(ErrorKind::Internal, "git did not run");
  if (input) {
    run = co_await git::run_git_with_input(std::move(command), ctx.git_limit, std::move(*input));
  } else {
    run = co_await git::run_git(std::move(command), ctx.git_limit);
  }
  if (!run) {
    const std::string& text = run.error().message();
    if (run.error().kind() == ErrorKind::Timeout)
      co_return GitOutcome{GitOutcome::Kind::Timeout, text, ctx.git_limit};
    co_return GitOutcome{GitOutcome::Kind::CouldNotRun, text};
  }
  if (!run->success())
    co_return GitOutcome{GitOutcome::Kind::Failed, process::repair_utf8(run->stderr_bytes)};
  co_return GitOutcome{GitOutcome::Kind::Success, std::move(run->stdout_bytes)};
}

// Filter drivers that the repository's own configuration (and what it
// includes), or a submodule's, defines, switched off: the files they would
// clean are stored as they are. Drivers of the user's own configuration still
// run.
rt::Task<ConfigPairs> repository_filter_overrides(CheckpointContext ctx, fs::path folder) {
  std::set<std::string> drivers;
  // None defined (exit 1), or a configuration git cannot read, which fails
  // the run that follows anyway.
  auto listed = co_await run_git_once(
      ctx, folder, git_args("config", "-z", "--show-scope", "--get-regexp", "^filter\\."),
      std::nullopt, false, fixed_overrides());
  if (listed.ok()) git::collect_filter_drivers(listed.text, true, drivers);
  auto common = co_await run_git_once(ctx, folder, git_args("rev-parse", "--git-common-dir"),
                                      std::nullopt, false, fixed_overrides());
  if (common.ok()) {
    fs::path common_dir(trim(process::repair_utf8(common.text)));
    if (!common_dir.is_absolute()) common_dir = folder / common_dir;
    for (const fs::path& config : git::submodule_configs(common_dir)) {
      auto sub = co_await run_git_once(ctx, folder,
                                       git_args("config", "--file", config.string(), "--includes",
                                                "-z", "--get-regexp", "^filter\\."),
                                       std::nullopt, false, fixed_overrides());
      if (sub.ok()) git::collect_filter_drivers(sub.text, false, drivers);
    }
  }
  co_return git::filter_switches(drivers);
}

}  // namespace

rt::Task<GitOutcome> checkpoint_git(CheckpointContext ctx, fs::path folder,
                                    std::vector<std::string> args,
                                    std::optional<fs::path> index_file, bool literal_pathspecs,
                                    std::optional<std::string> input) {
  ConfigPairs overrides = fixed_overrides();
  // Filters only run where git reads files of the working folder; the
  // commands that never do are spared the look-up.
  static constexpr std::array<std::string_view, 10> kNoWorkingFiles = {
      "rev-parse", "for-each-ref", "update-ref",   "commit-tree", "cat-file",
      "config",    "show-ref",     "symbolic-ref", "rev-list",    "ls-tree"};
  std::string_view command;
  for (std::size_t i = 0; i < args.size() && command.empty(); ++i) {
    if (args[i] == "-c" || args[i] == "-C")
      ++i;
    else if (!args[i].starts_with('-'))
      command = args[i];
  }
  if (ctx.repository_filters) {
    overrides.insert(overrides.end(), ctx.repository_filters->begin(),
                     ctx.repository_filters->end());
  } else if (std::ranges::count(kNoWorkingFiles, command) == 0) {
    for (auto& pair : co_await repository_filter_overrides(ctx, folder))
      overrides.push_back(std::move(pair));
  }
  co_return co_await run_git_once(ctx, folder, std::move(args), index_file, literal_pathspecs,
                                  overrides, std::move(input));
}

rt::Task<std::expected<std::string, GitOutcome>> checkpoint_git_stdout(
    CheckpointContext ctx, fs::path folder, std::vector<std::string> args) {
  GitOutcome outcome = co_await checkpoint_git(ctx, folder, std::move(args));
  if (!outcome.ok()) co_return std::unexpected(std::move(outcome));
  co_return std::string(trim(process::repair_utf8(outcome.text)));
}

std::string checkpoint_git_error_text(const GitOutcome& outcome) {
  switch (outcome.kind) {
    case GitOutcome::Kind::Timeout:
      return timeout_text(outcome.limit);
    case GitOutcome::Kind::CouldNotRun:
      return fmt::format("Quillbark could not run git ({}).", git_error_detail(outcome.text));
    case GitOutcome::Kind::Failed:
    case GitOutcome::Kind::Success:
      break;
  }
  return fmt::format("Git reported an error: {}.", git_error_detail(outcome.text));
}

std::string git_error_detail(std::string_view text) {
  std::string_view line = first_non_empty_line(text);
  if (line.empty()) line = "no detail";
  line = cut_chars(line, 200);
  while (line.ends_with('.')) line.remove_suffix(1);
  return std::string(line);
}

std::string first_line_120(std::string_view text) {
  return std::string(cut_chars(first_non_empty_line(text), 120));
}

rt::Task<Result<std::string>> checkpoint_repo_head(CheckpointContext ctx, fs::path folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory)
    co_return std::unexpected(refusal("The project folder does not exist."));

  auto inside =
      co_await checkpoint_git_stdout(ctx, folder, git_args("rev-parse", "--is-inside-work-tree"));
  if (!inside && inside.error().kind != GitOutcome::Kind::Failed)
    co_return std::unexpected(git_refusal(inside.error()));
  if (!inside || *inside != "true")
    co_return std::unexpected(refusal("This folder is not a git repository."));

  auto head = co_await checkpoint_git_stdout(
      ctx, folder, git_args("rev-parse", "--verify", "--quiet", "HEAD^{commit}"));
  if (!head && head.error().kind != GitOutcome::Kind::Failed)
    co_return std::unexpected(git_refusal(head.error()));
  if (!head || head->empty())
    co_return std::unexpected(refusal("This folder has no git commit yet."));
  co_return *head;
}

namespace {

rt::Task<Result<std::string>> tree_on_throwaway_index(CheckpointContext ctx, fs::path folder,
                                                      fs::path own_index) {
  CO_ASSIGN_OR_RETURN(fs::path index_dir, create_index_dir(ctx));
  fs::path index = throwaway_index_path(index_dir);
  TempIndexGuard guard(index);
  co_return co_await tree_on_fresh_index(ctx, folder, index, own_index);
}

}  // namespace

rt::Task<Result<std::string>> checkpoint_tree(CheckpointContext given, fs::path folder) {
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(given, folder));
  CheckpointContext ctx = given;
  ctx.repository_filters = facts.filter_switches;
  co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
}

rt::Task<Result<std::string>> checkpoint_tree_on_kept_copy(CheckpointContext given,
                                                           fs::path folder,
                                                           std::string project_id) {
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(given, folder));
  CheckpointContext ctx = given;
  ctx.repository_filters = facts.filter_switches;
  if (!facts.top_level || !facts.autocrlf_off || !facts.filter_switches.empty() ||
      !facts.sha1_objects)
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  CO_ASSIGN_OR_RETURN(fs::path index_dir, create_index_dir(ctx));
  const fs::path kept = index_dir / kept_index_name(project_id, folder);
  // Only a kept index this process left exact, while the repository's index
  // is the one it was made beside; anything else takes the copy of that index.
  const std::optional<KeptIndexState> before = kept_state(kept);
  if (!before || !before->own_summary || before->own != stamp_of(facts.own_index) ||
      before->kept != stamp_of(kept))
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  const fs::path copy = throwaway_index_path(index_dir);
  TempIndexGuard guard(copy);
  // A checkpoint may replace the kept index meanwhile (git renames a whole
  // new file into place): the copy counts only when the file stayed the same.
  if (!copy_index(kept, copy) || stamp_of(kept) != before->kept)
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  auto added = co_await add_all(ctx, folder, copy);
  if (added.kind == GitOutcome::Kind::Failed)
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  if (!added.ok()) co_return std::unexpected(git_refusal(added));
  auto after = read_index_summary(copy);
  if (!after || !after->fits_kept_index ||
      ignored_entries_may_differ(*before, *after, *before->own_summary, facts, folder))
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  auto tree = co_await checkpoint_git(ctx, folder, git_args("write-tree"), copy);
  if (!tree.ok()) co_return std::unexpected(git_refusal(tree));
  co_return std::string(trim(process::repair_utf8(tree.text)));
}

rt::Task<Result<std::string>> checkpoint_tree_kept(CheckpointContext given, fs::path folder,
                                                   std::string project_id) {
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(given, folder));
  co_return co_await checkpoint_tree_kept_with(given, folder, project_id, facts);
}

rt::Task<Result<std::string>> checkpoint_tree_kept_with(CheckpointContext given, fs::path folder,
                                                        std::string project_id,
                                                        RepositoryFacts facts) {
  CheckpointContext ctx = given;
  ctx.repository_filters = facts.filter_switches;
  // A project folder inside a larger repository adds only its own part; the
  // rest of the tree comes from the repository's index as it is at each turn,
  // which a kept index would not follow. Files the user staged through a
  // conversion of their own (line ends, or a filter of the repository's that
  // checkpoints do not run) hold other contents in the repository's index
  // than a checkpoint would store, and a copy of that index keeps them while
  // their dates match; the kept index cannot know which. Such repositories
  // always start from the copy.
  if (!facts.top_level || !facts.autocrlf_off || !facts.filter_switches.empty() ||
      !facts.sha1_objects)
    co_return co_await tree_on_throwaway_index(ctx, folder, facts.own_index);
  CO_ASSIGN_OR_RETURN(fs::path index_dir, create_index_dir(ctx));
  const fs::path kept = index_dir / kept_index_name(project_id, folder);

  const FileStamp own = stamp_of(facts.own_index);
  const std::optional<KeptIndexState> before = kept_state(kept);
  std::shared_ptr<const IndexSummary> own_summary;
  if (before && before->own == own) {
    own_summary = before->own_summary;
  } else if (!own.exists) {
    own_summary = std::make_shared<IndexSummary>(IndexSummary{.fits_kept_index = true});
  } else if (auto read = read_index_summary(facts.own_index)) {
    own_summary = std::make_shared<IndexSummary>(std::move(*read));
  }
  if (!own_summary || !own_summary->fits_kept_index || !stamp_of(kept).exists)
    co_return co_await rebuild_kept_index(ctx, folder, kept, facts, own, own_summary);
  // A kept index this process did not leave as it is (one of an earlier run)
  // keeps its file dates but is corrected in full.
  const bool unknown = !before || before->kept != stamp_of(kept);

  auto added = co_await add_all(ctx, folder, kept);
  if (added.kind == GitOutcome::Kind::Failed)
    co_return co_await rebuild_kept_index(ctx, folder, kept, facts, own, own_summary);
  if (!added.ok()) {
    remove_index_files(kept);
    forget_kept_state(kept);
    co_return std::unexpected(git_refusal(added));
  }
  std::shared_ptr<const IndexSummary> after =
      !unknown && before->kept_summary && stamp_of(kept) == before->kept
          ? before->kept_summary
          : shared_summary(read_index_summary(kept));
  if (!after || !after->fits_kept_index)
    co_return co_await rebuild_kept_index(ctx, folder, kept, facts, own, own_summary);
  if (unknown || ignored_entries_may_differ(*before, *after, *own_summary, facts, folder)) {
    QB_DEBUG(kTarget, "checkpoint index corrected", {"project_id", project_id});
    auto corrected =
        co_await correct_ignored_entries(ctx, folder, kept, index_dir, facts.own_index);
    if (!corrected) {
      remove_index_files(kept);
      forget_kept_state(kept);
      co_return std::unexpected(std::move(corrected).error());
    }
    if (!*corrected)
      co_return co_await rebuild_kept_index(ctx, folder, kept, facts, own, own_summary);
    if (**corrected) after = shared_summary(read_index_summary(kept));
  }
  auto tree = co_await checkpoint_git(ctx, folder, git_args("write-tree"), kept);
  if (tree.kind == GitOutcome::Kind::Failed)
    co_return co_await rebuild_kept_index(ctx, folder, kept, facts, own, own_summary);
  if (!tree.ok()) {
    remove_index_files(kept);
    forget_kept_state(kept);
    co_return std::unexpected(git_refusal(tree));
  }
  // write-tree adds the trees it made to the index and changes no path.
  remember_kept_state(kept, facts, own, own_summary, std::move(after), before);
  co_return std::string(trim(process::repair_utf8(tree.text)));
}

rt::Task<Result<std::string>> checkpoint_commit(CheckpointContext ctx, fs::path folder,
                                                std::string tree, std::string parent,
                                                std::string message) {
  // An identity exported in this process's environment outranks the -c
  // settings; the checkpoint is the studio's commit all the same.
  CheckpointContext signed_ctx = ctx;
  for (auto [role, value] :
       {std::pair{"NAME", kCheckpointName}, std::pair{"EMAIL", kCheckpointEmail}}) {
    signed_ctx.extra_env.insert(signed_ctx.extra_env.begin(),
                                {{fmt::format("GIT_AUTHOR_{}", role), std::string(value)},
                                 {fmt::format("GIT_COMMITTER_{}", role), std::string(value)}});
  }
  auto out =
      co_await checkpoint_git_stdout(signed_ctx, folder,
                                     git_args("-c", fmt::format("user.name={}", kCheckpointName),
                                              "-c", fmt::format("user.email={}", kCheckpointEmail),
                                              "commit-tree", tree, "-p", parent, "-m", message));
  if (!out) co_return std::unexpected(git_refusal(out.error()));
  co_return *out;
}

std::string checkpoint_ref_prefix(std::string_view project_id) {
  return fmt::format("refs/quillbark/checkpoints/{}/", project_id);
}

rt::Task<Result<std::vector<CheckpointRef>>> list_checkpoint_refs(CheckpointContext ctx,
                                                                  fs::path folder,
                                                                  std::string prefix) {
  auto out = co_await checkpoint_git_stdout(
      ctx, folder,
      git_args("for-each-ref", "--format=%(refname) %(objectname)", std::string(prefix)));
  if (!out) co_return std::unexpected(git_refusal(out.error()));
  std::vector<CheckpointRef> refs;
  std::string_view rest(*out);
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = line.substr(0, space);
    if (!name.starts_with(prefix)) continue;
    std::string_view number = name.substr(prefix.size());
    if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t seq = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
    if (ec != std::errc() || end != number.data() + number.size()) continue;
    refs.push_back({seq, std::string(line.substr(space + 1))});
  }
  std::ranges::stable_sort(refs, {}, &CheckpointRef::seq);
  co_return refs;
}

rt::Task<Result<std::pair<std::uint64_t, std::string>>> checkpoint_name_ref(CheckpointContext ctx,
                                                                            fs::path folder,
                                                                            std::string prefix,
                                                                            std::string commit) {
  CO_ASSIGN_OR_RETURN(auto refs, co_await list_checkpoint_refs(ctx, folder, prefix));
  std::uint64_t seq = refs.empty() ? 1 : refs.back().seq + 1;
  for (int attempt = 0; attempt < 5; ++attempt, ++seq) {
    std::string refname = fmt::format("{}{}", prefix, seq);
    auto made = co_await checkpoint_git(ctx, folder,
                                        git_args("update-ref", refname, std::string(commit), ""));
    if (made.ok()) co_return std::pair{seq, std::move(refname)};
    if (made.kind != GitOutcome::Kind::Failed) co_return std::unexpected(git_refusal(made));
  }
  co_return std::unexpected(refusal("Quillbark could not name the restore point."));
}

std::optional<NamedCheckpoint> plan_checkpoint_name(const RepositoryFacts& facts,
                                                    std::string_view prefix, std::size_t keep) {
  auto seqs = read_checkpoint_seqs(facts, prefix);
  if (!seqs) return std::nullopt;
  NamedCheckpoint plan{.seq = seqs->empty() ? 1 : seqs->back() + 1};
  plan.refname = fmt::format("{}{}", prefix, plan.seq);
  const std::size_t after = seqs->size() + 1;
  if (after > keep) plan.pruned.assign(seqs->begin(), seqs->begin() + (after - keep));
  return plan;
}

rt::Task<Result<bool>> apply_checkpoint_name(CheckpointContext ctx, fs::path folder,
                                             std::string prefix, NamedCheckpoint plan,
                                             std::string commit) {
  // "create" takes the number only when it is free, as the empty old value
  // of a single update-ref does.
  std::string commands = fmt::format("create {} {}\n", plan.refname, commit);
  for (std::uint64_t seq : plan.pruned) commands += fmt::format("delete {}{}\n", prefix, seq);
  auto done = co_await checkpoint_git(ctx, folder, git_args("update-ref", "--stdin"), std::nullopt,
                                      false, std::move(commands));
  if (done.kind == GitOutcome::Kind::Failed) co_return false;
  if (!done.ok()) co_return std::unexpected(git_refusal(done));
  co_return true;
}

rt::Task<std::vector<std::uint64_t>> prune_checkpoints(CheckpointContext ctx, fs::path folder,
                                                       std::string prefix, std::size_t keep) {
  std::vector<std::uint64_t> deleted;
  auto refs = co_await list_checkpoint_refs(ctx, folder, prefix);
  if (!refs || refs->size() <= keep) co_return deleted;
  std::size_t excess = refs->size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    std::string refname = fmt::format("{}{}", prefix, (*refs)[i].seq);
    auto removed = co_await checkpoint_git(ctx, folder, git_args("update-ref", "-d", refname));
    if (removed.ok()) {
      deleted.push_back((*refs)[i].seq);
    } else {
      QB_WARN(kTarget, "checkpoint prune failed", {"refname", refname},
              {"reason", checkpoint_git_error_text(removed)});
    }
  }
  co_return deleted;
}

}  // namespace qb::time_machine
