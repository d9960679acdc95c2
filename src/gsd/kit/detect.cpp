/*
 * Works out which kit version an install holds and how it stands against the pinned one. The base
 * is read_installed_version, which reads one VERSION file; compare_with_pin ranks its text.
 * detect_claude_scopes applies the two to a user folder and a project folder, detect_runtime to
 * one row of the runtime table, and the commands turn the results into replies. The commands are
 * coroutines that hand file access and CLI probes to rt::run_blocking, so the awaiting thread does
 * not wait on the disk.
 */
#include "gsd/kit/detect.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "agents/cli_tools/runner.h"
#include "gsd/kit/kit_version.h"
#include "gsd/kit/pathsafe.h"
#include "gsd/kit/pin.h"
#include "gsd/kit/validate.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/debug_quote.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";
// Applied twice in read_recovery_note: to the size lstat reports, and again as the cap of the read
// itself.
constexpr std::uint64_t kRecoveryNoteCap = 65536;

// The spelling used in log lines, which differs from the JSON one ("Matches" here, "matches" in
// replies).
std::string_view log_name(Comparison c) {
  switch (c) {
    case Comparison::None:
      return "None";
    case Comparison::Matches:
      return "Matches";
    case Comparison::Older:
      return "Older";
    case Comparison::Newer:
      return "Newer";
    case Comparison::Unknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "Unknown";
}

std::string_view log_name(RuntimeStatus s) {
  switch (s) {
    case RuntimeStatus::UpToDate:
      return "UpToDate";
    case RuntimeStatus::OutOfDate:
      return "OutOfDate";
    case RuntimeStatus::Newer:
      return "Newer";
    case RuntimeStatus::NotInstalled:
      return "NotInstalled";
    case RuntimeStatus::Broken:
      return "Broken";
    case RuntimeStatus::NotSupported:
      return "NotSupported";
  }
  return "NotSupported";
}

// The Some(...) wrapper keeps a version whose text happens to be None apart from an absent version
// in the log.
std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string debug_install(const std::optional<FoundInstall>& found) {
  if (!found) return "None";
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("Some(FoundInstall {{ version: {}, folder: {} }})",
                     debug_quoted(found->version), debug_quoted(found->folder.string()));
}

// A blank or oversized VERSION file still gives an install here, with the version "unknown", so
// the scope counts as occupied. The folder kept is the configuration folder, not the gsd-core
// folder inside it.
std::optional<FoundInstall> read_scope(std::string_view label, const fs::path& folder) {
  auto version = read_installed_version(label, folder);
  if (!version) return std::nullopt;
  return FoundInstall{std::move(*version), folder};
}

// The form of the note on disk, with snake_case keys. GsdRecoveryDto carries the same facts to the
// caller under camelCase keys, so renaming a key in one does not touch the other.
struct RecoveryNote {
  std::uint64_t schema = 0;
  std::string failed_step;
  std::optional<std::string> pre_change_backup;
  std::string at;
};
QB_JSON_RECORD(RecoveryNote, field("schema", &RecoveryNote::schema),
               field("failed_step", &RecoveryNote::failed_step),
               field("pre_change_backup", &RecoveryNote::pre_change_backup),
               field("at", &RecoveryNote::at))

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  // Trimming only decides whether the text is blank. A text with content is returned as it came,
  // because spaces at its ends may belong to a path.
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

// Keeps two cases apart: "unknown" means a VERSION file is there but tells nothing, while none
// means no install can be claimed. detect_runtime turns the first into OutOfDate or a similar
// state and the second into NotInstalled.
std::optional<std::string> read_installed_version(std::string_view label,
                                                  const fs::path& config_dir) {
  const std::array<std::string, 2> components{"gsd-core", "VERSION"};
  KitFileRead read = read_kit_file(config_dir, components, kVersionFileCap);
  switch (read.kind) {
    case KitFileRead::Kind::Text: {
      std::string_view trimmed = trim_white_space(read.text);
      return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
    }
    // Something is there, so the place must not be reported as empty.
    case KitFileRead::Kind::TooLarge:
      return std::string("unknown");
    // The ordinary case of a runtime without the kit, so it is not logged, unlike the two failures
    // below.
    case KitFileRead::Kind::Absent:
      return std::nullopt;
    // For this kind and the next, read.text is logged as the reason and not used as a version.
    case KitFileRead::Kind::Refused:
      QB_INFO(kTarget, fmt::format("gsd detect: {} refused: {}", label, read.text));
      return std::nullopt;
    case KitFileRead::Kind::Unreadable:
      QB_INFO(kTarget, fmt::format("gsd detect: {} unreadable: {}", label, read.text));
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> installed_kit_version(const RuntimeKitLocation& location) {
  auto version = read_installed_version(location.adapter_id, location.config_dir);
  // detect_runtime does not go through this function and shows the text as found in the file.
  if (version && !is_plain_version(*version)) return std::string("unknown");
  return version;
}

// None stands only for a missing version; a version or pin that does not parse gives Unknown. With
// the pin 1.4.0, a found 1.3.9 orders below it and gives Older, and 1.5.0 gives Newer.
Comparison compare_with_pin(const std::optional<std::string>& version, std::string_view pinned) {
  if (!version) return Comparison::None;
  auto found = parse_kit_version(*version);
  auto pin = parse_kit_version(pinned);
  if (!found || !pin) return Comparison::Unknown;
  auto order = compare_kit_versions(*found, *pin);
  if (order == 0) return Comparison::Matches;
  return order < 0 ? Comparison::Older : Comparison::Newer;
}

ClaudeScopes detect_claude_scopes(const fs::path& home, const std::optional<fs::path>& project,
                                  const platform::EnvReader& env) {
  // Dereferenced without a check: the runtime table must keep a row with the id "claude".
  const RuntimeRow& claude = *runtime_by_id("claude");
  ClaudeScopes scopes;
  scopes.pinned = std::string(kPinnedKitVersion);
  scopes.user = read_scope("User scope", runtime_config_dir(claude, home, env));
  if (project) scopes.project = read_scope("Project scope", *project / ".claude");
  // A project install wins whenever there is one, even if it is older than the user's or its
  // version is unknown.
  const std::optional<FoundInstall>& active = scopes.project ? scopes.project : scopes.user;
  scopes.active = scopes.project ? ActiveScope::Project
                  : scopes.user  ? ActiveScope::User
                                 : ActiveScope::None;
  // The active install and the user install are compared separately, so a project install does not
  // hide the state of the user's. With pin 1.3.0, project 1.3.0 and user 1.2.0, comparison is
  // Matches and user_comparison is Older.
  scopes.comparison = compare_with_pin(
      active ? std::optional<std::string>(active->version) : std::nullopt, scopes.pinned);
  scopes.user_comparison = compare_with_pin(
      scopes.user ? std::optional<std::string>(scopes.user->version) : std::nullopt, scopes.pinned);
  // The path at the start is a fixed label; the folders actually read appear in the user and
  // project parts.
  QB_INFO(kTarget, fmt::format("gsd detect: {} user={} project={} active={}", "~/.claude/gsd-core",
                               debug_install(scopes.user), debug_install(scopes.project),
                               scopes.active == ActiveScope::Project ? "Project"
                               : scopes.active == ActiveScope::User  ? "User"
                                                                     : "None"));
  return scopes;
}

RuntimeDetection detect_runtime(const RuntimeRow& row, const fs::path& home,
                                const platform::EnvReader& env, std::string_view pinned) {
  RuntimeDetection detection{.adapter_id = std::string(row.agent_id)};
  // Leaves with the defaults: status NotSupported, and neither a folder nor a version.
  if (!has_kit_runtime(row)) return detection;
  detection.supported = true;
  detection.config_dir = runtime_config_dir(row, home, env);
  // The folder is already set at this point, so a runtime that turns out not to be installed still
  // reports where its kit would be.
  detection.version = read_installed_version(row.agent_id, *detection.config_dir);
  if (!detection.version) {
    detection.status = RuntimeStatus::NotInstalled;
  } else {
    switch (compare_with_pin(detection.version, pinned)) {
      // Equal version text is not enough for UpToDate: the files are validated too, and a failure
      // there gives Broken. Older and newer installs are not validated, so their status says
      // nothing about whether they are intact.
      case Comparison::Matches: {
        auto valid = validate_kit_install(runtime_kit_location(row, home, env), pinned, false);
        if (valid) {
          detection.status = RuntimeStatus::UpToDate;
        } else {
          QB_INFO(kTarget, fmt::format("gsd detect: runtime {} is at the pin but not intact: {}",
                                       row.agent_id, valid.error().message()));
          detection.status = RuntimeStatus::Broken;
        }
        break;
      }
      case Comparison::Newer:
        detection.status = RuntimeStatus::Newer;
        break;
      // None cannot occur here, since the version was checked above; it is listed to keep the
      // switch complete. An Unknown version is treated like an old one.
      case Comparison::None:
      case Comparison::Older:
      case Comparison::Unknown:
        detection.status = RuntimeStatus::OutOfDate;
        break;
    }
  }
  QB_INFO(kTarget, fmt::format("gsd detect: runtime {} version={} status={}", row.agent_id,
                               debug_option(detection.version), log_name(detection.status)));
  return detection;
}

// Gives one record per row of the runtime table, in table order, including runtimes that are not
// installed or not supported.
std::vector<KitInstallRecord> detect_installed_kits(const fs::path& home,
                                                    const platform::EnvReader& env,
                                                    std::string_view pinned) {
  std::vector<KitInstallRecord> records;
  for (const RuntimeRow& row : gsd_runtime_table()) {
    RuntimeDetection d = detect_runtime(row, home, env, pinned);
    KitInstallRecord record{.agent_id = d.adapter_id};
    // The numbers are written out instead of cast from the enum, so reordering RuntimeStatus
    // cannot change what readers of the records see.
    switch (d.status) {
      case RuntimeStatus::UpToDate:
        record.state = 0;
        break;
      case RuntimeStatus::OutOfDate:
        record.state = 1;
        break;
      case RuntimeStatus::Newer:
        record.state = 2;
        break;
      case RuntimeStatus::NotInstalled:
        record.state = 3;
        break;
      case RuntimeStatus::Broken:
        record.state = 4;
        break;
      case RuntimeStatus::NotSupported:
        record.state = 5;
        break;
    }
    // detect_runtime sets config_dir even when nothing is installed, so the folder is copied only
    // along with a version: a record with a kit_folder has an install.
    if (d.version) {
      record.kit_folder = d.config_dir;
      record.version = d.version;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<KitInstallRecord> list_installed_kits() {
  auto home = platform::resolve_home_dir();
  if (!home) return {};
  return detect_installed_kits(*home, platform::process_env_reader(), kPinnedKitVersion);
}

std::optional<GsdRecoveryDto> read_recovery_note(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in place of the note is no note, whatever it
  // points to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kRecoveryNoteCap) return std::nullopt;
  const std::array<std::string, 1> name{path.filename().string()};
  // The cap is passed again because the file can change between lstat and this read.
  KitFileRead read = read_kit_file(path.parent_path(), name, kRecoveryNoteCap);
  if (read.kind != KitFileRead::Kind::Text) return std::nullopt;
  auto note = json::read<RecoveryNote>(read.text);
  if (!note) return std::nullopt;
  return GsdRecoveryDto{std::move(note->failed_step), std::move(note->pre_change_backup),
                        std::move(note->at)};
}

AgentCliProbe catalogue_cli_probe() {
  return [](std::string_view adapter_id) -> Result<bool> {
    auto cli = cli_tools::parse_cli_id(adapter_id);
    // gsd_detect_runtimes_with logs this error and reports the program as not detected, so an id
    // the catalogue does not know still gets its row.
    if (!cli) return fail(ErrorKind::NotFound, fmt::format("unknown agent id: {}", adapter_id));
    return cli_tools::agent_cli_installed(*cli);
  };
}

rt::Task<Result<GsdDetectDto>> gsd_detect(cmd::State<GsdState> state,
                                          std::optional<std::string> project_path) {
  std::optional<std::string> project = non_blank(project_path);
  // Done before the detection starts, so the state has the new project even if the detection
  // fails. A blank path is passed on as none.
  state->set_current_project(project);
  // The job owns a copy of the path, because it runs on a blocking worker and not in this
  // coroutine's body.
  auto job = [project]() -> Result<GsdDetectDto> {
    // Without a home folder the whole command fails, whereas a missing data folder below only
    // leaves the recovery note out.
    ASSIGN_OR_RETURN(fs::path home, platform::resolve_home_dir());
    std::optional<fs::path> folder;
    if (project) folder = fs::path(*project);
    ClaudeScopes scopes = detect_claude_scopes(home, folder, platform::process_env_reader());
    GsdDetectDto reply{
        .pinned = scopes.pinned,
        .comparison = scopes.comparison,
        .user_comparison = scopes.user_comparison,
    };
    if (scopes.user) reply.user = GsdVersionDto{scopes.user->version};
    if (scopes.project) reply.project = GsdVersionDto{scopes.project->version};
    // With no install in either scope, active stays unset.
    if (scopes.active == ActiveScope::User) reply.active = "user";
    if (scopes.active == ActiveScope::Project) reply.active = "project";
    if (auto data = kit_data_dir()) reply.recovery = read_recovery_note(*data / "recovery.json");
    return reply;
  };
  Result<GsdDetectDto> reply = co_await rt::run_blocking(std::move(job));
  if (!reply) {
    QB_ERROR(kTarget, "gsd command: gsd_detect FAILED: " + reply.error().message());
    co_return reply;
  }
  QB_INFO(kTarget, fmt::format("gsd command: gsd_detect returned comparison={} user_comparison={} "
                               "recovery={}",
                               log_name(reply->comparison), log_name(reply->user_comparison),
                               reply->recovery.has_value()));
  co_return reply;
}

// Works in two stages: one blocking job reads the versions of all runtimes, then each runtime's
// CLI is probed in a job of its own, awaited before the next starts. The rows therefore keep the
// table's order.
rt::Task<Result<std::vector<GsdRuntimeDto>>> gsd_detect_runtimes_with(AgentCliProbe probe) {
  auto job = []() -> Result<std::vector<RuntimeDetection>> {
    ASSIGN_OR_RETURN(fs::path home, platform::resolve_home_dir());
    std::vector<RuntimeDetection> detections;
    for (const RuntimeRow& row : gsd_runtime_table())
      detections.push_back(
          detect_runtime(row, home, platform::process_env_reader(), kPinnedKitVersion));
    return detections;
  };
  Result<std::vector<RuntimeDetection>> detections = co_await rt::run_blocking(std::move(job));
  if (!detections) {
    QB_ERROR(kTarget, "gsd command: gsd_detect_runtimes FAILED: " + detections.error().message());
    co_return std::unexpected(detections.error());
  }
  std::vector<GsdRuntimeDto> rows;
  for (RuntimeDetection& d : *detections) {
    const std::string id = d.adapter_id;
    // Probe and id are captured by copy, so the job does not depend on this loop's variables.
    auto ask = [probe, id] { return probe(id); };
    Result<bool> found = co_await rt::run_blocking(std::move(ask));
    // A failed probe costs only the cli_detected flag; the row is still sent.
    if (!found)
      QB_INFO(kTarget,
              fmt::format("gsd command: no CLI probe for {}: {}", id, found.error().message()));
    // The id was taken from a table row by detect_runtime, which is why the lookup is dereferenced
    // unchecked.
    const RuntimeRow& row = *runtime_by_id(id);
    rows.push_back(GsdRuntimeDto{
        .adapter_id = id,
        .supported = d.supported,
        .cli_detected = found && *found,
        .version = std::move(d.version),
        .pinned = std::string(kPinnedKitVersion),
        .status = d.status,
        .review_lane =
            row.review_lane ? std::optional<std::string>(*row.review_lane) : std::nullopt,
    });
  }
  QB_INFO(kTarget, fmt::format("gsd command: gsd_detect_runtimes returned {} rows", rows.size()));
  co_return rows;
}

rt::Task<Result<std::vector<GsdRuntimeDto>>> gsd_detect_runtimes() {
  return gsd_detect_runtimes_with(catalogue_cli_probe());
}

}  // namespace qb::gsd
