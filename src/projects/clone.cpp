/*
 * Turns a remote git repository into a local folder and, on two of its three routes, into a
 * registered project. Requests are checked before git starts, clone_shallow then fetches the
 * files, and register_new_project writes the rows, so a failed clone never leads to a project in
 * the database. The remix route shares the clone step but skips both the probe and the
 * registration, and answers the folder's path. The three commands at the end look up the pool
 * registry or the documents folder and pass on the default time limits.
 */
#include "projects/clone.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "platform/documents_dir.h"
#include "projects/project_record.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/git_url.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

namespace {

// The error_code overload does not throw when the working directory has been removed or cannot be
// read; the root stands in then, so git still gets a folder to start from.
std::filesystem::path studio_folder() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path("/") : here;
}

// Git starts from the studio's own folder and not from the destination, which may not exist yet.
// The askpass entry is set after the scrub, so nothing the scrub removes can take it away.
process::Command git_run(std::vector<std::string> args) {
  const std::filesystem::path here = studio_folder();
  auto command = git::git_command(here, std::move(args));
  git::scrub_git_env(command, here);
  // A password helper would open a window for a private repository; these
  // clones ask nobody. An empty GIT_ASKPASS also hides core.askPass and
  // SSH_ASKPASS from git.
  git::set_env(command, "GIT_ASKPASS", "");
  return command;
}

// "{verb} spawn failed: {error}" when git did not start; a run that outlived
// its limit is reported as the runner words it.
Error git_start_error(std::string_view verb, const Error& error) {
  // Other errors keep their kind and only gain the prefix, so a caller can still branch on the
  // kind.
  if (error.kind() == ErrorKind::Timeout) return error;
  return Error(error.kind(), fmt::format("git {} spawn failed: {}", verb, error.message()));
}

// Only a non-empty directory or a NUL is refused here. A missing path, or one that names a plain
// file, passes and is left for git to judge.
Result<void> check_clone_destination(const std::string& destination) {
  // Git refuses such a folder too, but only after the reachability test has
  // gone out to the network; say it first.
  if (destination.find('\0') != std::string::npos)
    return fail(ErrorKind::InvalidInput, "invalid destination: the path holds a NUL character");
  std::error_code ec;
  const std::filesystem::path folder(destination);
  // With an error_code, is_empty answers false when the folder cannot be read, so such a folder is
  // refused as not empty.
  if (std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec))
    return fail(ErrorKind::InvalidInput,
                fmt::format("git clone failed: destination path '{}' already exists and is not an "
                            "empty directory",
                            destination));
  return {};
}

// Absent means "claude"; anything else must match an entry of kValidAgentIds exactly, so "Claude"
// fails and the message lists ["claude", "codex", "gemini", "local"].
Result<std::string> resolve_template_agent(const std::optional<std::string>& value) {
  if (!value) return std::string("claude");
  for (std::string_view id : kValidAgentIds)
    if (id == *value) return std::string(id);
  std::string allowed;
  for (std::string_view id : kValidAgentIds) {
    if (!allowed.empty()) allowed += ", ";
    allowed += fmt::format("\"{}\"", id);
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("invalid agent_id '{}': must be one of [{}]", *value, allowed));
}

// The id may become part of a folder name in remix_folder_name, so it is held to 1 to 64 ASCII
// letters, digits, "-" and "_": "a/b" and ".." both fail. The spelled-out ranges do not depend on
// the locale, as isalnum would.
Result<void> check_listing_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return fail(ErrorKind::InvalidInput, "invalid listing id");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return fail(ErrorKind::InvalidInput, "listing id has disallowed characters");
  }
  return {};
}

}  // namespace

std::string template_welcome_text(std::string_view template_name) {
  return fmt::format(
      "Welcome to your new {} project. I'll walk you through the codebase one card at a time — "
      "open the walkthrough card to start.",
      template_name);
}

std::string remix_folder_name(std::string_view clone_url, std::string_view listing_id,
                              std::chrono::system_clock::time_point now) {
  std::string name(listing_id);
  // The listing id set above stays the name when the URL does not parse or its path ends in a
  // slash. A path "acme/game.git" gives "game", and so does "acme/game.git.git", because the
  // suffix is stripped in a loop.
  if (auto url = git::validate_git_url(clone_url)) {
    std::string_view path = url->path;
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) {
      while (last.ends_with(".git")) last.remove_suffix(4);
      // The segment is only a view, so its text is copied into a string that outlives url.
      name = std::string(last);
    }
  }
  // The reentrant localtime_r fills a local struct instead of the shared one behind localtime,
  // which another thread could overwrite. For "game" at 03:04:05 on 2 January 2025 local time the
  // result is "game-20250102-030405". The stamp counts whole seconds, so the same repository
  // remixed twice within one second gets the same name.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{}-{:%Y%m%d-%H%M%S}", name, local);
}

// The strings are taken by value because a coroutine's frame must own what it still reads after a
// co_await; a reference could outlive the caller's string. Success means that git exited with
// zero, and each failure ends the task with its own error kind.
rt::Task<Result<void>> clone_shallow(std::string url, std::string destination,
                                     CloneLimits limits, bool probe_first) {
  if (auto free = check_clone_destination(destination); !free)
    co_return std::unexpected(std::move(free).error());
  if (probe_first) {
    // With --exit-code, ls-remote also fails when the repository has no references, so an empty
    // repository is reported as not reachable. The "--" ends the options, so a URL that begins
    // with a dash is not read as one.
    std::vector<std::string> probe_args = {"ls-remote", "--exit-code", "--", url};
    process::Command probe_run = git_run(std::move(probe_args));
    auto probe = co_await git::run_git(std::move(probe_run), limits.ls_remote);
    // Three failures are told apart in two steps: git that did not start keeps its own error here,
    // while a timeout or a non-zero exit falls through to the Unavailable answer below.
    if (!probe && probe.error().kind() != ErrorKind::Timeout)
      co_return std::unexpected(git_start_error("ls-remote", probe.error()));
    // A server that never answers is as unreachable as one that refuses.
    if (!probe || !probe->success())
      co_return fail(ErrorKind::Unavailable, fmt::format("repository not reachable: {}", url));
  }
  // Depth 1 fetches only the newest commit and, by git's default for shallow clones, only the one
  // branch. The "--" guards the destination as well as the URL.
  std::vector<std::string> clone_args = {"clone", "--depth", "1", "--", url, destination};
  process::Command clone_run = git_run(std::move(clone_args));
  auto cloned = co_await git::run_git(std::move(clone_run), limits.clone);
  if (!cloned) {
    // Timeout is handled first because git_start_error would pass it on without the "git clone
    // failed" prefix. A run that did start and exited non-zero is dealt with below, where git's
    // own stderr becomes the message, made valid UTF-8 first since git may print arbitrary bytes.
    if (cloned.error().kind() == ErrorKind::Timeout)
      co_return fail(ErrorKind::Timeout,
                     fmt::format("git clone failed: {}", cloned.error().message()));
    co_return std::unexpected(git_start_error("clone", cloned.error()));
  }
  if (!cloned->success())
    co_return fail(ErrorKind::Io,
                   fmt::format("git clone failed: {}",
                               trim_white_space(valid_utf8(cloned->stderr_bytes))));
  co_return Result<void>{};
}

// The destination, URL and agent are checked in that order, and the first failure is the one
// reported. If the registration fails after the clone, the cloned folder stays on disk.
rt::Task<Result<CreateResult>> clone_git_project(std::shared_ptr<const db::PoolRegistry> registry,
                                                 CloneGitRequest request, CloneLimits limits) {
  auto folder = check_destination(request.destination);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  // Only the verdict is used; git later receives the URL exactly as the request spelled it.
  if (auto url = git::validate_git_url(request.git_url); !url)
    co_return std::unexpected(std::move(url).error());
  auto agent = resolve_default_agent_id(request.default_agent_id);
  if (!agent) co_return std::unexpected(std::move(agent).error());
  // The folder as git makes it and as it is registered: a typed "~/" stands
  // for the home folder, as for a blank project.
  std::string destination = folder->string();
  // The destination is passed as a copy because the project record below still needs it.
  auto cloned = co_await clone_shallow(request.git_url, destination, limits, true);
  if (!cloned) co_return std::unexpected(std::move(cloned).error());
  // The request has no fields for tier, deploy mode, auth mode or kind, so a cloned project gets
  // these fixed values.
  NewProject project{.path = std::move(destination),
                     .name = request.name,
                     .agent_id = *agent,
                     .quality_tier = "standard",
                     .deploy_mode = "local",
                     .auth_mode = "unspecified",
                     .project_kind = "web",
                     .welcome_text = std::string(kClonedWelcomeText)};
  co_return co_await register_new_project(std::move(registry), std::move(project));
}

// Differs from the plain git route in three ways: the host must be in kTemplateGitHosts, the agent
// comes from the shorter template list, and the project kind may be chosen by the request. All of
// it is settled before the network is touched.
rt::Task<Result<TemplateCloneResult>> clone_template_project(
    std::shared_ptr<const db::PoolRegistry> registry, TemplateCloneRequest request,
    CloneLimits limits) {
  if (auto url = git::validate_git_url_on(request.git_source_url, kTemplateGitHosts,
                                          "not allowlisted");
      !url)
    co_return std::unexpected(std::move(url).error());
  auto folder = check_destination(request.destination);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  auto agent = resolve_template_agent(request.default_agent_id);
  if (!agent) co_return std::unexpected(std::move(agent).error());
  auto kind = resolve_project_kind(request.project_kind);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  std::string destination = folder->string();
  auto cloned = co_await clone_shallow(request.git_source_url, destination, limits, true);
  if (!cloned) co_return std::unexpected(std::move(cloned).error());
  NewProject project{.path = std::move(destination),
                     .name = request.template_name,
                     .agent_id = *agent,
                     .quality_tier = "standard",
                     .deploy_mode = "local",
                     .auth_mode = "unspecified",
                     .project_kind = *kind,
                     .welcome_text = template_welcome_text(request.template_name)};
  auto ids = co_await register_new_project(std::move(registry), std::move(project));
  if (!ids) co_return std::unexpected(std::move(ids).error());
  // The story cards are not stored here; they go back to the caller as they came, next to the new
  // ids.
  co_return TemplateCloneResult{.project_id = std::move(ids->project_id),
                                .conversation_id = std::move(ids->conversation_id),
                                .story = std::move(request.story)};
}

// Nothing is registered, so the answer is just the path of the new folder.
rt::Task<Result<std::string>> remix_listing(std::filesystem::path base, std::string listing_id,
                                            std::string clone_url, CloneLimits limits) {
  if (auto url = git::validate_git_url_on(clone_url, kRemixGitHosts, "host not in allow-list");
      !url)
    co_return std::unexpected(std::move(url).error());
  // This must come before remix_folder_name, which may put the id into the path.
  if (auto id = check_listing_id(listing_id); !id) co_return std::unexpected(std::move(id).error());
  const std::filesystem::path root = base / kRemixRootName;
  const std::filesystem::path folder =
      root / remix_folder_name(clone_url, listing_id, std::chrono::system_clock::now());
  std::error_code ec;
  // Only the shared parent is made here, and one that already exists is no error; git creates the
  // remix's own folder inside it.
  std::filesystem::create_directories(root, ec);
  if (ec)
    co_return fail(ErrorKind::Io, fmt::format("failed to create remix parent dir: {}", ec.message()));
  std::string text = folder.string();
  if (!is_valid_utf8(text))
    co_return fail(ErrorKind::InvalidInput, "destination path is not valid utf-8");
  // Without the probe, an unreachable repository shows up as a failed clone, with kind Io or
  // Timeout instead of Unavailable.
  auto cloned = co_await clone_shallow(clone_url, text, limits, false);
  if (!cloned) co_return std::unexpected(std::move(cloned).error());
  co_return text;
}

rt::Task<Result<CreateResult>> project_clone_git(cmd::AppHandle app, CloneGitRequest payload) {
  // Leaves with the lookup's error when there is no registry, before any check or git run.
  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));
  const CloneLimits limits;
  co_return co_await clone_git_project(std::move(registry), std::move(payload), limits);
}

rt::Task<Result<TemplateCloneResult>> template_clone(cmd::AppHandle app,
                                                     TemplateCloneRequest payload) {
  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));
  const CloneLimits limits;
  co_return co_await clone_template_project(std::move(registry), std::move(payload), limits);
}

// The app handle goes unused because a remix touches no database.
rt::Task<Result<std::string>> discover_remix(cmd::AppHandle /*app*/, std::string listing_id,
                                             std::string clone_url) {
  const CloneLimits limits;
  std::filesystem::path base = platform::documents_dir();
  co_return co_await remix_listing(std::move(base), std::move(listing_id), std::move(clone_url),
                                   limits);
}

}  // namespace qb::projects
