/*
 * Finds the launcher next to the running program and keeps a copy of it in the data folder, under
 * a name made from version and content hash. sidecar_launcher is the entry point that remembers
 * results; copy_launcher_to_sidecar does the work by hashing, copying to a temporary file, hashing
 * again and renaming. The final name therefore appears only once the bytes have been checked. The
 * remembered results, shared by all threads, are guarded by one mutex.
 */
#include "agents/cli_tools/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "platform/data_dirs.h"
#include "util/hashed_copy.h"
#include "version.h"

namespace qb::cli_tools {

namespace fs = std::filesystem;

namespace {

Result<std::string> hash_for_sidecar(const fs::path& path) {
  auto digest = sha256_hex_of_file(path);
  if (!digest) {
    // Opening is the first step of hashing: a missing or unreadable file fails there.
    const bool open_failed = digest.error() == ENOENT || digest.error() == EACCES ||
                             digest.error() == EISDIR || digest.error() == ELOOP;
    return fail(ErrorKind::Io, std::string(open_failed ? "open for hash: " : "read for hash: ") +
                                   std::string(io_kind_name(digest.error())));
  }
  return *digest;
}

// Uses lstat, so a link to a regular file is not accepted as one.
bool is_regular_file_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The temporary file lies in the copy's own folder, because rename cannot cross file systems.
// Process id and time in nanoseconds keep processes that copy at the same moment apart.
fs::path temporary_copy_path(const fs::path& copy) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return copy.parent_path() / (copy.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(ns < 0 ? 0 : ns) + ".tmp");
}

}  // namespace

Result<fs::path> launcher_beside_program() {
  std::error_code ec;
  // Linux adds " (deleted)" to this link's text once the running binary is unlinked; only the
  // parent folder is used, so that does no harm.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ErrorKind::Io, "current_exe: " + ec.message());
  if (!exe.has_parent_path()) return fail(ErrorKind::Io, "current_exe has no parent directory");
  return exe.parent_path() / kLauncherFileName;
}

Result<fs::path> installed_launcher_path() { return launcher_beside_program(); }

fs::path sidecar_copies_folder(const fs::path& data_dir) { return data_dir / kSidecarFolderName; }

// Characters outside letters, digits, "-" and "." are dropped, which keeps slashes out of the
// folder name: "1.2+b/3" gives "1.2b3-" and the first 12 hash characters. An empty result becomes
// "0".
std::string sidecar_folder_name(std::string_view version, std::string_view sha256_hex) {
  std::string name;
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    if (keep) name += c;
  }
  if (name.empty()) name = "0";
  return name + "-" + std::string(sha256_hex.substr(0, 12));
}

// A path that does not exist is not a link, so the check passes before the folders are made.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Returns the path of a copy whose hash equals that of the installed file. Failures after the
// copying has begun remove the temporary file and leave an existing copy as it was.
Result<fs::path> copy_launcher_to_sidecar(const fs::path& installed, const fs::path& data_dir,
                                          std::string_view version) {
  if (!installed.has_filename()) return fail(ErrorKind::InvalidInput, "the sidecar path has no file name");
  ASSIGN_OR_RETURN(std::string hash, hash_for_sidecar(installed));
  const fs::path root = sidecar_copies_folder(data_dir);
  const fs::path folder = root / sidecar_folder_name(version, hash);
  const fs::path copy = folder / installed.filename();
  if (is_link(root) || is_link(folder) || is_link(copy))
    return fail(ErrorKind::InvalidInput, "the copies folder is a link");
  if (is_regular_file_no_follow(copy)) {
    auto existing = sha256_hex_of_file(copy);
    // A matching copy is reused without writing. One that differs or cannot be hashed is not an
    // error: the steps below replace it.
    if (existing && *existing == hash) return copy;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::Io, "create the copy folder: " + std::string(io_kind_name(ec.value())));
  // A link planted while the folders were made is refused all the same.
  if (is_link(root) || is_link(folder)) return fail(ErrorKind::InvalidInput, "the copies folder is a link");
  const fs::path temporary = temporary_copy_path(copy);
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  auto copied = copy_file_hashed(installed, temporary, CopyMode::CreateNew, 0755);
  if (!copied) {
    discard();
    return fail(ErrorKind::Io, "copy: " + std::string(io_kind_name(copied.error())));
  }
  // Only bytes are copied: the program must stay startable whatever the umask did.
  if (::chmod(temporary.c_str(), 0755) != 0) {
    // errno is saved first, because removing the temporary file may overwrite it.
    const int err = errno;
    discard();
    return fail(ErrorKind::Io, "copy: " + std::string(io_kind_name(err)));
  }
  // Hashes the file as it now lies on disk, so a bad write is noticed, and so is an installed
  // launcher that was replaced between the first hash and the copying.
  auto written = hash_for_sidecar(temporary);
  if (!written) {
    discard();
    return std::unexpected(written.error());
  }
  if (*written != hash) {
    discard();
    return fail(ErrorKind::InvalidInput, "the copy does not match the sidecar");
  }
  // rename replaces an old copy in one step, so a program starting the launcher meanwhile finds
  // either the old file or the new one, not half of one.
  if (::rename(temporary.c_str(), copy.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(ErrorKind::Io, "rename: " + std::string(io_kind_name(err)));
  }
  return copy;
}

Result<fs::path> sidecar_launcher(const fs::path& installed) {
  // One attempt per data folder and program: in production both stay the
  // same for the life of the process.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Result<fs::path>> results;
  auto data_dir = platform::local_data_dir();
  // This failure is not remembered, so the next call asks for the folder again.
  if (!data_dir) return std::unexpected(data_dir.error());
  // Held during the copying too: a second caller waits and then finds the finished result.
  std::lock_guard lock(mutex);
  const auto key = std::pair{data_dir->string(), installed.string()};
  auto it = results.find(key);
  // Errors are stored like successes, so a failed copy is not tried again for the same key until
  // the process restarts.
  if (it == results.end())
    it = results.emplace(key, copy_launcher_to_sidecar(installed, *data_dir, kProgramVersion)).first;
  return it->second;
}

}  // namespace qb::cli_tools
