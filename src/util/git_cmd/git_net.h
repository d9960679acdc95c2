#pragma once
// The git runs that reach a remote repository for the user. The connected
// GitHub token is only ever handed to git inside a throw-away scratch
// repository that borrows the project's objects and carries a configuration
// written here: the project's own configuration, hooks, credential helpers
// and URL rewrites never take part in a call that carries the token.
//
//   CO_ASSIGN_OR_RETURN(ScratchRepo scratch,
//                       co_await prepare_scratch_repo(project, url, haves, context));
//   if (co_await screen_scratch_config(scratch, url, context) != ScreenResult::Passed) ...;
//   auto run = co_await run_with_askpass(scratch, args, token, context);

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/process/child.h"
#include "util/rt/task.h"

namespace qb::git::net {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kNetLimit{120};
inline constexpr std::chrono::seconds kScratchMaxAge{240};

// The GitHub web address (scheme and host, no trailing slash): this variable
// when set (a test server), else GitHub's own. Its host is the only place the
// token is ever sent.
inline constexpr std::string_view kGithubWebBaseVar = "QUILLBARK_GITHUB_WEB_BASE";
std::string github_web_base();
std::string github_host();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct GitNetCommand {
  fs::path folder{};
  std::vector<std::string> args{};
  EnvPairs set{};
  std::vector<std::string> remove{};
  // The plain runner's LC_ALL=C LANGUAGE=C.
  bool c_locale = false;
};

struct GitNetOutput {
  std::string out{};
  std::string err{};
  bool success = false;
};

// The narrower outcome of the context's network runner.
struct NetRunOutcome {
  std::string err{};
  std::optional<int> code{};
};

// lenient: no extra variables, the flows may fall back to plain git;
// strict: none and no fallback; custom: extra pairs, strict as well, and a
// local folder accepted as the remote.
enum class EnvMode { Lenient, Strict, Custom };
enum class BindingMode { RequireBound, BindWhenUnbound, Rebind };

using TokenSource = std::function<rt::Task<Result<std::optional<std::string>>>()>;
using NetRunner = std::function<rt::Task<Result<NetRunOutcome>>(GitNetCommand)>;

struct GitNetContext {
  fs::path data_dir{};
  EnvMode mode = EnvMode::Lenient;
  EnvPairs extra{};
  std::optional<std::string> expected_branch{};
  std::optional<std::string> expected_repo{};
  std::optional<std::string> expected_head{};
  std::chrono::milliseconds hook_limit{kNetLimit};
  TokenSource token_source{};
  NetRunner runner{};
  BindingMode binding_mode = BindingMode::BindWhenUnbound;
  // The project's bound owner/name, read before the flow starts.
  std::optional<std::string> bound_repo{};
};
using NetContextPtr = std::shared_ptr<const GitNetContext>;

// The 13 names every network run removes from the inherited environment.
const std::vector<std::string>& net_removed_names();

// The plain runner: the program's environment minus the 13 names, prompts
// off, the C locale when asked, then the command's pairs; 120 s.
rt::Task<Result<GitNetOutput>> run_git_net(GitNetCommand command);

// An isolated run's process: a cleared environment holding only the proxy,
// path, temporary and home variables, with the system configuration off and
// the global one the scratch folder's empty file.
process::Command isolated_git_command(const fs::path& folder);

// The isolated runner: prompts off, the C locale, then the command's pairs.
rt::Task<Result<GitNetOutput>> run_git_isolated(GitNetCommand command);

// The context's network runner in its ordinary form: isolated, exactly the
// command's pairs, the standard error and the exit code.
rt::Task<Result<NetRunOutcome>> ordinary_net_runner(GitNetCommand command);

// Removes every entry of {data}/git-net older than `age`; never fails.
void sweep_stale_git_net(const fs::path& data_dir, std::chrono::seconds age);

// A prepared scratch repository; dropping it removes its folder.
class ScratchRepo {
 public:
  ScratchRepo() = default;
  explicit ScratchRepo(fs::path folder);
  ScratchRepo(ScratchRepo&& other) noexcept;
  ScratchRepo& operator=(ScratchRepo&& other) noexcept;
  ScratchRepo(const ScratchRepo&) = delete;
  ScratchRepo& operator=(const ScratchRepo&) = delete;
  ~ScratchRepo();

  const fs::path& folder() const noexcept { return folder_; }
  fs::path git_dir() const { return folder_ / "s.git"; }
  // "--git-dir=" and the bare repository's path.
  std::string git_dir_arg() const;
  // Removes the folder now (errors ignored).
  void remove();

 private:
  fs::path folder_;
};

using HaveRefs = std::vector<std::pair<std::string, std::string>>;

// Builds the scratch repository for a remote: the project's object format,
// its objects through alternates, its shallow file, the written
// configuration and the have refs. The project's repository is not changed.
rt::Task<Result<ScratchRepo>> prepare_scratch_repo(fs::path project, std::string remote_url,
                                                   HaveRefs haves, NetContextPtr context);

enum class ScreenResult { Passed, Rewritten, Forbidden };
// Re-reads the scratch repository's effective configuration for the URL.
rt::Task<ScreenResult> screen_scratch_config(std::string git_dir_arg, fs::path folder,
                                             std::string remote_url, NetContextPtr context);

// The askpass script: a POSIX sh script (0700) that answers exactly the
// password prompt for x-access-token on the GitHub host with the token file
// once, deleting it, and every other or later prompt with a failure.
std::string askpass_script(const fs::path& folder);
std::string askpass_prompt();

// Runs git in the scratch folder through the context's runner, able to answer
// one password prompt with the token. Errors: a file that could not be
// written, or the runner's failure.
rt::Task<Result<NetRunOutcome>> run_with_askpass(fs::path scratch_folder,
                                                 std::vector<std::string> args,
                                                 std::optional<std::string> token,
                                                 NetContextPtr context);

enum class FailureClass { Auth, Rejected, Other };
FailureClass classify_git_failure(std::string_view stderr_text, bool for_push);

}  // namespace qb::git::net
