/*
 * Imports a picked recording: run_playtest_import calls import_steps, which copies the source into
 * a hidden partial file, measures its length, renames it to its final name and then saves a review
 * item that points to it. The item comes last, so it never names a recording that has not been put
 * in place. PartGuard deletes the partial file on early returns. A registry of stop flags, guarded
 * by a mutex, lets another thread end a copy, which polls its own flag between chunks.
 */
#include "workspace/media/playtest_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/no_follow_open.h"
#include "core/project_files/project_path.h"
#include "util/text.h"
#include "util/uuid.h"
#include "workspace/media/recording_length.h"
#include "workspace/media/recordings.h"
#include "workspace/review/project_lock.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

constexpr std::size_t kCopyBuffer = 1048576;
// Bytes that must remain free beyond the recording itself: 268435456 is 256 MiB.
constexpr std::uint64_t kSpaceMargin = 268435456;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

// The static is built on first use, which the language makes thread-safe; the mutex inside guards
// the map from then on.
Registry& registry() {
  static Registry r;
  return r;
}

// Looks before it deletes, without following links: a link or folder that now has this name is
// left alone, and a missing name is no error.
void remove_plain_file_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::unlinkat(dirfd, name.c_str(), 0);
}

// The separator keeps pairs apart that would otherwise join to the same text, such as "ab" + "c"
// and "a" + "bc".
std::string import_key(const std::string& project_id, const std::string& import_id) {
  return project_id + '\x1f' + import_id;
}

// The partial file until it is handed over: closed and deleted (when still a
// plain file) on every other way out, inside the folder it was made in.
class PartGuard {
 public:
  PartGuard(UniqueFd fd, int dirfd, std::string name)
      : fd_(std::move(fd)), dirfd_(dirfd), name_(std::move(name)) {}
  PartGuard(const PartGuard&) = delete;
  PartGuard& operator=(const PartGuard&) = delete;
  ~PartGuard() {
    fd_.reset();
    if (armed_) remove_plain_file_at(dirfd_, name_);
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void disarm() { armed_ = false; }

 private:
  UniqueFd fd_;
  // Borrowed, not owned: the folder's descriptor must outlive the guard. In import_steps the
  // folder is declared first, so it is closed after the guard has run.
  int dirfd_;
  std::string name_;
  bool armed_ = true;
};

// Device and inode together identify a folder, so two descriptors match even if the path was
// renamed between the opens. A failed fstat counts as different.
bool same_folder(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// write may take fewer bytes than asked: of 10 bytes it may accept 4, and the next round sends the
// other 6 from offset 4. A signal only repeats the call; a result of 0 counts as failure, which
// avoids an endless loop.
bool write_all(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

ImportAnswer refused(const std::string& import_id, std::string code) {
  return ImportAnswer{"refused", import_id, std::move(code), std::nullopt};
}

ImportAnswer cancelled(const std::string& import_id) {
  return ImportAnswer{"cancelled", import_id, std::string("cancelled"), std::nullopt};
}

// Gives the extension in lower case without its dot: "Clip.MP4" yields "mp4". A file named just
// ".mp4" has no extension for std::filesystem and is turned down. The result becomes part of the
// stored file name and later selects the length parser.
std::optional<std::string> recording_extension(const std::filesystem::path& picked) {
  std::string ext = picked.extension().string();
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext != "mp4" && ext != "webm") return std::nullopt;
  return ext;
}

// Cut to whole seconds, since fmt would otherwise print fractions. The fixed width lets
// read_playtest_sessions order these times as plain text.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(at));
}

ImportAnswer import_steps(const std::filesystem::path& root, const std::string& project_id,
                          const std::string& import_id, const ImportEnv& env,
                          std::optional<std::string>& session_out) {
  const auto picked = env.pick();
  if (!picked) return cancelled(import_id);
  const auto ext = recording_extension(*picked);
  if (!ext) return refused(import_id, "type");
  auto source = env.open(*picked);
  if (!source) return refused(import_id, "failed");
  const std::uint64_t size = source->size;
  if (size > env.size_limit) return refused(import_id, "too-large");
  // An unknown amount of free space skips this check; a full disk then shows up as a failed write.
  if (auto free = env.free_space(root)) {
    // Saturates instead of wrapping: a size of 100000000 needs 368435456 bytes, while a size near
    // the 64-bit maximum needs that maximum and not a small wrapped number.
    const std::uint64_t need = size > UINT64_MAX - kSpaceMargin ? UINT64_MAX : size + kSpaceMargin;
    if (*free < need) return refused(import_id, "no-space");
  }
  sweep_stopped_copies(root, project_id);

  const std::string session_id = new_session_id(env.clock());
  // The id is registered before a file carries it, and handed out at once so that
  // run_playtest_import can unregister it whichever way the steps below return.
  add_active_copy(session_id);
  session_out = session_id;
  if (!is_safe_item_name(session_id)) return refused(import_id, "failed");
  if (ensure_store_dirs(root, kRecordingsFolder)) return refused(import_id, "failed");
  // The pattern makes Git ignore the contents of the folder, so large recordings stay out of
  // commits.
  if (write_store_file(root, kRecordingsFolder, ".gitignore", "*\n")) return refused(import_id, "failed");
  // Every step below acts inside this one opened folder, so a folder of the
  // way swapped for a link later can redirect none of them.
  auto folder = pf::open_project_folder_no_follow(root, kRecordingsFolder);
  if (!folder) return refused(import_id, "failed");
  const int dir = folder->get();
  const std::string file_name = session_id + "." + *ext;
  const std::string part_name = "." + file_name + ".part-" + new_uuid_v4();
  struct stat st {};
  // Only "no such file" lets the import go on; an existing entry, even a dangling link, and other
  // stat errors refuse it before the long copy starts.
  if (::fstatat(dir, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return refused(import_id, "failed");
  // O_EXCL insists on a new file, so an existing file or link is never written through.
  UniqueFd part_fd(::openat(dir, part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!part_fd) return refused(import_id, "failed");
  PartGuard part(std::move(part_fd), dir, part_name);

  env.progress(ImportProgress{project_id, import_id, 0, size});
  auto last = env.ticks();
  std::string buffer(kCopyBuffer, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    // Checked once per chunk, so a stop takes effect after at most one read and write. The guard
    // then removes the partial file.
    if (env.cancel->load()) return cancelled(import_id);
    // Reads stop one byte past the stated size: that byte is enough to tell
    // a file that grew.
    const std::uint64_t room = size + 1 - copied;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
    // Reached only if size + 1 wraps to 0. A read of zero bytes would return 0 and pass for the
    // end of the file.
    if (want == 0) return refused(import_id, "too-large");
    const ssize_t n = ::read(source->fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(import_id, "failed");
    if (n == 0) {
      // Flushed before the rename, so a late write error is seen while the partial file can still
      // be dropped.
      if (::fsync(part.fd()) != 0) return refused(import_id, "failed");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
    if (copied > size) return refused(import_id, "too-large");
    if (!write_all(part.fd(), buffer.data(), static_cast<std::size_t>(n))) return refused(import_id, "failed");
    const auto now = env.ticks();
    if (now - last >= env.progress_interval) {
      env.progress(ImportProgress{project_id, import_id, copied, size});
      last = now;
    }
  }
  source->fd.reset();
  env.progress(ImportProgress{project_id, import_id, copied, size});
  // The last look at the flag: a stop that arrives after this no longer changes the outcome.
  if (env.cancel->load()) return cancelled(import_id);
  part.close();

  std::optional<double> length;
  // The length is optional: if the file cannot be reopened or parsed, the import still succeeds
  // without one.
  if (UniqueFd reread(::openat(dir, part_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); reread) {
    struct stat rs {};
    if (::fstat(reread.get(), &rs) == 0)
      length = recording_length(reread.get(), static_cast<std::uint64_t>(rs.st_size), *ext);
  }
  // The recording must land where the project's path leads: a folder that was
  // moved away or replaced meanwhile refuses the import.
  auto again = pf::open_project_folder_no_follow(root, kRecordingsFolder);
  if (!again || !same_folder(again->get(), dir)) return refused(import_id, "failed");
  // The name is taken only when it is still free.
  if (::renameat2(dir, part_name.c_str(), dir, file_name.c_str(), RENAME_NOREPLACE) != 0)
    return refused(import_id, "failed");
  // From here the partial name is gone and the guard has nothing to delete; a later failure must
  // remove the final file itself.
  part.disarm();

  const std::string recording = recording_path_of(session_id, *ext);
  ReviewItem item;
  item.schema = std::string(kReviewSchemaV1);
  item.id = session_id;
  item.tool = ReviewTool::Playtest;
  item.source = Source{"recording", session_id, recording};
  // Records the bytes really copied, which can be fewer than the stated size if the source shrank.
  item.session = Session{rfc3339(env.clock()), copied, length};
  SaveOutcome saved;
  {
    // The lock spans only the save, so a long copy does not hold it, and it is released before the
    // cleanup below.
    auto hold = lock_workspace_project_blocking(project_id);
    saved = save_review_item(root, ReviewTool::Playtest, item, std::nullopt);
  }
  if (saved.state != SaveState::Saved) {
    remove_plain_file_at(dir, file_name);
    return refused(import_id, "failed");
  }
  return ImportAnswer{"imported", import_id, std::nullopt,
                      SessionEntry{session_id, item.session->imported_at, copied, length, 0, true, recording}};
}

}  // namespace

std::expected<ImportSource, std::string> open_import_source(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. It is cleared again
  // below, once the descriptor is known to be a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, a link as the last path component fails with ELOOP.
  if (!fd) return std::unexpected(errno == ELOOP ? "the picked path is not a file" : std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("the picked path is not a file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return ImportSource{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::uint64_t> free_space_of(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string new_session_id(std::chrono::system_clock::time_point at) {
  return fmt::format("s_{:%Y%m%dT%H%M%SZ}_{}", std::chrono::floor<std::chrono::seconds>(at),
                     new_uuid_v4().substr(0, 4));
}

ImportAnswer run_playtest_import(const std::filesystem::path& root, const std::string& project_id,
                                 const std::string& import_id, const ImportEnv& env) {
  std::optional<std::string> session;
  ImportAnswer answer = import_steps(root, project_id, import_id, env, session);
  // The session is set only if the steps got as far as registering an id; earlier refusals have
  // nothing to unregister.
  if (session) remove_active_copy(*session);
  boost::json::object fields;
  fields["project_id"] = project_id;
  fields["decision"] = answer.state == "refused" ? "refused" : answer.state;
  if (answer.state == "refused" && answer.code) fields["code"] = *answer.code;
  decision_trace::record_decision_trace("workspace-playtest", std::move(fields));
  return answer;
}

// The flag must be the one in the import's ImportEnv, or a stop never reaches the copy loop.
// Registering the same pair again replaces the earlier flag.
void register_import(const std::string& project_id, const std::string& import_id,
                     std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard lock(registry().mutex);
  registry().flags[import_key(project_id, import_id)] = std::move(cancel);
}

void unregister_import(const std::string& project_id, const std::string& import_id) {
  std::lock_guard lock(registry().mutex);
  registry().flags.erase(import_key(project_id, import_id));
}

// True means the flag was set, not that the import will end as cancelled: it may already be past
// its last check.
bool cancel_import(const std::string& project_id, const std::string& import_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().flags.find(import_key(project_id, import_id));
  if (it == registry().flags.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace qb::workspace
