#pragma once
// What a dev server runs before anything runs: the project's package manager,
// the folder whose lock file governs its packages, the command per framework
// with the fingerprint the front end keeps, and the install that comes first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/rt/task.h"

namespace qb::play {

enum class PackageManager : std::uint8_t { Npm, Pnpm, Yarn };
std::string_view program_name(PackageManager manager) noexcept;

// pnpm before yarn before npm, by the lock file in the folder.
PackageManager detect_package_manager(const std::filesystem::path& folder);

// The project folder, unless it holds no lock file of its own and lies
// strictly inside the given workspace root (no ".." in either path).
std::filesystem::path package_root(const std::filesystem::path& project,
                                   const std::optional<std::filesystem::path>& workspace_root);
PackageManager project_package_manager(const std::filesystem::path& project,
                                       const std::optional<std::filesystem::path>& workspace_root);
bool node_modules_present(const std::filesystem::path& project,
                          const std::optional<std::filesystem::path>& workspace_root);

// Path equality and containment by components, letter case counting; a
// trailing separator does not count.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` lies strictly below `outer`.
bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);
bool has_parent_step(const std::filesystem::path& p);

struct DevLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // "npm run dev"
  std::string display() const;
};

// next and vite run `<manager> run dev`; generic runs the project's `dev`
// script, else its `start` script, read from its package.json.
Result<DevLaunchSpec> launch_spec(std::string_view framework, PackageManager manager,
                                  const std::filesystem::path& project);

struct DevCommand {
  DevLaunchSpec spec;
  std::string display;
  std::string fingerprint;  // 16 lower-case hex digits
};

// None for "static" and "not_previewable"; "Unsupported framework: …" for
// anything but next, vite and generic.
Result<std::optional<DevCommand>> resolve_dev_command(
    const std::filesystem::path& project, std::string_view framework,
    const std::optional<std::filesystem::path>& workspace_root);

struct InstallPlan {
  std::filesystem::path folder;
  PackageManager manager = PackageManager::Npm;
};
InstallPlan install_plan(const std::filesystem::path& project,
                         const std::optional<std::filesystem::path>& workspace_root);
// "npm install"
std::string install_display(const InstallPlan& plan);

// The last 12 lines of the text (all when fewer), joined with line feeds.
std::string last_lines(std::string_view text);

inline constexpr std::chrono::seconds kInstallLimit{900};

// Runs the plan's install; every failure's text begins with "install_failed: ".
// Past the limit the install's whole process group is ended.
rt::Task<Result<void>> install_first(std::filesystem::path project,
                                     std::optional<std::filesystem::path> workspace_root,
                                     std::chrono::milliseconds limit = kInstallLimit);

// Vite 8 needs Node.js 20.19 or newer: one plain sentence naming both
// versions when the Node.js on the children's PATH is older, none when it is
// new enough or cannot be asked (the start then reports what happens).
rt::Task<std::optional<std::string>> node_too_old_for_vite();

}  // namespace qb::play
