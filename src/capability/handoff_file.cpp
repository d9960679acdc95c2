/*
 * Builds the handoff as JSON text and puts it in place so that a reader sees either the earlier
 * file or the whole new one. A place is derived from the data root and the user's home, then the
 * write checks it against the allowed roots before touching the disk, prepares the run folder,
 * fills a temporary file beside the target and renames it. Each step returns its error instead of
 * going on.
 */
#include "capability/handoff_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "capability/capability_state.h"
#include "core/decision_trace/decision_trace.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/json/write.h"
#include "util/private_dirs.h"
#include "util/process/process_identity.h"
#include "util/text.h"
#include "version.h"

namespace qb::capability {

namespace fs = std::filesystem;

namespace {

// A relative value counts as unset, just as an empty one does, so callers fall back instead of
// resolving it against the working directory.
std::optional<fs::path> env_folder(const char* name) {
  const auto value = env::get(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path dir(*value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

std::optional<fs::path> user_home() {
  if (auto home = env_folder("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then leaves `found` null, so both
  // are tested. `entry` points into `buffer`, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::vector<std::string> pieces_of(const fs::path& path) {
  std::vector<std::string> pieces;
  for (const auto& piece : path) {
    std::string text = piece.string();
    // Drops the root and the empty piece a trailing slash leaves: "/home/al/" gives "home", "al",
    // and "/" gives no pieces at all.
    if (text.empty() || text == "/") continue;
    pieces.push_back(std::move(text));
  }
  return pieces;
}

// Callers pass errno by value, so it is taken before the formatting here could change it.
Error io_error(std::string_view what, int err) {
  return Error(ErrorKind::Io, fmt::format("{}: {}", what, os_error_text(err)));
}

// The run folder exists as a real folder of ours, 0700.
Result<void> prepare_run_dir(const fs::path& run_dir) {
  TRY(create_private_dirs(run_dir));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(run_dir.c_str(), &st) != 0) return std::unexpected(io_error("run folder", errno));
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorKind::Conflict, "the cli connect run folder is not a plain folder");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::Conflict, "the cli connect run folder belongs to another user");
  // The mask 07777 takes in the setuid, setgid and sticky bits: 01700 differs from 0700 and is
  // reset too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(run_dir.c_str(), 0700) != 0)
    return std::unexpected(io_error("run folder mode", errno));
  return {};
}

// write may take only part of the text, so the loop drops what was written and goes on with the
// rest; a call broken off by a signal is repeated.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write handoff", errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string serialize_handoff(const Handoff& handoff) {
  std::string out = "{\n  \"bridge_port\": ";
  out += std::to_string(handoff.bridge_port);
  out += ",\n  \"connect_secret\": ";
  json::append_string(out, handoff.connect_secret);
  out += ",\n  \"app_pid\": ";
  out += std::to_string(handoff.app_pid);
  out += ",\n  \"app_version\": ";
  json::append_string(out, handoff.app_version);
  out += ",\n  \"written_at\": ";
  json::append_string(out, handoff.written_at);
  // Added last: readers that predate them skip members they do not know.
  out += ",\n  \"app_exe\": ";
  json::append_string(out, handoff.app_exe);
  out += ",\n  \"app_start_time\": ";
  out += std::to_string(handoff.app_start_time);
  out += "\n}";
  return out;
}

Handoff make_handoff(std::uint16_t bridge_port, std::string connect_secret,
                     std::chrono::system_clock::time_point now) {
  // Without an identity the file is still made, with an empty app_exe and a start time of 0.
  const auto self = process::own_identity();
  return Handoff{
      .bridge_port = bridge_port,
      .connect_secret = std::move(connect_secret),
      .app_pid = static_cast<std::uint32_t>(::getpid()),
      .app_version = kProgramVersion,
      .written_at = decision_trace::format_decision_ts(now),
      .app_exe = self ? self->exe : std::string(),
      .app_start_time = self ? self->start_time : 0,
  };
}

Result<HandoffPlace> default_handoff_place() {
  return handoff_place_for(platform::local_data_dir());
}

Result<HandoffPlace> handoff_place_for(Result<fs::path> local_data_root) {
  // A failed data root is passed on as this function's own error.
  ASSIGN_OR_RETURN(fs::path root, std::move(local_data_root));
  HandoffPlace place{.run_dir = root / "run", .allowed_roots = {}};
  auto home = user_home();
  // An absolute XDG_DATA_HOME takes the place of ~/.local/share. With neither it nor a home the
  // list stays empty, and handoff_path_allowed then refuses every folder.
  if (auto data = env_folder("XDG_DATA_HOME")) {
    place.allowed_roots.push_back(*data);
  } else if (home) {
    place.allowed_roots.push_back(*home / ".local" / "share");
  }
  if (home) place.allowed_roots.push_back(*home);
  return place;
}

bool handoff_path_allowed(const fs::path& run_dir, const std::vector<fs::path>& allowed_roots) {
  if (!run_dir.is_absolute()) return false;
  const auto run = pieces_of(run_dir);
  for (const auto& piece : run)
    if (piece == "." || piece == "..") return false;
  for (const auto& root : allowed_roots) {
    if (!root.is_absolute()) continue;
    const auto base = pieces_of(root);
    // A root of "/" has no pieces and would match every path, so it does not count.
    bool clean = !base.empty();
    for (const auto& piece : base) clean = clean && piece != "." && piece != "..";
    // Linux folder names are case-sensitive, so pieces are compared exactly.
    if (clean && base.size() <= run.size() && std::equal(base.begin(), base.end(), run.begin()))
      return true;
  }
  return false;
}

Result<fs::path> write_handoff_file(const HandoffPlace& place, const Handoff& handoff) {
  if (!handoff_path_allowed(place.run_dir, place.allowed_roots))
    return fail(ErrorKind::InvalidInput, std::string(kHandoffPlaceRefused));
  TRY(prepare_run_dir(place.run_dir));
  const std::string text = serialize_handoff(handoff);
  const fs::path target = place.run_dir / kHandoffFileName;
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  const fs::path temp =
      place.run_dir / fmt::format("{}.{}.{}.tmp", kHandoffFileName, ::getpid(), new_uuid_v4());
  // O_EXCL makes an existing name an error instead of reusing that file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("create handoff temporary file", errno));
  auto written = [&]() -> Result<void> {
    TRY(write_all(fd, text));
    if (::fsync(fd) != 0) return std::unexpected(io_error("flush handoff", errno));
    return {};
  }();
  // The descriptor is closed on either outcome, but a close error is kept only if nothing failed
  // earlier, so the first cause is reported.
  if (::close(fd) != 0 && written) written = std::unexpected(io_error("close handoff", errno));
  // The rename comes after fsync and close have succeeded, so the target name never moves to text
  // that failed to be written.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0)
    written = std::unexpected(io_error("rename handoff", errno));
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(written).error());
  }
  return target;
}

}  // namespace qb::capability
