#pragma once
// Where the GSD kit lives: for each agent CLI runtime of the runtime table,
// the configuration folder it is installed into and the files and entries of
// that folder that belong to it; and the kit's own folders under the
// per-user data folder.
//
//   const RuntimeRow* row = runtime_by_id("codex");
//   RuntimeKitLocation where = runtime_kit_location(*row, home, platform::process_env_reader());
//   ASSIGN_OR_RETURN(KitLocations places, kit_locations());   // work folder removed with it
//
// Nothing here reads or creates anything on disk, except the work folder.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gsd/runtime_table.h"
#include "platform/system_path.h"
#include "util/error.h"

namespace qb::gsd {

// The kit's columns of a runtime row, beside those the chain reads.
struct RuntimeKitColumns {
  // Files inside the configuration folder that the kit writes ("/" separators).
  std::span<const std::string_view> owned_files{};
  // Top-level entries of the configuration folder that belong to the kit; a
  // trailing "/" marks a folder.
  std::span<const std::string_view> top_paths{};
  // Only codex keeps part of the kit in a separate skills folder.
  std::optional<std::string_view> skills_prefix{};
  std::optional<std::string_view> skills_base{};
  std::optional<std::string_view> skills_folder{};
  std::optional<std::string_view> legacy_skills{};
};

const RuntimeKitColumns& kit_columns(const RuntimeRow& row);

// The row whose adapter id is exactly `adapter_id`.
const RuntimeRow* runtime_by_id(std::string_view adapter_id);

// True when the row has a kit runtime (every row but gemini).
bool has_kit_runtime(const RuntimeRow& row);

// Only a path with a leading "/" can move a configuration folder: a relative
// one would name a folder under whatever the working folder happens to be.
bool is_absolute_override(std::string_view value);

// The first of the row's override variables that holds an absolute path,
// else <home>/<config folder>.
std::filesystem::path runtime_config_dir(const RuntimeRow& row, const std::filesystem::path& home,
                                         const platform::EnvReader& env);

struct RuntimeKitLocation {
  std::string adapter_id;
  std::filesystem::path config_dir;
  std::optional<std::string> skills_prefix{};
  std::optional<std::filesystem::path> skills_dir{};
  std::optional<std::filesystem::path> legacy_skills_dir{};
  // <home>/.gsd/defaults.json, shared by codex, cursor and copilot.
  std::optional<std::filesystem::path> gsd_defaults_file{};
  std::span<const std::string_view> owned_files{};
  std::span<const std::string_view> top_paths{};
};

RuntimeKitLocation runtime_kit_location(const RuntimeRow& row, const std::filesystem::path& home,
                                        const platform::EnvReader& env);
// The same with this process's environment as the source of the overrides.
RuntimeKitLocation runtime_kit_location_from_env(const RuntimeRow& row,
                                                 const std::filesystem::path& home);

// The chain's names for the same places.
inline RuntimeKitLocation kit_install_paths(const RuntimeRow& row,
                                            const std::filesystem::path& home,
                                            const platform::EnvReader& env) {
  return runtime_kit_location(row, home, env);
}
inline RuntimeKitLocation kit_install_paths_from_env(const RuntimeRow& row,
                                                     const std::filesystem::path& home) {
  return runtime_kit_location_from_env(row, home);
}

// <local data folder>/gsd and <local data folder>/gsd-backups.
Result<std::filesystem::path> kit_data_dir();
Result<std::filesystem::path> kit_backups_dir();

// A fresh folder "quillbark-gsd-XXXXXX" in the system temporary folder,
// removed with its contents when the last owner lets it go.
class WorkFolder {
 public:
  static Result<WorkFolder> create();
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct KitLocations {
  std::filesystem::path home;
  std::filesystem::path kit_data_dir;
  WorkFolder work;
  // Claude's configuration folder as detection finds it, so that install,
  // revert and detection always look at the same folder.
  std::filesystem::path claude_dir;
  std::filesystem::path backups_dir;
  std::filesystem::path archive_cache;
  std::filesystem::path accepted_licence_file;
  std::filesystem::path recovery_note;
};

// Fails with "cannot resolve home dir", the data folder's error, or
// "cannot create a temp directory: {error}".
Result<KitLocations> kit_locations();
Result<KitLocations> kit_locations(const platform::EnvReader& env);

}  // namespace qb::gsd
