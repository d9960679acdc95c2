/*
 * Works out where each runtime keeps its kit and where this program keeps its own kit data. Fixed
 * tables, chosen by agent id, give the relative names; runtime_kit_location joins them with the
 * home folder and any environment override into a RuntimeKitLocation. Separately, kit_locations
 * derives the data paths and creates a temporary WorkFolder. That folder moves into the returned
 * KitLocations and is deleted along with it, so the result must outlive any use of the folder.
 */
#include "gsd/kit/kit_locations.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/data_dirs.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

// Names are relative to the configuration folder, and take_install_inventory looks up each one.
// The array size must match the list: too small does not compile, and too large leaves empty names
// at the end.
constexpr std::array<std::string_view, 15> kClaudeOwned = {
    ".gsd-profile",
    ".gsd-source",
    "gsd-file-manifest.json",
    "gsd-install-state.json",
    "hooks/lib/cli-exit.js",
    "hooks/lib/dispatch-identity.js",
    "hooks/lib/exit-code-registry.js",
    "hooks/lib/filename-classification.js",
    "hooks/lib/git-probe.js",
    "hooks/lib/hook-exit.js",
    "hooks/lib/isolation-deny-reason.js",
    "hooks/lib/isolation-sentinel.js",
    "hooks/package.json",
    "scripts/changeset/README.md",
    "settings.json",
};
constexpr std::array<std::string_view, 11> kCodexOwned = {
    ".gsd-profile",
    "config.toml",
    "gsd-file-manifest.json",
    "gsd-install-state.json",
    "hooks/gsd-check-update-worker.js",
    "hooks/gsd-check-update.cmd",
    "hooks/gsd-check-update.js",
    "hooks/managed-hooks-registry.cjs",
    "hooks/package.json",
    "hooks.json",
    "scripts/changeset/README.md",
};
constexpr std::array<std::string_view, 19> kCursorOwned = {
    ".gsd-profile",
    "gsd-file-manifest.json",
    "gsd-install-state.json",
    "hooks/gsd-cursor-post-tool.js",
    "hooks/gsd-cursor-pre-tool.js",
    "hooks/gsd-cursor-session-start.js",
    "hooks/gsd-cursor-stop.js",
    "hooks/gsd-cursor-subagent-start.js",
    "hooks/gsd-cursor-subagent-stop.js",
    "hooks/lib/cli-exit.js",
    "hooks/lib/cursor-workspace.js",
    "hooks/lib/dispatch-identity.js",
    "hooks/lib/exit-code-registry.js",
    "hooks/lib/hook-exit.js",
    "hooks/lib/isolation-deny-reason.js",
    "hooks/lib/isolation-sentinel.js",
    "hooks/package.json",
    "hooks.json",
    "scripts/changeset/README.md",
};
constexpr std::array<std::string_view, 6> kCopilotOwned = {
    ".gsd-profile",           "copilot-instructions.md", "gsd-file-manifest.json",
    "gsd-install-state.json", "hooks/gsd-session.json",  "scripts/changeset/README.md",
};

// A trailing slash marks a folder; the other names are single files.
constexpr std::array<std::string_view, 10> kClaudeTop = {
    ".gsd-profile",
    ".gsd-source",
    ".gsd-staging/",
    "agents/",
    "gsd-core/",
    "gsd-file-manifest.json",
    "gsd-install-state.json",
    "hooks/",
    "scripts/",
    "settings.json",
};
constexpr std::array<std::string_view, 10> kCodexTop = {
    ".gsd-profile",           ".gsd-staging/",          "agents/", "config.toml", "gsd-core/",
    "gsd-file-manifest.json", "gsd-install-state.json", "hooks/",  "hooks.json",  "scripts/",
};
constexpr std::array<std::string_view, 9> kCursorTop = {
    ".gsd-profile",           ".gsd-staging/", "agents/",    "gsd-core/", "gsd-file-manifest.json",
    "gsd-install-state.json", "hooks/",        "hooks.json", "scripts/",
};
constexpr std::array<std::string_view, 9> kCopilotTop = {
    ".gsd-profile",
    ".gsd-staging/",
    "agents/",
    "copilot-instructions.md",
    "gsd-core/",
    "gsd-file-manifest.json",
    "gsd-install-state.json",
    "hooks/",
    "scripts/",
};

const RuntimeKitColumns kClaudeColumns{kClaudeOwned, kClaudeTop};
// The only columns with skills outside the configuration folder: runtime_kit_location turns them
// into .agents/skills under the home folder, plus an older "skills" folder inside the
// configuration folder.
const RuntimeKitColumns kCodexColumns{kCodexOwned, kCodexTop, "skills/",
                                      ".agents",   "skills",  "skills"};
const RuntimeKitColumns kCursorColumns{kCursorOwned, kCursorTop};
const RuntimeKitColumns kCopilotColumns{kCopilotOwned, kCopilotTop};
const RuntimeKitColumns kNoColumns{};

}  // namespace

const RuntimeKitColumns& kit_columns(const RuntimeRow& row) {
  if (row.agent_id == "claude") return kClaudeColumns;
  if (row.agent_id == "codex") return kCodexColumns;
  if (row.agent_id == "cursor") return kCursorColumns;
  if (row.agent_id == "copilot") return kCopilotColumns;
  // An agent id without a table is not an error; its location still gets a configuration folder,
  // but no owned files or top paths.
  return kNoColumns;
}

const RuntimeRow* runtime_by_id(std::string_view adapter_id) {
  return gsd_runtime_for(adapter_id);
}

bool has_kit_runtime(const RuntimeRow& row) {
  return !row.runtime.empty();
}

// A relative value is rejected because its meaning would change with the working directory. "~/x"
// fails as well, since nothing here expands the tilde.
bool is_absolute_override(std::string_view value) {
  return !value.empty() && value.front() == '/';
}

// The first absolute override wins, in the row's order, and unusable ones are passed over: with
// "conf" in the first variable and "/opt/c" in the second, the result is /opt/c. An empty reader
// skips the overrides altogether.
fs::path runtime_config_dir(const RuntimeRow& row, const fs::path& home,
                            const platform::EnvReader& env) {
  if (env) {
    for (std::string_view name : row.env_overrides) {
      std::optional<std::string> value = env(name);
      if (value && is_absolute_override(*value)) return fs::path(*value);
    }
  }
  return home / row.config_folder;
}

RuntimeKitLocation runtime_kit_location(const RuntimeRow& row, const fs::path& home,
                                        const platform::EnvReader& env) {
  const RuntimeKitColumns& columns = kit_columns(row);
  RuntimeKitLocation location{
      .adapter_id = std::string(row.agent_id),
      .config_dir = runtime_config_dir(row, home, env),
      .owned_files = columns.owned_files,
      .top_paths = columns.top_paths,
  };
  // The prefix stands for all three skills columns, so a row that sets it must set the base and
  // folder too, as both are dereferenced here. This folder hangs off the home folder, so an
  // override of the configuration folder does not move it, whereas the legacy folder below does
  // follow the override.
  if (columns.skills_prefix) {
    location.skills_prefix = std::string(*columns.skills_prefix);
    location.skills_dir = home / *columns.skills_base / *columns.skills_folder;
  }
  if (columns.legacy_skills)
    location.legacy_skills_dir = location.config_dir / *columns.legacy_skills;
  // The defaults file sits in the home folder, at the same path for every runtime that gets one;
  // Claude and rows without a kit runtime get none.
  if (has_kit_runtime(row) && row.agent_id != "claude")
    location.gsd_defaults_file = home / ".gsd" / "defaults.json";
  return location;
}

RuntimeKitLocation runtime_kit_location_from_env(const RuntimeRow& row, const fs::path& home) {
  return runtime_kit_location(row, home, platform::process_env_reader());
}

Result<fs::path> kit_data_dir() {
  ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
  return data / "gsd";
}

Result<fs::path> kit_backups_dir() {
  ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
  return data / "gsd-backups";
}

Result<WorkFolder> WorkFolder::create() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(ErrorKind::Io, "cannot create a temp directory: " + ec.message());
  // mkdtemp makes the folder 0700 and never reuses an existing name, so two
  // operations at once always get folders of their own.
  std::string pattern = (temp / "quillbark-gsd-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer, so afterwards the pattern holds the real folder
  // name.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(ErrorKind::Io, "cannot create a temp directory: " + errno_text(errno));
  return WorkFolder(fs::path(pattern));
}

// A moved-from path has no guaranteed value, so it is cleared by hand. Empty means "owns nothing",
// and without this both destructors could remove the same folder.
WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    // The old folder passes to a local whose destructor deletes it at the end of this block.
    // Without the self-assignment test, moving an object onto itself would delete the folder it
    // still needs.
    WorkFolder gone(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  // A destructor must not throw, so removal uses the error_code form and the result is dropped; a
  // folder that cannot be removed stays behind. remove_all deletes links themselves, not what they
  // point to.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<KitLocations> kit_locations(const platform::EnvReader& env) {
  ASSIGN_OR_RETURN(fs::path home, platform::resolve_home_dir());
  ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
  // Created after the two lookups that can fail, so their errors leave no temporary folder behind.
  ASSIGN_OR_RETURN(WorkFolder work, WorkFolder::create());
  // These names repeat the ones in kit_data_dir and kit_backups_dir. Change them together, or
  // callers of the two routes would look in different folders.
  fs::path kit_data = data / "gsd";
  fs::path claude_dir = runtime_config_dir(*runtime_by_id("claude"), home, env);
  return KitLocations{
      .home = home,
      .kit_data_dir = kit_data,
      .work = std::move(work),
      .claude_dir = std::move(claude_dir),
      .backups_dir = data / "gsd-backups",
      .archive_cache = kit_data / "tarballs",
      .accepted_licence_file = kit_data / "accepted-licence.json",
      .recovery_note = kit_data / "recovery.json",
  };
}

Result<KitLocations> kit_locations() {
  return kit_locations(platform::process_env_reader());
}

}  // namespace qb::gsd
