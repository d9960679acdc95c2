#include "app/run_events/run_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>
#include <expected>
#include <optional>
#include <system_error>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/json/parse.h"

namespace qb::run_events {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::run_events";
// A handoff record is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxHandoffBytes = 64 * 1024;

// The "app_pid" of a handoff record, or none when the file is no such record.
// A link, or a file another user owns, is never read as one. The error is the
// errno of an open that failed for a passing reason (no descriptor left, no
// memory): then nobody can tell whose the file is.
std::expected<std::optional<std::int64_t>, int> handoff_app_pid(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR)
      return std::unexpected(error);
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::uintmax_t>(st.st_size) <= kMaxHandoffBytes) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxHandoffBytes) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* pid = value->as_object().if_contains("app_pid");
  if (pid == nullptr) return std::nullopt;
  if (pid->is_int64()) return pid->get_int64();
  if (pid->is_uint64() && pid->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(pid->get_uint64());
  return std::nullopt;
}

void exit_work(const RunEventHooks& hooks) {
  if (hooks.drain_dev_servers) {
    const std::size_t drained = hooks.drain_dev_servers();
    if (drained > 0)
      QB_INFO(kTarget, "Phase 70 GAP-F: drained dev-server subprocess trees on app exit",
              {"drained", drained});
  }
  if (hooks.local_data_dir) {
    if (auto local = hooks.local_data_dir())
      if (remove_own_handoff(*local / "run", hooks.own_pid))
        QB_INFO(kTarget, "Phase 263: removed the cli connect handoff on app exit");
  }
}

}  // namespace

RunEventHooks process_hooks() {
  return RunEventHooks{
      .local_data_dir = platform::local_data_dir,
      .own_pid = ::getpid(),
      .drain_dev_servers = {},
      .away_stamp = {},
  };
}

bool remove_own_handoff(const fs::path& run_dir, pid_t own_pid) {
  const fs::path file = run_dir / kHandoffFileName;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return false;
  const auto app_pid = handoff_app_pid(file);
  if (!app_pid) return false;                          // whose it is cannot be told now
  if (*app_pid && **app_pid != own_pid) return false;  // another instance's
  return fs::remove(file, ec) && !ec;
}

void on_run_event(const RunEventHooks& hooks, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::CloseRequested:
      if (event.window_label != kMainWindow) return;
      break;
    case RunEventKind::ExitRequested:
    case RunEventKind::Exit:
      exit_work(hooks);
      break;
    case RunEventKind::Other:
      return;
  }
  if (hooks.away_stamp) hooks.away_stamp();
}

}  // namespace qb::run_events
