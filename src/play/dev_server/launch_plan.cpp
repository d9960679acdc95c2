/*
 * Decides from a project's files how its dev server is launched and how its packages are
 * installed. The choice rests on one folder, the package root, which is the project or its
 * workspace root; the lock file found there selects the package manager for both the script and
 * the install. The script runs in the project folder, whereas the install runs in the package
 * root. Paths are compared by their parts as written, without resolving links or "..". The two
 * coroutines at the end run child processes: one installs, the other checks the Node.js version.
 */
#include "play/dev_server/launch_plan.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agents/child_env.h"
#include "agents/cli_tools/runner.h"
#include "agents/npm_shim.h"
#include "log/log.h"
#include "util/hashed_copy.h"
#include "util/process/child.h"
#include "util/process/line_reader.h"
#include "util/semver.h"
#include "util/text.h"

namespace qb::play {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLifecycleTarget = "dev_server::lifecycle";
// A new name here counts both as a sign of a project's own package root and as input to the
// fingerprint. The order matters too: a folder with two lock files would hash differently if the
// names were swapped.
constexpr std::array<std::string_view, 4> kLockFiles = {"pnpm-lock.yaml", "yarn.lock",
                                                         "package-lock.json",
                                                         "npm-shrinkwrap.json"};

// The error_code overload keeps an unreadable or missing path from throwing; it simply counts as
// no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_lock_file(const fs::path& folder) {
  for (std::string_view name : kLockFiles)
    if (is_file(folder / name)) return true;
  return false;
}

// Drops the empty part that a trailing slash produces, so /a/b/ and /a/b both give "/", "a", "b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// "15 minutes", "1 second".
std::string spoken(std::chrono::milliseconds limit) {
  // Minutes are used only for whole ones: 900000 ms gives "15 minutes", while 90000 ms leaves a
  // remainder and gives "90 seconds". Fractions of a second are cut off.
  const auto minutes = limit.count() / 60000;
  if (minutes > 0 && limit.count() % 60000 == 0)
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  const auto seconds = limit.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::string_view program_name(PackageManager manager) noexcept {
  switch (manager) {
    case PackageManager::Pnpm:
      return "pnpm";
    case PackageManager::Yarn:
      return "yarn";
    case PackageManager::Npm:
      break;
  }
  return "npm";
}

bool same_folder(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole parts, not characters: /a/bc is not inside /a/b. A folder is not inside itself.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  // Also guards the comparison below, which reads as many parts of inner as outer has.
  if (in.size() <= out.size()) return false;
  return std::equal(out.begin(), out.end(), in.begin());
}

bool has_parent_step(const fs::path& p) {
  for (const fs::path& part : p)
    if (part == "..") return true;
  return false;
}

// The order decides when several lock files are present: pnpm wins over yarn. Without either, the
// answer is npm, even if there is no lock file at all.
PackageManager detect_package_manager(const fs::path& folder) {
  if (is_file(folder / "pnpm-lock.yaml")) return PackageManager::Pnpm;
  if (is_file(folder / "yarn.lock")) return PackageManager::Yarn;
  return PackageManager::Npm;
}

// Picks the folder whose lock file and node_modules count for the project. A project with its own
// lock file stands alone, even inside a workspace. Otherwise /repo/apps/web with workspace root
// /repo gives /repo.
fs::path package_root(const fs::path& project, const std::optional<fs::path>& workspace_root) {
  if (!workspace_root) return project;
  if (has_lock_file(project)) return project;
  // A ".." step could make an outside folder look as if it were inside, so either path having one
  // falls back to the project.
  if (!has_parent_step(project) && !has_parent_step(*workspace_root) &&
      !same_folder(project, *workspace_root) && strictly_inside(project, *workspace_root))
    return *workspace_root;
  return project;
}

PackageManager project_package_manager(const fs::path& project,
                                       const std::optional<fs::path>& workspace_root) {
  return detect_package_manager(package_root(project, workspace_root));
}

// Packages installed at the workspace root count as present for a project below it. Only the
// folder's existence is tested, not what it holds.
bool node_modules_present(const fs::path& project, const std::optional<fs::path>& workspace_root) {
  if (is_dir(project / "node_modules")) return true;
  const fs::path root = package_root(project, workspace_root);
  return !same_folder(root, project) && is_dir(root / "node_modules");
}

// Joined with spaces and without quoting, so the text is for reading; the launch uses program and
// args separately.
std::string DevLaunchSpec::display() const {
  std::string out = program;
  for (const std::string& arg : args) out += " " + arg;
  return out;
}

namespace {

// A script that is missing, not a string or made of white space counts as absent.
bool non_blank_string(const boost::json::object& scripts, std::string_view name) {
  const auto* value = scripts.if_contains(name);
  return value && value->is_string() && !trim_white_space(std::string_view(value->as_string())).empty();
}

// Reads package.json to find the script to run, preferring "dev" over "start". With npm and a
// "dev" entry the result is "npm run dev" in the project folder.
Result<DevLaunchSpec> generic_spec(PackageManager manager, const fs::path& project) {
  const fs::path file = project / "package.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const std::error_code ec(errno, std::generic_category());
    return fail(ErrorKind::NotFound, "GenericNpmAdapter: cannot read " + file.string() + ": " +
                                         ec.message() + " (no package.json to derive a dev script)");
  }
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec)
    return fail(ErrorKind::InvalidInput,
                "GenericNpmAdapter: " + file.string() + " is not valid JSON: " + ec.message());
  DevLaunchSpec spec{std::string(program_name(manager)), {"run"}, project};
  // Each step passes a null pointer on, so a document that is not an object, or has no scripts
  // object, ends in the same final error as one without either script.
  const auto* root = doc.if_object();
  const auto* scripts_value = root ? root->if_contains("scripts") : nullptr;
  const auto* scripts = scripts_value ? scripts_value->if_object() : nullptr;
  if (scripts && non_blank_string(*scripts, "dev")) {
    spec.args.emplace_back("dev");
    return spec;
  }
  if (scripts && non_blank_string(*scripts, "start")) {
    spec.args.emplace_back("start");
    return spec;
  }
  return fail(ErrorKind::InvalidInput,
              "GenericNpmAdapter: " + file.string() +
                  " has neither a `scripts.dev` nor a `scripts.start` entry; nothing to run for "
                  "the preview dev server");
}

}  // namespace

// Only the generic framework needs package.json to be read; other names get "run dev" unchecked.
// Rejecting unknown names is left to the caller.
Result<DevLaunchSpec> launch_spec(std::string_view framework, PackageManager manager,
                                  const fs::path& project) {
  if (framework == "generic") return generic_spec(manager, project);
  return DevLaunchSpec{std::string(program_name(manager)), {"run", "dev"}, project};
}

Result<std::optional<DevCommand>> resolve_dev_command(const fs::path& project,
                                                      std::string_view framework,
                                                      const std::optional<fs::path>& workspace_root) {
  // An empty optional means that there is no command to run, which callers must keep apart from an
  // error.
  if (framework == "static" || framework == "not_previewable")
    return std::optional<DevCommand>{};
  if (framework != "next" && framework != "vite" && framework != "generic")
    return fail(ErrorKind::InvalidInput, "Unsupported framework: " + std::string(framework));
  auto spec = launch_spec(framework, project_package_manager(project, workspace_root), project);
  if (!spec) return std::unexpected(spec.error());
  // Each part ends with a zero byte, so no two sequences of parts hash alike.
  std::string framed;
  const auto part = [&](std::string_view text) {
    framed.append(text);
    framed.push_back('\0');
  };
  // Changing this tag changes every fingerprint, so those handed out earlier stop matching.
  part("quillbark-dev-command-v1");
  part(spec->program);
  for (const std::string& arg : spec->args) part(arg);
  // The folder is part of the hash, so the same script in two projects gets two fingerprints. Its
  // bytes are repaired first, since a path need not be valid UTF-8.
  part(process::repair_utf8(spec->cwd.string()));
  // Lock files enter by name, not by content: adding yarn.lock changes the fingerprint, while
  // editing it does not. The label keeps a file in the project apart from one of the same name in
  // the root.
  const auto locks = [&](std::string_view label, const fs::path& folder) {
    for (std::string_view name : kLockFiles)
      if (is_file(folder / name)) part(std::string(label) + ":" + std::string(name));
  };
  locks("project", project);
  if (const fs::path root = package_root(project, workspace_root); !same_folder(root, project))
    locks("root", root);
  // Keeps 16 hex digits of the digest, that is 64 of its 256 bits.
  DevCommand command{*spec, spec->display(), sha256_hex(framed).substr(0, 16)};
  return std::optional<DevCommand>(std::move(command));
}

InstallPlan install_plan(const fs::path& project, const std::optional<fs::path>& workspace_root) {
  return {package_root(project, workspace_root), project_package_manager(project, workspace_root)};
}

std::string install_display(const InstallPlan& plan) {
  return std::string(program_name(plan.manager)) + " install";
}

// Returns at most the last twelve lines. A final newline adds no empty line: "a\nb\n" counts as
// two. Empty text gives an empty string.
std::string last_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The paths are taken by value so that they stay valid while the coroutine is suspended. Failure
// messages begin with "install_failed:", whatever the cause.
rt::Task<Result<void>> install_first(fs::path project, std::optional<fs::path> workspace_root,
                                     std::chrono::milliseconds limit) {
  const InstallPlan plan = install_plan(project, workspace_root);
  const std::string display = install_display(plan);
  QB_INFO(kLifecycleTarget, "play: installing project packages before the first start",
          {"program", program_name(plan.manager)}, {"cwd", plan.folder.string()});
  const auto search = cli_tools::process_program_search();
  const agents::ResolvedProgram resolved = agents::resolve_npm_shim(program_name(plan.manager), search);
  // The resolved program may need arguments of its own in front, so "install" is appended after
  // them.
  process::Command command{.program = resolved.program, .args = resolved.leading_args,
                           .cwd = plan.folder};
  command.args.emplace_back("install");
  // Asks for plain output, since its last lines are quoted in the failure message.
  command.env = {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}};
  agents::apply_refreshed_path(command, search);
  process::RunOptions options{.limit = limit, .kill_group_on_exit = true};
  auto run = co_await process::run_to_completion(std::move(command), std::move(options));
  // No result means that the install did not run to its end: it timed out, could not be run, or
  // failed in another way. An install that ran and failed is handled further down by its exit
  // status.
  if (!run) {
    if (run.error().kind() == ErrorKind::Timeout)
      co_return fail(ErrorKind::Timeout,
                     "install_failed: `" + display + "` did not finish in " + spoken(limit) + ".");
    if (run.error().kind() == ErrorKind::NotFound || run.error().kind() == ErrorKind::Io)
      co_return fail(run.error().kind(), "install_failed: Quillbark could not run `" + display +
                                             "` (resolved program: " + resolved.program +
                                             "): " + run.error().message());
    co_return fail(run.error().kind(), "install_failed: " + run.error().message());
  }
  if (run->status.success()) co_return Result<void>{};
  // The exit code as a number; a signal-ended install has none.
  const std::string how = run->status.code ? "exit " + std::to_string(*run->status.code)
                                           : "ended by signal " +
                                                 std::to_string(run->status.signal.value_or(0));
  // Standard error follows standard output here, so when both are long the quoted lines come from
  // standard error.
  co_return fail(ErrorKind::Io, "install_failed: `" + display + "` failed (" + how + ").\n" +
                                    last_lines(process::repair_utf8(run->out) + "\n" +
                                               process::repair_utf8(run->err)));
}

// Gives a message only when the version was read and is too old. A missing Node.js, a failed or
// slow run, or output that cannot be parsed gives nothing, and the start goes on.
rt::Task<std::optional<std::string>> node_too_old_for_vite() {
  const auto search = cli_tools::process_program_search();
  process::Command command{.program = agents::resolve_npm_shim("node", search).program,
                           .args = {"--version"}};
  agents::apply_refreshed_path(command, search);
  auto run = co_await process::run_to_completion(std::move(command),
                                                 {.limit = std::chrono::seconds(10)});
  if (!run || !run->status.success()) co_return std::nullopt;
  const auto found = parse_node_version(run->out);
  if (!found) co_return std::nullopt;
  const SemVer needed{.major = 20, .minor = 19, .patch = 0, .pre_release = {}, .build = {}};
  // For example, 20.18.3 ranks below 20.19.0 and gets the message, while 22.1.0 passes.
  if (compare_semver(*found, needed) >= 0) co_return std::nullopt;
  co_return "The game's dev server needs Node.js 20.19 or newer, and the Node.js found is " +
      std::to_string(found->major) + "." + std::to_string(found->minor) + "." +
      std::to_string(found->patch) + ".";
}

}  // namespace qb::play
