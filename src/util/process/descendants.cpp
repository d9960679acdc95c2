/*
 * Finds processes by an entry in their environment and ends them with SIGKILL over repeated scans
 * of /proc. A scan turns the marker into a NAME=value entry and keeps each process that holds it.
 * The ending then works through a pidfd per process, which serves both to signal it and to wait
 * for its end. All rounds draw on one deadline.
 */
#include "util/process/descendants.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "util/process/proc_file.h"
#include "util/rt/runtime.h"

namespace qb::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A process started by a run keeps forking while it is killed: a few rounds
// catch what the previous one missed.
constexpr int kRounds = 5;

// Compares whole entries, so a marker ending in "-3" does not match one ending in "-30". An
// environment that cannot be read counts as not carrying the entry.
bool carries(pid_t pid, std::string_view entry) {
  auto env = read_proc_file(fs::path("/proc") / std::to_string(pid) / "environ");
  if (!env) return false;
  std::string_view rest(*env);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    // The last entry may lack its NUL and was compared just above; going on would add 1 to npos,
    // wrap to 0 and loop forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string entry_of(std::string_view marker) {
  return fmt::format("{}={}", kRunMarkerVariable, marker);
}

std::vector<pid_t> marked_by_entry(std::string_view entry) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be digits: "12ab" parses as 12 but stops short of its end. This process
    // is left out so that it never kills itself.
    if (err != std::errc() || ptr != name.data() + name.size() || pid == self) continue;
    if (carries(pid, entry)) found.push_back(pid);
  }
  return found;
}

// Called through syscall: the C library's own declarations of these two lack
// C linkage in some versions.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int kill_through(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// Readable once the process has ended.
asio::awaitable<void> ended(std::shared_ptr<asio::posix::stream_descriptor> pidfd) {
  auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> all_ended(
    std::vector<std::shared_ptr<asio::posix::stream_descriptor>> pidfds) {
  // Waiting in turn takes only as long as the slowest one, as a pidfd stays readable once its
  // process has ended.
  for (auto& pidfd : pidfds) {
    auto wait = ended(pidfd);
    co_await std::move(wait);
  }
}

}  // namespace

std::string new_run_marker() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates two calls within one clock tick: "812-5000-0", then "812-5000-1".
  return fmt::format("{}-{}-{}", ::getpid(), now, counter.fetch_add(1));
}

std::vector<pid_t> marked_processes(std::string_view marker) {
  return marked_by_entry(entry_of(marker));
}

asio::awaitable<bool> end_marked_processes(std::string marker, std::chrono::milliseconds limit) {
  const std::string entry = entry_of(marker);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> pids = marked_by_entry(entry);
    if (pids.empty()) co_return true;
    std::vector<std::shared_ptr<asio::posix::stream_descriptor>> pidfds;
    for (pid_t pid : pids) {
      const int fd = open_pidfd(pid);
      if (fd < 0) continue;  // gone already
      // Owns fd from here on, so skipping the process below also closes it.
      auto pidfd = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
      // Checked again through the pidfd's process: the number may have been
      // reused between the scan and the open.
      if (!carries(pid, entry)) continue;
      if (kill_through(fd) == 0) pidfds.push_back(std::move(pidfd));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after the kills, so even a limit of zero signals one round before giving up on the
    // wait.
    if (left.count() <= 0) break;
    auto wait = all_ended(std::move(pidfds));
    auto bounded = rt::with_timeout(std::move(wait), left);
    const bool all_gone = co_await std::move(bounded);
    if (!all_gone) break;
  }
  // A fresh scan decides, whether the rounds or the time ran out.
  co_return marked_by_entry(entry).empty();
}

}  // namespace qb::process
