// The file-system plug-in: reads and watches within the call's scope. Every
// target is an absolute path checked against the scope (links resolved, a
// deny entry always wins); files are read through the descriptor the check
// opened, so a link swapped in after the check is never followed.

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <stop_token>

#include "app/plugins/plugin_parts.h"
#include "log/log.h"
#include "util/private_dirs.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace qb::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::plugins::fs";
// A reply carries the file's bytes as JSON; larger files are refused whole.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Reads the text under `key` and tidies it by its letters alone, without asking the disk:
// "/a/b/../c" becomes "/a/c". An empty or relative text is refused. The scope is not consulted
// here, so a caller must check the result before using it.
Result<fs::path> target_path(const Args& args, std::string_view key = "path") {
  ASSIGN_OR_RETURN(std::string text, args.text(key));
  fs::path path(text);
  if (!path.is_absolute())
    return std::unexpected(
        refused(fmt::format("The path {} is not absolute. Nothing was done.", json_quoted(text))));
  return path.lexically_normal();
}

Error outside(const fs::path& path) {
  return refused(fmt::format("The page may not reach {}. Nothing was done.", path.string()));
}

// For operations that use the path by name. The reading operations call target_path instead and
// leave the scope check to open_checked, which checks and opens in one step.
Result<fs::path> allowed_path(const context::PathScope& scope, const Args& args) {
  ASSIGN_OR_RETURN(fs::path path, target_path(args));
  if (!scope.allows(path)) return std::unexpected(outside(path));
  return path;
}

using Fd = UniqueFd;

// On success the caller owns the descriptor and must close it.
Result<int> open_checked(const context::PathScope& scope, const fs::path& path) {
  auto opened = scope.open_allowed(path);
  if (!opened) {
    // The stat only chooses the error: a missing file, or a link whose target is missing, becomes
    // NotFound, and any other failure to open is reported as out of reach.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
      return std::unexpected(Error(
          ErrorKind::NotFound, fmt::format("{} does not exist. Nothing was read.", path.string())));
    return std::unexpected(outside(path));
  }
  return *opened;
}

Result<std::string> read_all(const context::PathScope& scope, const fs::path& path) {
  ASSIGN_OR_RETURN(int raw, open_checked(scope, path));
  // Takes the descriptor over at once, so every return below closes it.
  Fd fd(raw);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(Error(ErrorKind::Io, fmt::format("{} could not be read: {}",
                                                              path.string(), errno_text(errno))));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Counting the bytes as they arrive also stops a file that grows during the read. A file of
    // exactly 16777216 bytes passes; a larger one is given up after at most one extra buffer of 64
    // KiB.
    if (bytes.size() > kMaxFileBytes)
      return std::unexpected(refused(fmt::format(
          "{} is larger than 16 MiB, which the page cannot take at once. Nothing was read.",
          path.string())));
  }
  return bytes;
}

// Works in two passes: the first collects names and their stat data while the folder is open, the
// second sorts, filters and writes the JSON list.
Result<std::string> read_dir(const context::PathScope& scope, const Args& args) {
  ASSIGN_OR_RETURN(fs::path path, allowed_path(scope, args));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr)
    return std::unexpected(Error(ErrorKind::Io, fmt::format("{} could not be listed: {}",
                                                            path.string(), errno_text(errno))));
  std::vector<std::pair<std::string, struct stat>> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Asked relative to the open folder and without following links, so a link shows as isSymlink
    // with the other two flags false. An entry that vanished since readdir named it is left out
    // instead of failing the whole listing.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.emplace_back(std::string(name), st);
  }
  ::closedir(dir);
  // readdir promises no order. The sort compares bytes, so "B" comes before "a".
  std::ranges::sort(found, {}, &std::pair<std::string, struct stat>::first);
  boost::json::array out;
  for (const auto& [name, st] : found) {
    // A credential file inside an allowed folder is not even named.
    if (!scope.allows_lexical((path / name).string())) continue;
    boost::json::object item;
    item["name"] = name;
    item["isDirectory"] = S_ISDIR(st.st_mode);
    item["isFile"] = S_ISREG(st.st_mode);
    item["isSymlink"] = S_ISLNK(st.st_mode);
    out.push_back(std::move(item));
  }
  return json_text(out);
}

Result<std::string> make_dir(const context::PathScope& scope, const Args& args) {
  ASSIGN_OR_RETURN(fs::path path, allowed_path(scope, args));
  if (args.nested_flag("options", "recursive")) {
    TRY(create_private_dirs(path));
    return std::string("null");
  }
  // Without the recursive option the call fails when the folder already exists or its parent is
  // missing. Mode 0700 gives access to the owner alone.
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(Error(ErrorKind::Io, fmt::format("{} could not be made: {}. Nothing "
                                                            "was made.",
                                                            path.string(), errno_text(errno))));
  return std::string("null");
}

// A text file read one line at a time; the page asks for each next line.
class LineFile final : public Resource {
 public:
  // Takes ownership of the descriptor.
  explicit LineFile(int fd) : fd_(fd) {}
  ~LineFile() override { close(); }
  void close() override {
    // The lock makes a close wait for a next() that is still reading, so the descriptor is not
    // closed under it. Setting fd_ to -1 makes a second close, such as the destructor's, do
    // nothing.
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next line without its end, or nothing at the end of the file.
  Result<std::optional<std::string>> next() {
    // Each turn hands out a complete line from the buffer or reads one more chunk. A file holding
    // "a\r\nb" yields "a", then "b", then nothing; one ending in "\n" yields no extra empty line.
    std::lock_guard lock(mutex_);
    for (;;) {
      // Looked for before the descriptor is tested, because one chunk can hold many lines and
      // those must still go out after the end of the file was met.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        return checked(std::move(line));
      }
      // The end of the file was reached or the file was closed. What is left in the buffer is a
      // last line without a line feed; it is emptied here so that the next call reports the end.
      if (fd_ < 0) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string last = std::move(buffer_);
        buffer_.clear();
        return checked(std::move(last));
      }
      char chunk[16 * 1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error(ErrorKind::Io, "The file could not be read on."));
      if (n == 0) {
        ::close(fd_);
        // Marks the end and goes round again, so that the remaining bytes leave through the branch
        // above.
        fd_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Applied to a whole line, not to a chunk, since a chunk may end in the middle of a multi-byte
  // character.
  static Result<std::optional<std::string>> checked(std::string line) {
    if (!is_valid_utf8(line))
      return std::unexpected(refused("The file is not UTF-8 text. Nothing more was read."));
    return std::optional<std::string>(std::move(line));
  }

  std::mutex mutex_;
  int fd_;
  // Bytes read but not yet handed out: several lines, or the start of one.
  std::string buffer_;
};

// Changes below the watched paths, sent on the page's channel until closed.
class Watch final : public Resource {
 public:
  // Only raises a flag; watch_loop sees it between polls and closes the inotify descriptor itself,
  // so the descriptor is not closed while that thread uses it.
  void close() override { stop.store(true); }
  std::atomic<bool> stop{false};
};

// The first match wins. A rename inside a watched folder arrives as two events: "rename" with the
// old name and "create" with the new one. Writes, closes after writing and attribute changes all
// become "modify", so saving a file once can send several messages.
std::string_view kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return "create";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return "remove";
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return "rename";
  return "modify";
}

// IN_DONT_FOLLOW watches a link itself and not what it points to.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW;

// Copies share the one descriptor, and no destructor closes it: watch_loop does so when it ends,
// or start_watch when nothing could be watched.
struct Watcher {
  int fd = -1;
  // From inotify's watch number to the watched path. An event carries only that number and a bare
  // name, so the full path is rebuilt from here.
  std::map<int, fs::path> folders;
  bool recursive = false;

  void add(const fs::path& path) {
    const int wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
    // A path that cannot be watched is passed over; start_watch refuses only when none at all
    // could be added.
    if (wd < 0) return;
    folders[wd] = path;
    // The folder is already watched when its children are listed, so a subfolder made during the
    // walk is either listed or announced by an event.
    if (!recursive || !fs::is_directory(fs::symlink_status(path))) return;
    std::error_code ec;
    // Links to folders are not entered, which keeps the walk inside the tree and out of cycles.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path());
  }
};

void watch_loop(std::shared_ptr<Watch> watch, Watcher watcher, context::PathScope scope,
                std::uint64_t channel, std::shared_ptr<shell::PageCall> call,
                std::stop_token runtime_stop) {
  // The events are read in place through a cast pointer, so the buffer must have their alignment.
  alignas(inotify_event) char buffer[16 * 1024];
  while (!watch->stop.load() && !runtime_stop.stop_requested()) {
    pollfd p{watcher.fd, POLLIN, 0};
    // The wait of at most 200 ms bounds how long a closed watch, or the end of the runtime, goes
    // unnoticed. A timeout and an interrupted poll both lead back to those two tests.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(watcher.fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in length: a fixed head plus `len` bytes of padded name. The step is taken
      // before any `continue` below, which would otherwise read the same event again without end.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      auto folder = watcher.folders.find(event->wd);
      if (folder == watcher.folders.end()) continue;
      // The kernel has dropped this watch, for example because the folder was deleted, so its
      // number must no longer lead to the path.
      if (event->mask & IN_IGNORED) {
        watcher.folders.erase(folder);
        continue;
      }
      const fs::path path = event->len > 0 ? folder->second / event->name : folder->second;
      // Judged by the text of the path, since a removed file can no longer be resolved on disk. A
      // denied name is not sent to the page.
      if (!scope.allows_lexical(path.string())) continue;
      // inotify does not look below a folder by itself, so a folder that appears under a recursive
      // watch gets its own watches.
      if (watcher.recursive && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
          (event->mask & IN_ISDIR))
        watcher.add(path);
      boost::json::object message;
      message["kind"] = kind_of(event->mask);
      message["paths"] = boost::json::array{boost::json::string(path.string())};
      call->send_channel(channel, json_text(message));
    }
  }
  ::close(watcher.fd);
}

rt::Task<void> run_watch(std::shared_ptr<Watch> watch, Watcher watcher, context::PathScope scope,
                         std::uint64_t channel, std::shared_ptr<shell::PageCall> call) {
  // The loop blocks its thread for the life of the watch, so it runs on a blocking thread with its
  // own copies. The runtime's stop token lets it end even if the page never closes the watch.
  auto loop = [watch, watcher, scope, channel, call, stop = rt::Runtime::current().stop_token()] {
    watch_loop(watch, watcher, scope, channel, call, stop);
  };
  auto ended = co_await rt::run_blocking(std::move(loop));
  if (!ended) QB_WARN(kTarget, "a file watch ended early", {"error", ended.error().message()});
}

Result<std::string> start_watch(const std::shared_ptr<Resources>& resources,
                                const context::PathScope& scope, const Args& args,
                                const std::shared_ptr<shell::PageCall>& call) {
  ASSIGN_OR_RETURN(std::uint64_t channel, args.channel("onEvent"));
  // All paths are checked before inotify is opened, so one bad path refuses the whole call with
  // nothing to undo.
  std::vector<fs::path> paths;
  const auto* given = args.get("paths");
  if (given == nullptr || !given->is_array() || given->get_array().empty())
    return std::unexpected(refused("The watch needs the paths to watch. Nothing is watched."));
  for (const auto& item : given->get_array()) {
    if (!item.is_string()) return std::unexpected(refused("Each path to watch must be a text."));
    fs::path path(std::string(item.get_string()));
    if (!path.is_absolute())
      return std::unexpected(refused(fmt::format("The path {} is not absolute. Nothing is watched.",
                                                 json_quoted(path.string()))));
    path = path.lexically_normal();
    if (!scope.allows(path)) return std::unexpected(outside(path));
    paths.push_back(std::move(path));
  }
  Watcher watcher;
  watcher.recursive = args.nested_flag("options", "recursive");
  watcher.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher.fd < 0)
    return std::unexpected(Error(
        ErrorKind::Unavailable,
        fmt::format("Changes cannot be watched: {}. Nothing is watched.", errno_text(errno))));
  for (const auto& path : paths) watcher.add(path);
  if (watcher.folders.empty()) {
    ::close(watcher.fd);
    return std::unexpected(
        Error(ErrorKind::NotFound, "None of the paths to watch exists. Nothing is watched."));
  }
  auto watch = std::make_shared<Watch>();
  // The number is the page's handle: closing that resource raises the flag that ends the loop.
  const std::uint64_t rid = resources->add(watch);
  rt::spawn_detached("fs watch", run_watch(watch, std::move(watcher), scope, channel, call));
  return std::to_string(rid);
}

Result<std::string> on_files(const std::shared_ptr<Resources>& resources,
                             const context::PathScope& scope, const std::string& op,
                             const Args& args, const std::shared_ptr<shell::PageCall>& call) {
  if (op == "exists") {
    ASSIGN_OR_RETURN(fs::path path, allowed_path(scope, args));
    // A link is not followed, so one whose target is missing still counts as existing.
    std::error_code ec;
    return std::string(fs::exists(fs::symlink_status(path, ec)) ? "true" : "false");
  }
  if (op == "mkdir") return make_dir(scope, args);
  if (op == "read_dir") return read_dir(scope, args);
  if (op == "read_file" || op == "read_text_file") {
    // No scope check here: read_all makes it while opening the file.
    ASSIGN_OR_RETURN(fs::path path, target_path(args));
    ASSIGN_OR_RETURN(std::string bytes, read_all(scope, path));
    if (op == "read_text_file") {
      if (!is_valid_utf8(bytes))
        return std::unexpected(
            refused(fmt::format("{} is not UTF-8 text. Nothing was read.", path.string())));
      return json_quoted(bytes);
    }
    boost::json::array out;
    out.reserve(bytes.size());
    // Without the cast a signed char would turn the byte 0xFF into -1 instead of 255.
    for (const char c : bytes) out.emplace_back(static_cast<unsigned char>(c));
    return json_text(out);
  }
  if (op == "read_text_file_lines") {
    ASSIGN_OR_RETURN(fs::path path, target_path(args));
    ASSIGN_OR_RETURN(int fd, open_checked(scope, path));
    return std::to_string(resources->add(std::make_shared<LineFile>(fd)));
  }
  if (op == "read_text_file_lines_next") {
    ASSIGN_OR_RETURN(std::uint64_t rid, args.rid());
    auto file = resources->get<LineFile>(rid);
    if (!file)
      return std::unexpected(refused("That file is not open for reading. Nothing was read."));
    ASSIGN_OR_RETURN(std::optional<std::string> line, file->next());
    // The end closes the resource, so a further call with this number is refused. The page can
    // tell an empty line, sent as a quoted empty text, from the end, sent as null.
    if (!line) {
      resources->close(rid);
      return std::string("null");
    }
    return json_quoted(*line);
  }
  if (op == "watch") return start_watch(resources, scope, args, call);
  return std::unexpected(
      refused(fmt::format("fs|{} is not available on this platform. Nothing was done.", op)));
}

}  // namespace

rt::Task<Result<std::string>> fs_call(std::shared_ptr<Resources> resources,
                                      context::PathScope scope, std::string op, Args args,
                                      std::shared_ptr<shell::PageCall> call) {
  // File calls can block, so the whole operation runs on a blocking thread and owns copies of what
  // it needs.
  auto job = [resources, scope = std::move(scope), op = std::move(op), args = std::move(args),
              call] { return on_files(resources, scope, op, args, call); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::plugins
