/*
 * Creates, lists and removes git worktrees below one root, each recorded in three places: the
 * folder on disk, a row in the worktree table and an entry in WorktreeMgr. Adding runs under a
 * per-project lock from the quota check to the new entry. Removal first checks the path against
 * the root, then detaches symbolic links, and only then lets git or the recursive delete work, so
 * links are gone before anything deletes a tree. Folder walks run through rt::run_blocking and SQL
 * through the pool.
 */
#include "history/worktree/worktree_mgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/git_runner.h"
#include "util/private_dirs.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::mgr";
// Applies to each git command by itself, not to a whole add or teardown.
constexpr auto kGitLimit = std::chrono::seconds(30);

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(trim_white_space(valid_utf8(bytes)));
}

// The parent canonicalised, the last component as written (normalised).
fs::path canonical_keep_leaf(const fs::path& candidate) {
  // The leaf stays unresolved because the candidate may itself be a link. Resolving it would judge
  // the place it points to, while the removal acts on the link.
  const fs::path normal = candidate.lexically_normal();
  fs::path leaf = normal.filename();
  fs::path parent = normal.parent_path();
  // For "/w/p/a/" the filename is empty and the parent is "/w/p/a", so one more step gives leaf
  // "a" and parent "/w/p".
  if (leaf.empty()) {  // a trailing separator
    leaf = parent.filename();
    parent = parent.parent_path();
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(parent, ec);
  if (ec) base = parent;
  return (base / leaf).lexically_normal();
}

// Compares whole components, not characters: "/d/worktrees-old" does not begin with
// "/d/worktrees", though the string does.
bool begins_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator in the prefix yields an empty last component, which needs no match.
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::optional<struct stat> lstat_of(const fs::path& path, int* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *err = errno;
    return std::nullopt;
  }
  *err = 0;
  return st;
}

// ENOTDIR means that something above the path is not a folder, so the path cannot exist either.
bool missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// A mount point inside a worktree (a bind mount shows its source's device)
// holds someone else's files: neither git's removal nor ours may enter it.
Result<void> refuse_mount_point(const fs::path& folder) {
  struct statx stx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
    return {};
  // The mask tells whether the kernel reports this attribute at all. Where it does not, a zero bit
  // says nothing, so both are tested before refusing.
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return fail(ErrorKind::Conflict,
                fmt::format("{} is a mount point; left alone", folder.string()));
  return {};
}

// A folder below dirfd, opened without following a link or crossing a mount
// point; plain openat where the kernel lacks openat2.
int open_folder_below(int dirfd, const char* name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // RESOLVE_NO_XDEV also stops at a bind mount from the same filesystem, which a comparison of
  // device numbers cannot see.
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  // Only ENOSYS leads to the fallback. Other failures, such as EXDEV at a mount point, go back as
  // -1 with errno intact for the caller to read.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Unlink takes away the link itself and leaves its target alone. The lstat afterwards confirms the
// result, since the recursive delete relies on it; a link that is already missing counts as
// detached.
Result<void> detach_one(const fs::path& link) {
  if (::unlink(link.c_str()) != 0 && !missing(errno))
    return fail(ErrorKind::Io, fmt::format("could not detach link {}: {}", link.string(),
                                           os_text(errno)));
  int err = 0;
  if (lstat_of(link, &err))
    return fail(ErrorKind::Io,
                fmt::format("link {} is still present after removal", link.string()));
  if (!missing(err))
    return fail(ErrorKind::Io, fmt::format("could not confirm link {} was detached: {}",
                                           link.string(), os_text(err)));
  return {};
}

// Walks the tree with its own stack and unlinks each symbolic link it meets, returning their
// paths. It stops at the first failure, and links detached up to then stay detached. A missing
// folder gives an empty list.
Result<std::vector<fs::path>> detach_links_blocking(const fs::path& folder) {
  std::vector<fs::path> detached;
  int err = 0;
  auto top = lstat_of(folder, &err);
  if (!top) {
    if (missing(err)) return detached;
    return fail(ErrorKind::Io, fmt::format("could not stat {}: {}", folder.string(), os_text(err)));
  }
  // When the folder itself is a link, only that link is removed and nothing behind it is visited.
  if (S_ISLNK(top->st_mode)) {
    TRY(detach_one(folder));
    detached.push_back(folder);
    return detached;
  }
  if (!S_ISDIR(top->st_mode)) return detached;
  TRY(refuse_mount_point(folder));
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A folder that vanished between being stacked and being listed holds no links any more.
      if (missing(ec.value())) continue;
      return fail(ErrorKind::Io, fmt::format("could not list {} to look for links: {}",
                                             dir.string(), ec.message()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      auto st = lstat_of(entry, &err);
      if (!st) {
        if (missing(err)) continue;
        return fail(ErrorKind::Io,
                    fmt::format("could not stat {}: {}", entry.string(), os_text(err)));
      }
      // The mode comes from lstat, so a link to a folder lands in this branch and is never pushed
      // on the stack as a folder to walk.
      if (S_ISLNK(st->st_mode)) {
        TRY(detach_one(entry));
        detached.push_back(entry);
      } else if (S_ISDIR(st->st_mode)) {
        // Checked before the push, so the walk never lists a folder known to be a mount point and
        // unlinks nothing in it.
        TRY(refuse_mount_point(entry));
        stack.push_back(entry);
      }
    }
    // A failed increment also turns the iterator into the end iterator, so the loop can finish on
    // an error. Without this test a half-read folder would pass for one fully searched.
    if (ec && !missing(ec.value()))
      return fail(ErrorKind::Io, fmt::format("could not read an entry of {} to look for links: {}",
                                             dir.string(), ec.message()));
  }
  return detached;
}

// Removes everything inside the open folder without following a link or
// entering a folder of another device. errno of the first failure, or 0.
int remove_contents(int dirfd, dev_t device, std::string* where) {
  // Opening "." gives the listing a descriptor and read position of its own. After fdopendir the
  // stream owns it and closedir closes it, while dirfd stays open for the removals below.
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(listing);
    return err;
  }
  // The names are read to the end before anything is removed, since removing entries while reading
  // a directory may change what the stream returns. It also means that no stream stays open during
  // the recursion.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Something else removed the entry after the listing, which is the wanted outcome, so it is
      // no error. The later ENOENT tests serve the same end.
      if (errno == ENOENT) continue;
      *where = name;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      // The device number is that of the top folder and is passed down unchanged, so each level is
      // held to the filesystem where the removal began.
      if (st.st_dev != device) {
        *where = name + " (another device)";
        return EXDEV;
      }
      UniqueFd child(open_folder_below(dirfd, name.c_str()));
      if (!child) {
        if (errno == ENOENT) continue;
        *where = errno == EXDEV ? name + " (a mount point)" : name;
        return errno;
      }
      // The failing path is put together on the way back up: "c" becomes "b/c" and then "a/b/c",
      // which gives the error message a path relative to the top folder.
      if (const int err = remove_contents(child.get(), device, where); err != 0) {
        *where = name + "/" + *where;
        return err;
      }
      // A folder can be removed only once it is empty, so this follows the recursion, and unlinkat
      // needs AT_REMOVEDIR for it.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *where = name;
        return errno;
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      *where = name;
      return errno;
    }
  }
  return 0;
}

// Opens the parent once and reaches the leaf through that descriptor, so a rename higher up in the
// path does not redirect the later steps. A folder that is already missing counts as removed.
Result<void> remove_tree_blocking(const fs::path& folder) {
  auto failed = [&](int err, std::string_view where) {
    const std::string at = where.empty() ? std::string() : std::string(where) + ": ";
    return fail(ErrorKind::Io,
                fmt::format("recursive delete {}: {}{}", folder.string(), at, os_text(err)));
  };
  const fs::path parent = folder.parent_path();
  const std::string leaf = folder.filename().string();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return missing(errno) ? Result<void>{} : failed(errno, "");
  struct stat st {};
  if (::fstatat(parent_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : failed(errno, "");
  // A plain file or a link in the folder's place is unlinked as a single entry, with no descent.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      return failed(errno, "");
    return {};
  }
  UniqueFd dir(open_folder_below(parent_fd.get(), leaf.c_str()));
  if (!dir) return errno == ENOENT ? Result<void>{} : failed(errno, "");
  std::string where;
  if (const int err = remove_contents(dir.get(), st.st_dev, &where); err != 0)
    return failed(err, where);
  if (::unlinkat(parent_fd.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return failed(errno, "");
  return {};
}

// Keeps an id to exactly one path component. "a/b" would add a level, ".." would climb out, and an
// embedded NUL would cut the path short in system calls.
bool plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// These words are stored in the table's kind column and read back by parse_worktree_kind, so both
// functions must change together. The startup cleanup also compares against "peek".
std::string_view worktree_kind_name(WorktreeKind kind) {
  switch (kind) {
    case WorktreeKind::Peek:
      return "peek";
    case WorktreeKind::Parallel:
      return "parallel";
    case WorktreeKind::User:
      return "user";
  }
  // Reached only for a value outside the enumerators.
  return "user";
}

Result<WorktreeKind> parse_worktree_kind(std::string_view text) {
  if (text == "peek") return WorktreeKind::Peek;
  if (text == "parallel") return WorktreeKind::Parallel;
  if (text == "user") return WorktreeKind::User;
  return fail(ErrorKind::InvalidInput, fmt::format("invalid WorktreeKind: {}", text));
}

void WorktreeMgr::insert(WorktreeView view) {
  std::lock_guard lock(mutex_);
  // The key is copied out beforehand because the view is moved in the same call. An entry already
  // held under this id is replaced.
  std::string id = view.id;
  entries_.insert_or_assign(std::move(id), std::move(view));
}

// Finding and erasing happen under one lock, so of two teardowns for the same id only one receives
// the entry and works on the folder.
std::optional<WorktreeView> WorktreeMgr::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  WorktreeView out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::optional<WorktreeView> WorktreeMgr::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Returns copies, so a caller can go through them across suspension points without holding the
// mutex.
std::vector<WorktreeView> WorktreeMgr::all() const {
  std::lock_guard lock(mutex_);
  std::vector<WorktreeView> out;
  for (const auto& [id, view] : entries_) out.push_back(view);
  return out;
}

std::shared_ptr<rt::AsyncMutex> WorktreeMgr::add_lock(const std::string& project_id) {
  return add_locks_.get(project_id);
}

Result<fs::path> worktrees_root() {
  auto base = platform::local_data_dir();
  if (!base) return fail(ErrorKind::NotFound, std::string(kRootUnavailable));
  return *base / "worktrees";
}

// Both ids are checked before they are joined to the root, because the resulting path is later
// handed to git and to the recursive delete.
Result<fs::path> lane_worktree_path(std::string_view project_id, std::string_view worktree_id) {
  if (!plain_folder_name(project_id))
    return fail(ErrorKind::InvalidInput,
                fmt::format("project id is not a plain folder name: {}", project_id));
  if (!plain_folder_name(worktree_id))
    return fail(ErrorKind::InvalidInput,
                fmt::format("worktree id is not a plain folder name: {}", worktree_id));
  ASSIGN_OR_RETURN(fs::path root, worktrees_root());
  return root / std::string(project_id) / std::string(worktree_id);
}

// Creates the root and the project's bucket but not the worktree folder itself, which git worktree
// add makes. Folders that exist already are no error.
rt::Task<Result<void>> make_worktree_folders(fs::path worktree_path) {
  auto job = [worktree_path]() -> Result<void> {
    const fs::path bucket = worktree_path.parent_path();
    if (bucket.empty()) return fail(ErrorKind::InvalidInput, "worktree_path has no parent");
    if (auto made = create_private_dirs(bucket.parent_path()); !made)
      return fail(ErrorKind::Io,
                  fmt::format("create_dir_all worktree_root: {}", made.error().message()));
    std::error_code ec;
    fs::create_directories(bucket, ec);
    if (ec)
      return fail(ErrorKind::Io, fmt::format("create_dir_all project bucket: {}", ec.message()));
    return {};
  };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<std::int64_t>> read_worktree_quota(db::PoolHandle pool) {
  auto job = [](db::Connection& c) -> Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto quota,
                     c.query_int64("SELECT max_worktrees_per_project FROM user_preferences LIMIT 1"));
    // The default of 5 applies when the query yields no value.
    return quota.value_or(5);
  };
  auto read = co_await pool.run(std::move(job));
  if (!read)
    co_return fail(read.error().kind(),
                   fmt::format("read max_worktrees quota: {}", read.error().message()));
  co_return *read;
}

// Counts rows, not folders, so a worktree uses up quota until its row is deleted, whatever became
// of its folder.
rt::Task<Result<std::int64_t>> count_project_worktrees(db::PoolHandle pool,
                                                       std::string project_id) {
  auto job = [project_id](db::Connection& c) -> Result<std::int64_t> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT COUNT(*) FROM worktree WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    return row ? s.column_int64(0) : 0;
  };
  auto read = co_await pool.run(std::move(job));
  if (!read)
    co_return fail(read.error().kind(), fmt::format("count worktrees: {}", read.error().message()));
  co_return *read;
}

rt::Task<Result<std::vector<WorktreeView>>> list_project_worktrees(db::PoolHandle pool,
                                                                   std::string project_id) {
  struct Row {
    std::string id, project_id, kind, branch_or_sha, path;
    std::optional<std::int64_t> port;
  };
  auto job = [project_id](db::Connection& c) -> Result<std::vector<Row>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id, project_id, kind, branch_or_sha, path, port FROM "
                               "worktree WHERE project_id = ?1 ORDER BY created_at ASC"));
    TRY(s.bind(1, project_id));
    std::vector<Row> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                      s.column_text(4),
                      s.column_is_null(5) ? std::nullopt
                                          : std::optional<std::int64_t>(s.column_int64(5))});
    }
    return rows;
  };
  auto read = co_await pool.run(std::move(job));
  if (!read)
    co_return fail(read.error().kind(), fmt::format("SELECT worktree: {}", read.error().message()));
  std::vector<WorktreeView> views;
  for (Row& row : *read) {
    // One row with an unknown kind fails the whole listing instead of being dropped from it.
    CO_ASSIGN_OR_RETURN(WorktreeKind kind, parse_worktree_kind(row.kind));
    std::optional<std::uint16_t> port;
    // Checked before narrowing: 70000 would otherwise wrap to port 4464. A value out of range is
    // shown as no port.
    if (row.port && *row.port >= 0 && *row.port <= 65535)
      port = static_cast<std::uint16_t>(*row.port);
    views.push_back({std::move(row.id), std::move(row.project_id), kind,
                     std::move(row.branch_or_sha), std::move(row.path), port});
  }
  co_return views;
}

std::string quota_exhausted_text(std::string_view project_id, std::int64_t quota,
                                 std::int64_t count) {
  return fmt::format(
      "Worktree quota exhausted for project {} (max_worktrees_per_project = {}, current = {})",
      project_id, quota, count);
}

// Returns git's standard output, or an error holding its trimmed standard error when git exits
// with a failure. A run that gives no exit result at all is told apart by the "git spawn" prefix.
rt::Task<Result<std::string>> worktree_git(fs::path folder, std::vector<std::string> args) {
  auto command = git::git_command(folder, std::move(args));
  std::optional<std::string> c_locale = std::string("C");
  // The C locale keeps git's messages untranslated, so the error texts passed on do not vary with
  // the user's language.
  git::set_env(command, "LC_ALL", c_locale);
  git::set_env(command, "LANGUAGE", c_locale);
  auto run = co_await git::run_git(std::move(command), kGitLimit);
  if (!run) co_return fail(ErrorKind::Io, fmt::format("git spawn: {}", run.error().message()));
  if (!run->success()) co_return fail(ErrorKind::Io, lossy_trimmed(run->stderr_bytes));
  co_return valid_utf8(run->stdout_bytes);
}

// Puts one link into the bucket, beside the worktrees. Node looks for node_modules in parent
// folders too, so the worktrees of a project share it. Trouble here is only logged, as the
// worktree is usable without the link.
rt::Task<void> link_node_modules(fs::path project_path, fs::path worktree_path) {
  const fs::path target = project_path / "node_modules";
  int err = 0;
  if (!lstat_of(target, &err)) co_return;
  const fs::path inside = worktree_path / "node_modules";
  if (lstat_of(inside, &err)) {
    // A node_modules in the worktree would hide the shared one.
    auto removed = co_await guarded_recursive_delete(inside);
    (void)removed;
  }
  auto job = [target, link = worktree_path.parent_path() / "node_modules"]() -> Result<void> {
    int e = 0;
    if (auto st = lstat_of(link, &e)) {
      // A real folder or file under this name may hold data, so it is reported and not replaced.
      if (!S_ISLNK(st->st_mode))
        return fail(ErrorKind::Conflict,
                    fmt::format("{} exists and is not a link; left alone", link.string()));
      std::error_code ec;
      // A link that already points to this project is kept; one that points elsewhere or cannot be
      // read is replaced below.
      if (fs::read_symlink(link, ec) == target && !ec) return {};
      if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        return fail(ErrorKind::Io, fmt::format("unlink {}: {}", link.string(), os_text(errno)));
    }
    // EEXIST is accepted because something else may have created the entry since the check above.
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
      return fail(ErrorKind::Io, fmt::format("symlink {}: {}", link.string(), os_text(errno)));
    return {};
  };
  auto linked = co_await rt::run_blocking(std::move(job));
  if (!linked)
    QB_WARN(kTarget, "node_modules link failed", {"error", linked.error().message()});
}

// Judges the path alone and changes nothing. Both sides are canonicalised first, so "root/../x" or
// a link among the parent folders is compared by where it really leads.
Result<void> check_inside_worktree_root(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  fs::path canon_root = fs::weakly_canonical(root, ec);
  if (ec) canon_root = root.lexically_normal();
  canon_root = canon_root.lexically_normal();
  // Turns "/d/worktrees/" into "/d/worktrees"; with the trailing separator the equality test below
  // would not recognise the root.
  if (canon_root.has_filename() == false) canon_root = canon_root.parent_path();
  const fs::path canon = canonical_keep_leaf(candidate);
  // Needs a test of its own, because the root also begins with its own components and would pass
  // the next check.
  if (canon == canon_root)
    return fail(ErrorKind::Conflict,
                fmt::format("refusing recursive delete of the worktree ROOT itself: {}",
                            candidate.string()));
  if (!begins_with_components(canon, canon_root))
    return fail(ErrorKind::Conflict,
                fmt::format("refusing recursive delete OUTSIDE the worktree root (checkout-wipe "
                            "guard): candidate={} allowed_root={}",
                            candidate.string(), root.string()));
  return {};
}

rt::Task<Result<std::vector<fs::path>>> detach_links_inside(fs::path folder) {
  auto job = [folder] { return detach_links_blocking(folder); };
  auto done = co_await rt::run_blocking(std::move(job));
  // Turned into an Internal error so that callers see a failed teardown step and not a
  // cancellation.
  if (!done && done.error().kind() == ErrorKind::Cancelled)
    co_return fail(ErrorKind::Internal,
                   fmt::format("link-detach task failed to join: {}", done.error().message()));
  co_return done;
}

rt::Task<Result<void>> guarded_recursive_delete(fs::path folder) {
  CO_ASSIGN_OR_RETURN(fs::path root, worktrees_root());
  co_return co_await guarded_recursive_delete_under(std::move(folder), std::move(root));
}

// The order matters: the path check precedes any change on disk, and a failed link detach ends the
// call before the tree is touched. Taking the root as a parameter lets a caller name one other
// than worktrees_root().
rt::Task<Result<void>> guarded_recursive_delete_under(fs::path folder, fs::path root) {
  if (auto inside = check_inside_worktree_root(folder, root); !inside) {
    const std::string line = fmt::format(
        "BLOCKED unsafe recursive delete (checkout-wipe guard): {}", inside.error().message());
    QB_ERROR(kTarget, line, {"path", folder.string()});
    co_return std::unexpected(inside.error());
  }
  int err = 0;
  if (!lstat_of(folder, &err)) co_return Result<void>{};
  auto detached = co_await detach_links_inside(folder);
  if (!detached)
    co_return fail(ErrorKind::Io, fmt::format("teardown aborted before any recursive delete: {}",
                                              detached.error().message()));
  // Looked up again because detaching removes the folder itself when it was a link, and then
  // nothing is left to delete.
  if (!lstat_of(folder, &err)) co_return Result<void>{};
  auto job = [folder] { return remove_tree_blocking(folder); };
  co_return co_await rt::run_blocking(std::move(job));
}

// The outcome tells the caller how to go on. Refused means that the path check or the link
// detaching failed and that no recursive delete may follow; GitFailed means that both passed and
// only git declined, so the guarded delete may be tried.
rt::Task<GitRemoveOutcome> git_remove_worktree(fs::path repo, fs::path worktree_path) {
  auto root = worktrees_root();
  if (!root) co_return remove_outcome::Refused{root.error().message()};
  if (auto inside = check_inside_worktree_root(worktree_path, *root); !inside) {
    const std::string line = fmt::format("BLOCKED unsafe link detach (checkout-wipe guard): {}",
                                         inside.error().message());
    QB_ERROR(kTarget, line, {"path", worktree_path.string()});
    co_return remove_outcome::Refused{inside.error().message()};
  }
  // Done before git starts, so its forced removal finds the links already gone.
  auto detached = co_await detach_links_inside(worktree_path);
  if (!detached)
    co_return remove_outcome::Refused{fmt::format(
        "teardown aborted before git or any recursive delete: {}", detached.error().message())};
  if (!detached->empty())
    QB_INFO(kTarget, "detached links inside the worktree before removal (their targets are untouched)",
            {"path", worktree_path.string()}, {"links", detached->size()});
  // With --force git also removes a worktree that has changes, so a caller that wants to keep
  // uncommitted work must probe for it beforehand, as the startup cleanup does.
  std::vector<std::string> args{"worktree", "remove", "--force", worktree_path.string()};
  auto removed = co_await worktree_git(repo, std::move(args));
  if (!removed) co_return remove_outcome::GitFailed{removed.error().message()};
  co_return remove_outcome::Removed{};
}

// Removes the manager entry, the folder and the row, in that order, and gathers errors so that a
// folder failure does not keep the row from being deleted. Changes in the worktree are not checked
// for and are lost.
rt::Task<Result<void>> teardown_worktree(db::PoolHandle pool, std::shared_ptr<WorktreeMgr> mgr,
                                         std::string id, fs::path repo) {
  std::optional<std::string> folder_error;
  // Without an entry, as after an earlier teardown or for a worktree of an earlier run, only the
  // row is deleted.
  if (auto entry = mgr->take(id)) {
    const fs::path path(entry->path);
    auto removed = co_await git_remove_worktree(repo, path);
    if (auto* refused = std::get_if<remove_outcome::Refused>(&removed)) {
      folder_error = refused->text;
    } else {
      if (auto* failed = std::get_if<remove_outcome::GitFailed>(&removed))
        QB_WARN(kTarget, "git worktree remove failed", {"worktree", id}, {"error", failed->text});
      // Runs after a successful git removal too, where it returns at once if the folder is gone.
      // After a git failure it does the actual work.
      auto deleted = co_await guarded_recursive_delete(path);
      // The lstat below checks the disk itself, so a removal that reported success but left the
      // folder still comes out as an error.
      int err = 0;
      if (!deleted)
        folder_error = fmt::format("worktree directory {} could not be removed: {}", entry->path,
                                   deleted.error().message());
      else if (lstat_of(path, &err))
        folder_error = fmt::format("worktree directory {} still exists after removal", entry->path);
    }
    if (folder_error)
      QB_WARN(kTarget,
              "worktree teardown did NOT remove the directory; reporting failure (the row is still "
              "freed; the startup sweep collects the orphan)",
              {"worktree", id}, {"error", *folder_error});
  }
  // Deleting the row frees the quota even when the folder remains; having no row is also what lets
  // the startup sweep treat that folder as an orphan.
  auto job = [id](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("DELETE FROM worktree WHERE id = ?1"));
    TRY(s.bind(1, id));
    return s.run();
  };
  auto deleted = co_await pool.run(std::move(job));
  std::optional<std::string> delete_error;
  if (!deleted) delete_error = fmt::format("DELETE worktree: {}", deleted.error().message());
  if (folder_error && delete_error)
    co_return fail(ErrorKind::Io, fmt::format("{}; additionally {}", *folder_error, *delete_error));
  if (folder_error) co_return fail(ErrorKind::Io, *folder_error);
  if (delete_error) co_return fail(ErrorKind::Io, *delete_error);
  co_return Result<void>{};
}

// Goes from quota check to folders, git checkout, dependency link, table row and manager entry.
// Each step needs the one before it, except that a failed link does not stop the add.
rt::Task<Result<WorktreeView>> add_worktree(db::PoolHandle pool, std::shared_ptr<WorktreeMgr> mgr,
                                            AddWorktreeRequest request) {
  auto lock = mgr->add_lock(request.project_id);
  // Held until the coroutine ends. Without it two adds for one project could both read a count of
  // 4 against a quota of 5, and both go ahead to make 6.
  auto guard = co_await lock->lock();
  CO_ASSIGN_OR_RETURN(std::int64_t quota, co_await read_worktree_quota(pool));
  CO_ASSIGN_OR_RETURN(std::int64_t count, co_await count_project_worktrees(pool, request.project_id));
  // With a quota of 5, a count of 4 still passes and a count of 5 is refused.
  if (count >= quota)
    co_return fail(ErrorKind::Conflict, quota_exhausted_text(request.project_id, quota, count));
  const std::string id = new_uuid_v4();
  CO_ASSIGN_OR_RETURN(fs::path path, lane_worktree_path(request.project_id, id));
  CO_TRY(co_await make_worktree_folders(path));
  // With --detach the commit is checked out without claiming a branch, so a branch that is checked
  // out elsewhere can still be used. The "--" ends the options, so neither the path nor the branch
  // text is read as one.
  std::vector<std::string> args{"worktree", "add",        "--detach",
                                "--",       path.string(), request.branch_or_sha};
  auto added = co_await worktree_git(request.project_path, std::move(args));
  if (!added)
    co_return fail(added.error().kind(), fmt::format("git worktree add: {}", added.error().message()));
  // Comes after the checkout, because a node_modules that is part of the commit exists only then
  // and has to be cleared away.
  co_await link_node_modules(request.project_path, path);
  const std::string kind(worktree_kind_name(request.kind));
  auto insert = [id, project = request.project_id, kind, branch = request.branch_or_sha,
                 p = path.string()](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO worktree (id, project_id, kind, branch_or_sha, path) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(s.bind(1, id));
    TRY(s.bind(2, project));
    TRY(s.bind(3, kind));
    TRY(s.bind(4, branch));
    TRY(s.bind(5, p));
    return s.run();
  };
  auto inserted = co_await pool.run(std::move(insert));
  if (!inserted)
    co_return fail(inserted.error().kind(),
                   fmt::format("INSERT worktree: {}", inserted.error().message()));
  // The port is empty because the insert above does not set one.
  WorktreeView view{id, request.project_id, request.kind, request.branch_or_sha, path.string(),
                    std::nullopt};
  // Registered only once the row exists, so a failed insert leaves no entry behind in the manager.
  mgr->insert(view);
  co_return view;
}

}  // namespace qb::worktree
