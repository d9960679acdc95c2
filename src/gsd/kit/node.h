#pragma once
// Finding a Node.js the kit can run under (24 or newer): the studio's own
// runtime first, else the first "node" on the refreshed PATH.
//
//   NodeLookup node = find_kit_node();
//   if (auto* found = std::get_if<node_lookup::Found>(&node)) run(found->path);
//
// Blocking: each probe starts one child with a 15 s limit.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gsd/kit/child_run.h"
#include "gsd/kit/kit_version.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::gsd {

inline constexpr std::uint64_t kMinimumNodeMajor = 24;
inline constexpr std::uint32_t kNodeProbeLimitSeconds = 15;

namespace node_lookup {
struct Missing {};
struct TooOld {
  std::string version;
};
struct Found {
  std::string version;
  std::filesystem::path path;
};
}  // namespace node_lookup

// The probe of one candidate: Missing stands for "not usable".
using NodeLookup = std::variant<node_lookup::Missing, node_lookup::TooOld, node_lookup::Found>;

// The first line of the output that is not blank, trimmed, one leading "v"
// removed, as a version; later lines are never tried.
std::optional<KitVersion> parse_node_version(std::string_view output);

// Runs the executable with "--version" (and the PATH, when given).
NodeLookup probe_node(const std::filesystem::path& executable,
                      const std::optional<std::string>& path_env);
// The chain's name for the same probe.
inline NodeLookup node_version_check(const std::filesystem::path& executable,
                                     const std::optional<std::string>& path_env) {
  return probe_node(executable, path_env);
}

// The folder joined with the first of the names that is a file there.
std::optional<std::filesystem::path> find_in_folder(const std::filesystem::path& folder,
                                                    std::span<const std::string_view> names);
// The first folder, in order, holding the file, joined with its name.
std::optional<std::filesystem::path> find_program_in_folders(
    std::span<const std::filesystem::path> folders, std::string_view name);

// The managed runtime's node when it is a file (probed whatever it answers),
// else the first "node" on the refreshed PATH; nothing found is Missing.
NodeLookup find_kit_node(const ChildPathSources& sources);
NodeLookup find_kit_node();

struct GsdNodeCheckDto {
  std::string status;  // "ok", "missing" or "too_old"
  std::optional<std::string> version{};
};
QB_JSON_RECORD(GsdNodeCheckDto, field("status", &GsdNodeCheckDto::status),
               field("version", &GsdNodeCheckDto::version))

GsdNodeCheckDto node_check_reply(const NodeLookup& lookup);

// The command.
rt::Task<Result<GsdNodeCheckDto>> gsd_node_check();

}  // namespace qb::gsd
