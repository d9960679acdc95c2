#pragma once
// Which GSD kit version each place holds, against the pinned one: the claude
// runtime from the point of view of an open project (gsd_detect), every
// runtime of the table (gsd_detect_runtimes), and the chain's list of
// installs (detect_installed_kits). Nothing here writes to a runtime folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "gsd/kit/kit_locations.h"
#include "gsd/kit_state.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::gsd {

enum class Comparison : std::uint8_t { None, Matches, Older, Newer, Unknown };
QB_JSON_ENUM(Comparison, {Comparison::None, "none"}, {Comparison::Matches, "matches"},
             {Comparison::Older, "older"}, {Comparison::Newer, "newer"},
             {Comparison::Unknown, "unknown"})

enum class RuntimeStatus : std::uint8_t {
  UpToDate,
  OutOfDate,
  Newer,
  NotInstalled,
  Broken,
  NotSupported
};
QB_JSON_ENUM(RuntimeStatus, {RuntimeStatus::UpToDate, "upToDate"},
             {RuntimeStatus::OutOfDate, "outOfDate"}, {RuntimeStatus::Newer, "newer"},
             {RuntimeStatus::NotInstalled, "notInstalled"}, {RuntimeStatus::Broken, "broken"},
             {RuntimeStatus::NotSupported, "notSupported"})

// The trimmed text of "gsd-core/VERSION" under the folder; "unknown" when it
// is blank or over 64 bytes; none when it cannot be read (logged with the label).
std::optional<std::string> read_installed_version(std::string_view label,
                                                  const std::filesystem::path& config_dir);
// The same, with a text that is not a plain version turned into "unknown".
std::optional<std::string> installed_kit_version(const RuntimeKitLocation& location);

Comparison compare_with_pin(const std::optional<std::string>& version, std::string_view pinned);

struct FoundInstall {
  std::string version;
  std::filesystem::path folder;
};

enum class ActiveScope : std::uint8_t { None, User, Project };

struct ClaudeScopes {
  std::optional<FoundInstall> user{};
  std::optional<FoundInstall> project{};
  ActiveScope active = ActiveScope::None;
  Comparison comparison = Comparison::None;
  Comparison user_comparison = Comparison::None;
  std::string pinned;
};

// The user install is read from claude's configuration folder as the
// environment places it; the project install from <project>/.claude.
ClaudeScopes detect_claude_scopes(const std::filesystem::path& home,
                                  const std::optional<std::filesystem::path>& project,
                                  const platform::EnvReader& env);

struct RuntimeDetection {
  std::string adapter_id;
  bool supported = false;
  std::optional<std::filesystem::path> config_dir{};
  std::optional<std::string> version{};
  RuntimeStatus status = RuntimeStatus::NotSupported;
};

RuntimeDetection detect_runtime(const RuntimeRow& row, const std::filesystem::path& home,
                                const platform::EnvReader& env, std::string_view pinned);

// The chain's view of one install: state 0 at the pin and intact, 1 older
// (or an unreadable version), 2 newer, 3 not installed, 4 at the pin but not
// intact, 5 no kit runtime for the agent.
struct KitInstallRecord {
  std::string agent_id;
  std::optional<std::filesystem::path> kit_folder{};
  std::optional<std::string> version{};
  std::uint8_t state = 3;
};

std::vector<KitInstallRecord> detect_installed_kits(const std::filesystem::path& home,
                                                    const platform::EnvReader& env,
                                                    std::string_view pinned);
// For this user and process; empty when the home folder cannot be resolved.
std::vector<KitInstallRecord> list_installed_kits();

struct GsdVersionDto {
  std::string version;
};
QB_JSON_RECORD(GsdVersionDto, field("version", &GsdVersionDto::version))

struct GsdRecoveryDto {
  std::string failed_step;
  std::optional<std::string> pre_change_backup{};
  std::string at;
};
QB_JSON_RECORD(GsdRecoveryDto, field("failedStep", &GsdRecoveryDto::failed_step),
               field("preChangeBackup", &GsdRecoveryDto::pre_change_backup),
               field("at", &GsdRecoveryDto::at))

struct GsdDetectDto {
  std::optional<GsdVersionDto> user{};
  std::optional<GsdVersionDto> project{};
  std::optional<std::string> active{};  // "user" or "project"
  std::string pinned;
  Comparison comparison = Comparison::None;
  Comparison user_comparison = Comparison::None;
  std::optional<GsdRecoveryDto> recovery{};
};
QB_JSON_RECORD(GsdDetectDto, field("user", &GsdDetectDto::user),
               field("project", &GsdDetectDto::project), field("active", &GsdDetectDto::active),
               field("pinned", &GsdDetectDto::pinned),
               field("comparison", &GsdDetectDto::comparison),
               field("userComparison", &GsdDetectDto::user_comparison),
               field("recovery", &GsdDetectDto::recovery))

// The recovery note at `path`, when it is a plain file of at most 64 KiB
// that parses; anything else is no note.
std::optional<GsdRecoveryDto> read_recovery_note(const std::filesystem::path& path);

struct GsdRuntimeDto {
  std::string adapter_id;
  bool supported = false;
  bool cli_detected = false;
  std::optional<std::string> version{};
  std::string pinned;
  RuntimeStatus status = RuntimeStatus::NotSupported;
  std::optional<std::string> review_lane{};
};
QB_JSON_RECORD(GsdRuntimeDto, field("adapterId", &GsdRuntimeDto::adapter_id),
               field("supported", &GsdRuntimeDto::supported),
               field("cliDetected", &GsdRuntimeDto::cli_detected),
               field("version", &GsdRuntimeDto::version), field("pinned", &GsdRuntimeDto::pinned),
               field("status", &GsdRuntimeDto::status),
               field("reviewLane", &GsdRuntimeDto::review_lane))

// Whether the agent's program is installed; an error counts as not found.
using AgentCliProbe = std::function<Result<bool>(std::string_view adapter_id)>;
// Until agent program detection is shared, the agent-program catalogue's own
// lookup (the program found on the PATH as new sessions see it).
AgentCliProbe catalogue_cli_probe();

// The commands.
rt::Task<Result<GsdDetectDto>> gsd_detect(cmd::State<GsdState> state,
                                          std::optional<std::string> project_path);
rt::Task<Result<std::vector<GsdRuntimeDto>>> gsd_detect_runtimes();
rt::Task<Result<std::vector<GsdRuntimeDto>>> gsd_detect_runtimes_with(AgentCliProbe probe);

}  // namespace qb::gsd
