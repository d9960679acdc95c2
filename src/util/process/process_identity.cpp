#include "util/process/process_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "util/process/proc_file.h"

namespace qb::process {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Field 22 of the stat line, counted after the process name, which may itself
// hold spaces and parentheses; none for a zombie.
std::optional<std::uint64_t> start_time_in(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (field == 3 && (rest.starts_with('Z') || rest.starts_with('X'))) return std::nullopt;
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc{} || ptr != rest.data() + end) return std::nullopt;
      return value;
    }
    if (end == rest.size()) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> identity_in(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return std::nullopt;
  exe.resize(static_cast<std::size_t>(n));
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  const auto stat_text = read_proc_file(dir + "/stat");
  if (!stat_text) return std::nullopt;
  const auto start = start_time_in(*stat_text);
  if (!start) return std::nullopt;
  return ProcessIdentity{std::move(exe), *start};
}

}  // namespace

std::optional<ProcessIdentity> identity_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return identity_in("/proc/" + std::to_string(pid));
}

std::optional<ProcessIdentity> own_identity() {
  return identity_in("/proc/self");
}

}  // namespace qb::process
