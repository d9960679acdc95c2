#pragma once
// The git drawer's view of a working folder: branch, every changed, untracked
// or conflicted path with its letter and line counts, the upstream distance
// and the operation in progress, from three read-only git runs that never
// take the index lock.
//
//   DrawerStatus read = co_await read_git_status(root, 4 << 20, 30s);
//   if (auto* status = std::get_if<GitStatusRead>(&read)) ...;

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/git_cmd/view_git.h"
#include "util/rt/task.h"

namespace qb::git {

enum class GitOperation { None, Merge, CherryPick, Revert, Rebase };
// "none", "merge", "cherryPick", "revert", "rebase"
std::string_view operation_name(GitOperation operation);

struct GitEntry {
  std::string status{};  // "A", "M", "D" or "R"
  std::string path{};
  std::optional<std::string> orig_path{};
  std::optional<std::uint32_t> added{};
  std::optional<std::uint32_t> deleted{};
  bool binary = false;
  bool untracked = false;
  bool planning = false;
  bool unmerged = false;
  friend bool operator==(const GitEntry&, const GitEntry&) = default;
};

struct Upstream {
  enum class Kind { Ahead, NoUpstream, Failed };
  Kind kind = Kind::NoUpstream;
  std::uint32_t n = 0;
  std::uint32_t behind = 0;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};

struct GitStatusRead {
  std::optional<std::string> branch{};
  std::vector<GitEntry> entries{};
  Upstream upstream{};
  bool numstat_ok = true;
  GitOperation operation = GitOperation::None;
  // HEAD has no commit yet; not sent.
  bool initial = false;
};

struct NotARepo {};

using DrawerStatus = std::variant<GitStatusRead, NotARepo, GitRefusal>;

// The first component of the path, split at either slash, is ".planning" in
// any ASCII letter case.
bool is_planning_path(std::string_view path);

// Porcelain v2 (-z) records; the error text is internal.
std::expected<GitStatusRead, std::string> parse_drawer_porcelain(std::string_view bytes);

struct NumstatCounts {
  std::optional<std::uint32_t> added{};
  std::optional<std::uint32_t> deleted{};
  bool binary = false;
};
// `diff --numstat -z` records by (new) path; a later record for a path wins.
std::expected<std::vector<std::pair<std::string, NumstatCounts>>, std::string> parse_numstat_z(
    std::string_view bytes);

rt::Task<DrawerStatus> read_git_status(std::filesystem::path folder, std::size_t stdout_cap,
                                       std::chrono::milliseconds limit);

rt::Task<std::expected<GitOperation, GitRefusal>> read_operation(std::filesystem::path folder,
                                                                 std::size_t stdout_cap,
                                                                 std::chrono::milliseconds limit);

// The front end's objects: the status record, or {"notARepo": true}.
boost::json::value drawer_status_json(const GitStatusRead& status);
boost::json::value not_a_repo_json();

}  // namespace qb::git
