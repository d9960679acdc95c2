/*
 * Finds a Node.js executable by running a candidate with "--version" and sorting the answer into
 * found, too old or missing. One PATH text serves both as the list of folders to search and as the
 * PATH of the probed child. A search probes at most one candidate: a managed file wins over the
 * PATH folders, and a failed probe is not followed by a second try. The command hands this
 * blocking work to run_blocking and turns the outcome into its reply.
 */
#include "gsd/kit/node.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/debug_quote.h"
#include "util/rt/task.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";

// stat follows links, so a link to a regular file counts, while a folder or a dangling link does
// not. Execute permission is not looked at; a file that cannot run shows up in the probe.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Order is kept because the first folder holding the program wins. "/usr/bin::bin:/opt/x" gives
// /usr/bin and /opt/x.
std::vector<fs::path> path_folders(std::string_view path_text) {
  std::vector<fs::path> folders;
  std::size_t start = 0;
  while (start <= path_text.size()) {
    std::size_t colon = path_text.find(':', start);
    std::string_view entry =
        path_text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty or relative entry names the working folder: never a place to
    // start a program from.
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return folders;
}

}  // namespace

// "\nv24.1.0\nnote" gives 24.1.0. A notice printed before the version makes the result empty, as
// that line is the one parsed.
std::optional<KitVersion> parse_node_version(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line =
        trim_white_space(output.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty()) {
      if (line.front() == 'v') line.remove_prefix(1);
      return parse_kit_version(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// A run without a result, a nonzero exit code and an unreadable version all end as Missing, so
// callers cannot tell them apart. The reported version is rebuilt from the parsed parts and
// therefore has no leading "v".
NodeLookup probe_node(const fs::path& executable, const std::optional<std::string>& path_env) {
  process::Command command{.program = executable.string(), .args = {"--version"}};
  if (path_env) command.env.emplace_back("PATH", *path_env);
  auto run = run_with_timeout(std::move(command), kNodeProbeLimitSeconds);
  if (!run || run->exit_code != 0) return node_lookup::Missing{};
  auto version = parse_node_version(run->stdout_tail);
  if (!version) return node_lookup::Missing{};
  // Only the major number counts, so 24.0.0-rc.1 is accepted although it sorts before 24.0.0.
  if (version->major < kMinimumNodeMajor) return node_lookup::TooOld{version->text()};
  return node_lookup::Found{version->text(), executable};
}

std::optional<fs::path> find_in_folder(const fs::path& folder,
                                       std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    fs::path candidate = folder / name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program_in_folders(std::span<const fs::path> folders,
                                                std::string_view name) {
  // The spans passed to find_in_folder point into this array, which must outlive the loop.
  const std::array<std::string_view, 1> names{name};
  for (const fs::path& folder : folders)
    if (auto found = find_in_folder(folder, names)) return found;
  return std::nullopt;
}

NodeLookup find_kit_node(const ChildPathSources& sources) {
  const std::optional<std::string> path = refreshed_path_env(sources);
  if (sources.managed_node_dir) {
    const fs::path managed = *sources.managed_node_dir / "bin" / "node";
    if (is_file(managed)) return probe_node(managed, path);
  }
  // Tested only after the managed runtime, which can be probed without any PATH.
  if (!path) return node_lookup::Missing{};
  const std::vector<fs::path> folders = path_folders(*path);
  if (auto node = find_program_in_folders(folders, "node")) return probe_node(*node, path);
  return node_lookup::Missing{};
}

NodeLookup find_kit_node() {
  return find_kit_node(process_child_path_sources());
}

GsdNodeCheckDto node_check_reply(const NodeLookup& lookup) {
  if (const auto* found = std::get_if<node_lookup::Found>(&lookup)) return {"ok", found->version};
  if (const auto* old = std::get_if<node_lookup::TooOld>(&lookup)) return {"too_old", old->version};
  return {"missing", std::nullopt};
}

rt::Task<Result<GsdNodeCheckDto>> gsd_node_check() {
  auto job = [] { return find_kit_node(); };
  Result<NodeLookup> lookup = co_await rt::run_blocking(std::move(job));
  // A failure here means the job itself broke down, which says nothing about Node.js; it becomes
  // an error and not a "missing" reply.
  if (!lookup) {
    const std::string error = "the background task failed: " + lookup.error().message();
    QB_ERROR(kTarget, "gsd command: gsd_node_check FAILED: " + error);
    co_return fail(ErrorKind::Internal, error);
  }
  GsdNodeCheckDto reply = node_check_reply(*lookup);
  QB_INFO(kTarget,
          fmt::format("gsd command: gsd_node_check returned GsdNodeCheckDto {{ status: {}, "
                      "version: {} }}",
                      debug_quoted(reply.status),
                      reply.version ? "Some(" + debug_quoted(*reply.version) + ")" : "None"));
  co_return reply;
}

}  // namespace qb::gsd
