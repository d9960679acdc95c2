/*
 * Works out how git sees a folder (its git folders, index, filters, line-ending setting and ignore
 * files) and remembers the answer for later checkpoints. repository_facts is the way in: it reuses
 * a remembered answer while the environment, the stamps of the configuration files and the list of
 * submodule configurations are unchanged, and otherwise has look_up ask git again. Remembered
 * answers are shared by the whole process behind one mutex, which is never held across a co_await.
 * The functions at the end take these facts and read refs straight from the git folder, without
 * running git.
 */
#include "history/checkpoint/repository_facts.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "util/env/env.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

// g++ 12 sees a coroutine frame allocated by Asio's aligned allocator and freed
// by the frame's own operator delete (which frees it the same way) and, where
// inlining shows both, reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {
namespace fs = std::filesystem;

// A path that cannot be examined gives the default stamp, so a file created later shows up as a
// change. lstat describes a symbolic link itself, not its target. The change time is kept beside
// the modification time because a program can set the latter back after an edit.
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {.exists = true,
          .device = st.st_dev,
          .inode = st.st_ino,
          .mode = st.st_mode,
          .size = st.st_size,
          .modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          .changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

namespace {

using Stamps = std::vector<std::pair<fs::path, FileStamp>>;

// Argument lists are built outside the coroutines: g++ 12 miscompiles a
// braced list of string literals inside a co_await expression.
template <class... A>
std::vector<std::string> git_args(A&&... args) {
  return {std::string(std::forward<A>(args))...};
}

// Text of nothing but blanks gives an empty view. For " ab\n" the first kept index is 1 and the
// last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Git answers relative to the folder it runs in: ".git" asked from /w/app becomes /w/app/.git,
// while an absolute answer is kept.
fs::path absolute_in(const fs::path& folder, std::string_view path) {
  fs::path p(path);
  return p.is_absolute() ? p : folder / p;
}

std::optional<fs::path> home_dir() {
  auto home = env::get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

fs::path user_config_dir() {
  if (auto xdg = env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg);
  return home_dir().value_or(fs::path()) / ".config";
}

// A path setting as git reads it: "~/" for the home folder, relative to
// `base` otherwise.
fs::path setting_path(std::string_view value, const fs::path& base) {
  // Both characters of "~/" are cut: a remainder starting with a slash would be absolute, and
  // joining it would discard the home folder.
  if (value.starts_with("~/")) return home_dir().value_or(fs::path()) / value.substr(2);
  return absolute_in(base, value);
}

struct ConfigEntry {
  std::string scope;   // empty when the listing has none
  std::string origin;  // "file:<path>" and the like
  std::string key;     // lower case, as git prints it
  std::string value;
};

// A `git config -z [--show-scope] --show-origin --list` listing.
std::vector<ConfigEntry> config_entries(std::string_view listing, bool scoped) {
  // With -z each field ends in a NUL, and key and value share a field, split by a line feed.
  // "local\0file:.git/config\0core.bare\nfalse\0" gives scope local, that origin, key core.bare
  // and value false. A listing cut off inside an entry loses only that entry.
  std::vector<ConfigEntry> entries;
  auto field = [&]() -> std::optional<std::string_view> {
    auto nul = listing.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    std::string_view text = listing.substr(0, nul);
    listing.remove_prefix(nul + 1);
    return text;
  };
  while (!listing.empty()) {
    ConfigEntry entry;
    if (scoped) {
      auto scope = field();
      if (!scope) break;
      entry.scope = *scope;
    }
    auto origin = field();
    auto pair = origin ? field() : std::nullopt;
    if (!pair) break;
    entry.origin = *origin;
    // Only the first line feed separates, since a value may contain more. A key listed without a
    // value has none, and its value stays empty.
    auto lf = pair->find('\n');
    entry.key = pair->substr(0, lf);
    if (lf != std::string_view::npos) entry.value = pair->substr(lf + 1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only "file:" origins name something that can be stamped; a setting from the command line, for
// one, has no file. Relative origins are resolved against the folder git ran in.
std::optional<fs::path> origin_file(const ConfigEntry& entry, const fs::path& folder) {
  if (!entry.origin.starts_with("file:")) return std::nullopt;
  return absolute_in(folder, std::string_view(entry.origin).substr(5));
}

// The files a listing was read from, and those its includes name (which may
// not exist yet, or hold nothing yet).
void add_config_files(const std::vector<ConfigEntry>& entries, const fs::path& folder,
                      std::set<fs::path>& files) {
  for (const auto& entry : entries) {
    auto origin = origin_file(entry, folder);
    if (!origin) continue;
    files.insert(*origin);
    const bool include = entry.key == "include.path" ||
                         (entry.key.starts_with("includeif.") && entry.key.ends_with(".path"));
    // A relative include is resolved from the folder of the file that names it, not from the
    // working folder.
    if (include) files.insert(setting_path(entry.value, origin->parent_path()));
  }
}

// Collects driver names, each once however many settings it has. With repository_only, drivers set
// by the user, the system or the command line are left out, which leaves those of the repository
// and its worktree.
void add_filter_drivers(const std::vector<ConfigEntry>& entries, bool repository_only,
                        std::set<std::string>& drivers) {
  for (const auto& entry : entries) {
    if (repository_only &&
        (entry.scope == "global" || entry.scope == "system" || entry.scope == "command"))
      continue;
    std::string_view key = entry.key;
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(std::string_view("filter.").size());
    // Searched from the end because a driver name may contain dots: "filter.a.b.clean" belongs to
    // driver "a.b".
    auto dot = key.rfind('.');
    if (dot != std::string_view::npos) drivers.emplace(key.substr(0, dot));
  }
}

// Variables such as HOME or GIT_CONFIG_GLOBAL decide which files git reads, so a changed
// environment makes a remembered answer unusable even when no file changed.
std::size_t environment_hash(const CheckpointContext& ctx) {
  std::string all;
  for (const auto& entry : env::entries()) all.append(entry).push_back('\0');
  for (const auto& [name, value] : ctx.extra_env) all.append(name).append("=").append(value);
  return std::hash<std::string>{}(all);
}

// One look-up's answer with everything needed to judge whether it still holds. Empty stamps mark
// an answer that must not be reused.
struct Remembered {
  RepositoryFacts facts;
  Stamps stamps;
  std::vector<fs::path> submodule_configs;
  std::size_t environment = 0;
};

std::mutex& remembered_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, Remembered>& remembered() {
  static std::map<std::string, Remembered> facts;
  return facts;
}

// The folder's .git: a file naming the git folder, or the git folder itself,
// whose dates change with every lock file git makes in it.
FileStamp git_link_stamp(const fs::path& path) {
  FileStamp stamp = stamp_of(path);
  // Device, inode and mode stay, so putting another folder in the place of .git is still noticed.
  if (S_ISDIR(stamp.mode)) stamp.size = stamp.modified_ns = stamp.changed_ns = 0;
  return stamp;
}

// Must stamp .git the same way look_up did; otherwise the dates zeroed there would differ here and
// no remembered answer would match.
FileStamp stamp_for(const fs::path& path) {
  return path.filename() == ".git" ? git_link_stamp(path) : stamp_of(path);
}

// Starts with the cheapest test. The closing comparison catches a submodule added or removed,
// which need not alter any stamped file.
bool still_valid(const Remembered& r, std::size_t environment) {
  if (r.environment != environment) return false;
  for (const auto& [path, stamp] : r.stamps)
    if (stamp_for(path) != stamp) return false;
  return git::submodule_configs(r.facts.common_dir) == r.submodule_configs;
}

Error not_a_repository() {
  return Error(ErrorKind::Conflict, "This folder is not a git repository.");
}

// Asks git for the paths, stamps the configuration files, and only then has git list the settings.
// The parameters are taken by value so that they live in the coroutine's frame across each
// co_await.
rt::Task<Result<Remembered>> look_up(CheckpointContext ctx, fs::path folder) {
  static std::atomic<std::uint64_t> generations{0};
  Remembered r;
  r.environment = environment_hash(ctx);
  // Before git reads them: a change while it runs makes the next look-up redo it.
  std::set<fs::path> files = {folder / ".git"};
  Stamps early;
  early.emplace_back(folder / ".git", git_link_stamp(folder / ".git"));

  auto where =
      co_await checkpoint_git(ctx, folder,
                              git_args("rev-parse", "--is-inside-work-tree", "--show-prefix",
                                       "--git-dir", "--git-common-dir", "--git-path", "index"));
  // Git running and refusing is taken to mean there is no repository here; a timeout or another
  // failure keeps its own error kind.
  if (where.kind == GitOutcome::Kind::Failed) co_return std::unexpected(not_a_repository());
  if (!where.ok())
    co_return std::unexpected(
        Error(where.kind == GitOutcome::Kind::Timeout ? ErrorKind::Timeout : ErrorKind::Io,
              checkpoint_git_error_text(where)));
  std::vector<std::string> lines;
  // One line per question, in the order asked. Empty lines must be kept: at the top of a working
  // tree "true\n\n.git\n.git\n.git/index\n" gives five lines, the second of them empty.
  for (std::string_view rest = where.text; !rest.empty();) {
    auto lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  // Inside a git folder or a bare repository the first answer is "false", and there is no working
  // tree to checkpoint.
  if (lines.size() < 5 || trim(lines[0]) != "true") co_return std::unexpected(not_a_repository());
  RepositoryFacts& facts = r.facts;
  // The prefix is the path from the top of the working tree down to the folder, "src/" for a
  // subfolder and empty at the top.
  facts.top_level = lines[1].empty();
  facts.git_dir = absolute_in(folder, lines[2]);
  facts.common_dir = absolute_in(folder, lines[3]);
  facts.own_index = absolute_in(folder, lines[4]);

  // Every file git may have read the settings from, whether it exists yet or not.
  files.insert(facts.common_dir / "config");
  files.insert(facts.git_dir / "config.worktree");
  files.insert(facts.git_dir / "HEAD");  // includeIf "onbranch:"
  files.insert(user_config_dir() / "git" / "config");
  if (auto home = home_dir()) files.insert(*home / ".gitconfig");
  files.insert("/etc/gitconfig");
  for (auto name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
    if (auto value = env::get(name); value && !value->empty()) files.insert(fs::path(*value));
  // This adds .git a second time, now with its dates. The search further down takes the first
  // match, so the stamp without dates, put in before rev-parse ran, has to stay in front.
  for (const auto& path : files) early.emplace_back(path, stamp_of(path));

  auto listed = co_await checkpoint_git(
      ctx, folder, git_args("config", "-z", "--show-origin", "--show-scope", "--list"));
  std::set<std::string> drivers;
  std::optional<std::string> autocrlf, excludes;
  if (listed.ok()) {
    auto entries = config_entries(listed.text, true);
    add_config_files(entries, folder, files);
    add_filter_drivers(entries, true, drivers);
    // Git lists the broader scopes first, so letting later entries overwrite earlier ones leaves
    // the value git itself would use.
    for (const auto& entry : entries) {
      if (entry.key == "core.autocrlf") autocrlf = lower(entry.value);
      if (entry.key == "core.excludesfile") excludes = entry.value;
      if (entry.key == "extensions.objectformat") facts.sha1_objects = lower(entry.value) == "sha1";
    }
  }
  // A checked-out submodule is asked whether it is dirty by a git that reads
  // the submodule's own configuration.
  r.submodule_configs = git::submodule_configs(facts.common_dir);
  for (const auto& config : r.submodule_configs) {
    files.insert(config);
    // --includes is needed because git does not follow includes by default when given a single
    // file. No scopes are requested, hence the false passed to config_entries.
    auto sub = co_await checkpoint_git(ctx, folder,
                                       git_args("config", "--file", config.string(), "--includes",
                                                "-z", "--show-origin", "--list"));
    // The file is already in files, so once it changes the look-up is done again.
    if (!sub.ok()) continue;
    auto entries = config_entries(sub.text, false);
    add_config_files(entries, folder, files);
    add_filter_drivers(entries, false, drivers);
  }
  // Filters supplied by the caller replace the ones found here; repository_facts then does not
  // store the result, as it would hold one caller's choice.
  facts.filter_switches =
      ctx.repository_filters ? *ctx.repository_filters : git::filter_switches(drivers);
  constexpr std::array<std::string_view, 5> kOff = {"", "false", "no", "off", "0"};
  // Not set counts as off. The value was lowered above, so "False" matches too; "true" and "input"
  // do not.
  facts.autocrlf_off = !autocrlf || std::ranges::count(kOff, *autocrlf) > 0;
  // Without core.excludesFile git falls back to git/ignore in the user's configuration folder.
  facts.outside_ignore_rules = {
      facts.common_dir / "info" / "exclude",
      excludes ? setting_path(*excludes, folder) : user_config_dir() / "git" / "ignore"};

  // The stamps taken before git ran; files found only in the listing are
  // stamped now.
  for (const auto& path : files) {
    auto known = std::ranges::find(early, path, &Stamps::value_type::first);
    r.stamps.emplace_back(path, known != early.end() ? known->second : stamp_for(path));
  }
  // A failed listing is not remembered: the next checkpoint asks again.
  if (!listed.ok() && listed.kind == GitOutcome::Kind::Failed) r.stamps.clear();
  // Each look-up gets a new number and a remembered answer keeps its own, so two equal generations
  // come from the same look-up.
  facts.generation = ++generations;
  co_return r;
}

}  // namespace

rt::Task<Result<RepositoryFacts>> repository_facts(CheckpointContext ctx, fs::path folder) {
  // Normalising makes /w/./app and /w/app share an entry; it works on the text alone and does not
  // resolve symbolic links.
  const std::string key = folder.lexically_normal().string();
  const std::size_t environment = environment_hash(ctx);
  // Only a folder with a .git of its own is remembered: elsewhere the
  // repository around it could change unseen.
  const bool rememberable = stamp_of(folder / ".git").exists;
  if (rememberable) {
    // The lock ends with this block, before the co_await below, as a coroutine may resume on
    // another thread than the one that locked the mutex.
    std::lock_guard lock(remembered_mutex());
    auto found = remembered().find(key);
    if (found != remembered().end() && !found->second.stamps.empty() &&
        still_valid(found->second, environment)) {
      RepositoryFacts facts = found->second.facts;
      // Changes only the copy handed out; the remembered facts keep the filters found in the
      // configuration.
      if (ctx.repository_filters) facts.filter_switches = *ctx.repository_filters;
      co_return facts;
    }
  }
  // Two callers may look up the same folder at once. Each gets its own answer, and the one stored
  // last is remembered.
  auto looked = co_await look_up(ctx, folder);
  if (!looked) co_return std::unexpected(std::move(looked).error());
  // Copied before looked is moved into the map.
  RepositoryFacts facts = looked->facts;
  if (rememberable && !ctx.repository_filters) {
    std::lock_guard lock(remembered_mutex());
    remembered()[key] = std::move(*looked);
  }
  co_return facts;
}

namespace {

bool is_object_id(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads up to the first NUL, which for a text file is all of it. A missing file gives an empty
// string, which the callers see as no object id.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// A packed-refs line "<id> <ref name>"; the name when it is one.
std::optional<std::string_view> packed_ref_name(std::string_view line) {
  // 40 digits, a space and at least one character of name make 42. The header line and the "^"
  // lines giving a tag's target fail these tests.
  if (line.size() <= 41 || line[40] != ' ' || !is_object_id(line.substr(0, 40)))
    return std::nullopt;
  return line.substr(41);
}

bool packed_line_names(std::string_view line, std::string_view ref) {
  return packed_ref_name(line) == ref;
}

bool packed_refs_hold(const fs::path& packed, std::string_view ref) {
  std::ifstream in(packed, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (packed_line_names(line, ref)) return true;
  }
  return false;
}

// Accepts digits only, so a name like "12.lock" is refused, and so is a number too large for 64
// bits. Leading zeros are accepted: "007" is 7.
std::optional<std::uint64_t> seq_of(std::string_view number) {
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return seq;
}

}  // namespace

// True for a detached HEAD holding an id, or a branch whose ref exists. In a new repository HEAD
// already names a branch, but no ref is there until the first commit.
bool head_has_a_commit(const RepositoryFacts& facts) {
  const std::string head(trim(read_small_file(facts.git_dir / "HEAD")));
  if (is_object_id(head)) return true;
  if (!head.starts_with("ref: refs/heads/")) return false;
  // Drops "ref: ", leaving for example "refs/heads/main", which is both the path of the loose file
  // and the name in packed-refs.
  const std::string_view ref = std::string_view(head).substr(5);
  // In a linked worktree the two folders differ, and branches live in the common one.
  for (const fs::path& dir : {facts.git_dir, facts.common_dir}) {
    if (is_object_id(trim(read_small_file(dir / ref)))) return true;
  }
  return packed_refs_hold(facts.common_dir / "packed-refs", ref);
}

// Returns the numbers ascending and without repeats, since a ref can be both loose and packed.
// Nothing means they could not be determined, which differs from an empty list. The prefix must
// end in a slash: after "refs/x/" the rest of "refs/x/12" is "12", but after "refs/x" it would be
// "/12" and be refused.
std::optional<std::vector<std::uint64_t>> read_checkpoint_seqs(const RepositoryFacts& facts,
                                                               std::string_view prefix) {
  std::error_code ec;
  // Refs in the reftable format are not in the files read below, so an answer from those would be
  // wrong.
  if (fs::exists(facts.common_dir / "reftable", ec) || ec) return std::nullopt;
  std::set<std::uint64_t> seqs;
  // Loose refs first: a concurrent pack-refs writes packed-refs before it
  // removes them, so one of the two places holds every ref.
  fs::directory_iterator it(facts.common_dir / prefix, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      if (!it->is_regular_file(ec)) continue;
      if (auto seq = seq_of(it->path().filename().string())) seqs.insert(*seq);
    }
  } else if (ec != std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  std::ifstream packed(facts.common_dir / "packed-refs", std::ios::binary);
  for (std::string line; std::getline(packed, line);) {
    auto name = packed_ref_name(line);
    if (!name || !name->starts_with(prefix)) continue;
    if (auto seq = seq_of(name->substr(prefix.size()))) seqs.insert(*seq);
  }
  return std::vector<std::uint64_t>(seqs.begin(), seqs.end());
}

}  // namespace qb::time_machine
