/*
 * Fills a project folder with its first files and puts it under git, in two separate flows. The
 * scaffold checks the destination, writes the requested starter files, then runs init, add and
 * commit, and reports git trouble as a warning inside a successful result. The first checkpoint
 * looks up an existing project's folder, makes a commit only if there is none yet, and records an
 * outcome that tells the ways of failing apart. Both create .gitignore only when it is absent,
 * pass the repository's filter switches to add and commit, and can supply a fallback commit
 * identity.
 */
#include "projects/scaffold.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "build_flavour.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "core/project_files/no_follow_files.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/relative_path.h"
#include "core/project_files/root_owner.h"
#include "history/checkpoint/checkpoint_git.h"
#include "log/log.h"
#include "projects/create.h"
#include "projects/design_seed.h"
#include "projects/git_identity.h"
#include "util/git_cmd/git_runner.h"
#include "util/json/codec.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete in the git step coroutines; the
// pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::json {

// Only the web kind is told apart: `"web"` and `{"web": {}}` set the flag, while another text such
// as `"unreal"` clears it without an error. An object with no key or with two keys is a type
// error.
bool Codec<projects::ScaffoldProjectKind>::decode(const Value& v,
                                                  projects::ScaffoldProjectKind& out, Decoder& d) {
  if (v.is_string()) {
    out.web = v.get_string() == "web";
    return true;
  }
  // The tagged form {"web": ...}: the single key names the kind.
  if (v.is_object() && v.get_object().size() == 1) {
    // Only the key is looked at; the value under it is ignored.
    out.web = v.get_object().begin()->key() == "web";
    return true;
  }
  return d.invalid_type(v, expecting());
}

}  // namespace qb::json

namespace qb::projects {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::scaffold";
// The scaffold waits for git as long as it takes.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);
// Output limits of the checkpoint runs: `1 << 20` is 1 MiB of standard output, and `64 << 10`
// below is 64 KiB of standard error.
constexpr std::size_t kStdoutCap = 1 << 20;
constexpr std::size_t kStderrCap = 64 << 10;

// A file already there, a link at the path or any failure counts as not written.
bool create_in(const fs::path& folder, std::string_view name, std::string_view bytes) {
  // The folder is opened first and the file is then created by name inside it. Only an absent name
  // is created, so a file the user already has keeps its content.
  auto real = project_files::RealFolder::open(folder);
  if (!real) return false;
  auto made = real->create_file_if_absent(name, bytes);
  return made && *made == project_files::CreateOutcome::Created;
}

// True when at least one file was created; a folder that already has all of them gives false.
bool write_instruction_files(const fs::path& folder, const ScaffoldInitRequest& request,
                             std::string_view description) {
  bool any = create_in(folder, "AGENTS.md", build_agents_md(request.name, description));
  // The create call must stand left of `|| any`. The other way round, a written AGENTS.md would
  // short-circuit the expression and CLAUDE.md would never be tried.
  if (request.write_claude_md) any = create_in(folder, "CLAUDE.md", kAgentsMdPointerFile) || any;
  if (request.write_gemini_md) any = create_in(folder, "GEMINI.md", kAgentsMdPointerFile) || any;
  return any;
}

// One git run of the scaffold: true when git started and exited with 0.
using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// `switches` turn off the filter drivers the repository defines: every run
// that reads the folder's files (add, and commit refreshing its index) would
// otherwise run them, and a folder taken in may come with its own.
rt::Task<bool> scaffold_git(fs::path folder, std::vector<std::string> args, ConfigPairs switches) {
  process::Command command = git::git_command(folder, std::move(args));
  // The environment is scrubbed before the switches are added, so the scrub cannot take them away
  // again.
  git::scrub_git_env(command, folder);
  for (const auto& [key, value] : switches) git::add_git_config(command, key, value);
  auto ran = co_await git::run_git(std::move(command), kNoLimit);
  // A git that could not be started and one that exited with another code both give false; the
  // caller does not tell them apart.
  co_return ran && ran->success();
}

// False when init, add or commit fails; trouble with the identity or .gitignore does not stop it.
// The order matters: a repo-local identity needs the repository, and .gitignore must be there
// before `add -A` for its rules to count.
rt::Task<bool> scaffold_repository(fs::path folder,
                                   std::optional<project::GitHubIdentity> identity) {
  std::vector<std::string> init_main;
  init_main.emplace_back("init");
  init_main.emplace_back("-q");
  init_main.emplace_back("--initial-branch=main");
  std::vector<std::string> init_plain;
  init_plain.emplace_back("init");
  init_plain.emplace_back("-q");
  const ConfigPairs none;
  // A git that does not know `--initial-branch` rejects the first form, so any failure is followed
  // by a plain init, whose branch gets git's own default name.
  if (!co_await scaffold_git(folder, std::move(init_main), none) &&
      !co_await scaffold_git(folder, std::move(init_plain), none))
    co_return false;

  bool identity_written = false;
  if (identity) {
    // Copied for the log line, because the identity is moved into the write on the next statement.
    const std::string login = identity->login;
    auto wrote = co_await project::write_repo_local_identity(folder, std::move(*identity));
    // A failed write is only logged. Unless the result is Written, `identity_written` stays false
    // and the commit below brings its own identity.
    if (!wrote) {
      QB_WARN(kTarget, "git identity: repo-local identity write failed (best-effort)",
              {"error", wrote.error().message()});
    } else if (*wrote == project::IdentityWrite::Written) {
      identity_written = true;
      QB_INFO(kTarget, "git identity: repo-local identity written from connected GitHub account",
              {"login", login});
    }
  }

  // The closure owns a copy of the folder because it runs on a blocking thread. Its result is
  // dropped: a .gitignore that already exists is as good as a new one.
  auto ignore = [folder] { (void)create_in(folder, ".gitignore", kDefaultGitignore); };
  (void)co_await rt::run_blocking(std::move(ignore));

  // Looked up once the repository exists, and reused for both add and commit.
  const ConfigPairs switches = co_await git::repository_filter_switches(folder, kNoLimit);
  std::vector<std::string> add;
  add.emplace_back("add");
  add.emplace_back("-A");
  if (!co_await scaffold_git(folder, std::move(add), switches)) co_return false;
  std::vector<std::string> commit;
  // git accepts `-c` options only before the subcommand, so they go in ahead of `commit`. They
  // hold for this one run, where they outrank git's configuration files, and leave no identity
  // behind in the repository.
  if (!identity_written) {
    commit.emplace_back("-c");
    commit.push_back(fmt::format("user.name={}", kFallbackCommitName));
    commit.emplace_back("-c");
    commit.push_back(fmt::format("user.email={}", time_machine::kCheckpointEmail));
  }
  commit.emplace_back("commit");
  commit.emplace_back("-q");
  commit.emplace_back("-m");
  commit.emplace_back("Initial commit");
  co_return co_await scaffold_git(folder, std::move(commit), switches);
}

}  // namespace

// Only an unusable destination is an error. Later trouble shows in the result instead: no agent
// files written, or git not initialized together with a warning.
rt::Task<Result<ScaffoldInitResult>> scaffold_project(
    std::shared_ptr<const db::PoolRegistry> registry, ScaffoldInitRequest request,
    bool engine_switch) {
  CO_ASSIGN_OR_RETURN(fs::path folder, check_destination(request.destination));
  // The system would end the path at a NUL and seed, init and commit in
  // another folder than the one named.
  if (auto whole = project_files::outside_path(request.destination); !whole)
    co_return fail(ErrorKind::InvalidInput, std::move(whole).error());

  // A setting that cannot be read counts as engine off, and the scaffold goes on.
  auto engine = co_await agents::read_engine_enabled(std::move(registry), engine_switch);
  if (!engine)
    QB_WARN(kTarget, "engine mode: could not read engineEnabled, using false",
            {"error", engine.error().message()});
  // Instruction files go with a disabled engine: enabled gives false, while disabled or unreadable
  // gives true.
  const bool instruction_files = !engine.value_or(false);
  QB_INFO(kTarget, "project_scaffold_init: instruction file policy",
          {"instruction_files", instruction_files ? "true" : "false"},
          {"destination", request.destination});

  std::string description = request.description.value_or("");
  auto identity = co_await project::resolve_github_git_identity();

  ScaffoldInitResult result;
  if (request.agent_files) {
    // Captures copies, since the closure runs on a blocking thread away from this coroutine.
    auto write = [folder, request, description, instruction_files] {
      bool any = false;
      if (!instruction_files) any = write_instruction_files(folder, request, description);
      // Needs both the request's flag and the web kind, and does not depend on the instruction
      // file policy, so a project with the engine on can still get the starter. The seeding call
      // again stands left of `|| any` so that it always runs.
      if (request.seed_web_starter && request.project_kind.web)
        any = seed_web_starter(folder) || any;
      return any;
    };
    auto written = co_await rt::run_blocking(std::move(write));
    // A blocking run that failed counts as nothing written.
    result.agent_files_written = written.value_or(false);
  }
  // Leaves without a warning, which tells git that was not asked for from git that failed.
  if (!request.git_init) co_return result;

  // Runs after the files are written, so that `add -A` takes them into the first commit.
  result.git_initialized = co_await scaffold_repository(folder, std::move(identity));
  if (!result.git_initialized) result.warning = std::string(kScaffoldGitWarning);
  co_return result;
}

rt::Task<Result<ScaffoldInitResult>> project_scaffold_init(cmd::AppHandle app,
                                                           ScaffoldInitRequest payload) {
  return scaffold_project(app.state().get<db::PoolRegistry>(), std::move(payload),
                          build::kEngineSwitch);
}

// Runs one git command under a time limit with capped output and reduces the result to a kind.
// Standard output is handed on only for Success.
rt::Task<FirstCheckpointRun> run_first_checkpoint_git_with(fs::path folder,
                                                           std::vector<std::string> args,
                                                           std::chrono::milliseconds git_limit,
                                                           ConfigPairs config) {
  std::vector<std::string> full;
  // Placed before the caller's arguments, which may therefore start with `-c` options of their
  // own: `-c core.autocrlf=false -c commit.gpgsign=false commit ...`. The setting keeps git from
  // converting line endings as it stores the files.
  full.emplace_back("-c");
  full.emplace_back("core.autocrlf=false");
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  process::Command command = git::git_command(folder, std::move(full));
  git::scrub_git_env(command, folder);
  git::set_env(command, "GIT_LITERAL_PATHSPECS", std::nullopt);
  for (const auto& [key, value] : config) git::add_git_config(command, key, value);
  auto run = co_await git::run_git_capped(std::move(command), git_limit, kStdoutCap, kStderrCap);
  using Kind = FirstCheckpointRun::Kind;
  // Completed means only that git ran to its end, so the exit status still decides between Success
  // and Failure.
  if (auto* done = std::get_if<git::capped::Completed>(&run)) {
    if (!done->output.success()) co_return FirstCheckpointRun{Kind::Failure};
    co_return FirstCheckpointRun{Kind::Success, std::move(done->output.stdout_bytes)};
  }
  if (std::holds_alternative<git::capped::NotFound>(run))
    co_return FirstCheckpointRun{Kind::GitMissing};
  if (std::holds_alternative<git::capped::TimedOut>(run))
    co_return FirstCheckpointRun{Kind::Timeout};
  co_return FirstCheckpointRun{Kind::Failure};
}

// For commands that do not read the folder's files (rev-parse, init, config) and so need no filter
// switches.
rt::Task<FirstCheckpointRun> run_first_checkpoint_git(fs::path folder,
                                                      std::vector<std::string> args,
                                                      std::chrono::milliseconds git_limit) {
  return run_first_checkpoint_git_with(std::move(folder), std::move(args), git_limit, {});
}

// `git config --get` exits with an error when the key is missing, so Failure reads as NotSet. Any
// other failing exit reads the same way and leads the commit to use the fallback value.
rt::Task<ConfigLookup> git_config_is_set(fs::path folder, std::string key,
                                         std::chrono::milliseconds git_limit) {
  std::vector<std::string> get;
  get.emplace_back("config");
  get.emplace_back("--get");
  get.emplace_back(std::move(key));
  auto run = co_await run_first_checkpoint_git(std::move(folder), std::move(get), git_limit);
  switch (run.kind) {
    case FirstCheckpointRun::Kind::GitMissing:
      co_return ConfigLookup::GitMissing;
    case FirstCheckpointRun::Kind::Timeout:
      co_return ConfigLookup::Timeout;
    case FirstCheckpointRun::Kind::Failure:
      co_return ConfigLookup::NotSet;
    case FirstCheckpointRun::Kind::Success:
      break;
  }
  // A key that is present but blank succeeds with an empty line; it counts as not set, so the
  // fallback is used for it too.
  co_return git::first_line_trimmed(run.stdout_bytes).empty() ? ConfigLookup::NotSet
                                                              : ConfigLookup::Set;
}

namespace {

using Outcome = FirstCheckpointOutcome;
using RunKind = FirstCheckpointRun::Kind;

// `--allow-empty` lets the commit succeed in a folder without files. HEAD then exists, and the
// next call answers Already.
constexpr std::array<std::string_view, 5> kFirstCommitArgs = {"commit", "-q", "--allow-empty", "-m",
                                                              "Initial commit"};

// The outcome of a run that did not succeed: git missing and timeout are
// their own outcomes, any other failure is `failed`.
Outcome outcome_of(RunKind kind, Outcome failed) {
  if (kind == RunKind::GitMissing) return Outcome::GitMissing;
  if (kind == RunKind::Timeout) return Outcome::Timeout;
  return failed;
}

// For example `C:\p\.git` becomes `C:/p/.git`, a form git also takes on Windows.
std::string forward_slashes(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace

// The limit applies to each git run, not to the whole sequence, so the total can be longer. The
// call can be repeated after a failure: a repository left without a commit skips init and goes on
// from the add.
rt::Task<FirstCheckpointOutcome> first_checkpoint_in(fs::path folder,
                                                     std::chrono::milliseconds git_limit) {
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined ends as NoProject, like
  // one that is missing.
  if (!fs::is_directory(folder, ec)) co_return Outcome::NoProject;

  // symlink_status looks at the entry itself, so a `.git` file or a dangling link also counts as
  // present and init is not run over it.
  if (fs::exists(fs::symlink_status(folder / ".git", ec))) {
    std::vector<std::string> verify;
    verify.emplace_back("rev-parse");
    verify.emplace_back("--verify");
    verify.emplace_back("-q");
    verify.emplace_back("HEAD");
    auto head = co_await run_first_checkpoint_git(folder, std::move(verify), git_limit);
    // HEAD resolves, so the project already has a commit and nothing in the folder is touched.
    if (head.kind == RunKind::Success) co_return Outcome::Already;
    // A plain Failure is the expected answer of a repository without a commit and falls through to
    // the steps below. A missing git or a timeout says nothing about HEAD and ends the call.
    if (head.kind != RunKind::Failure) co_return outcome_of(head.kind, Outcome::InitFailed);
  } else {
    std::vector<std::string> init_main;
    init_main.emplace_back("init");
    init_main.emplace_back("-q");
    init_main.emplace_back("--initial-branch=main");
    std::vector<std::string> init_plain;
    init_plain.emplace_back("init");
    init_plain.emplace_back("-q");
    auto init = co_await run_first_checkpoint_git(folder, std::move(init_main), git_limit);
    // Only a Failure is worth a second form of init; with git missing or too slow, the retry would
    // meet the same obstacle.
    if (init.kind == RunKind::Failure)
      init = co_await run_first_checkpoint_git(folder, std::move(init_plain), git_limit);
    if (init.kind != RunKind::Success) co_return outcome_of(init.kind, Outcome::InitFailed);
  }

  auto ignore = [folder]() -> Result<project_files::CreateOutcome> {
    ASSIGN_OR_RETURN(auto real, project_files::RealFolder::open(folder));
    return real.create_file_if_absent(".gitignore", kDefaultGitignore);
  };
  auto ignored = co_await rt::run_blocking(std::move(ignore));
  // An existing .gitignore is not an error and passes silently. Even a real error only warns, and
  // the commit is made without the default rules.
  if (!ignored)
    QB_WARN(kTarget, "first checkpoint: the default .gitignore was not written",
            {"error", ignored.error().message()});

  // Names a path under `.git` that this function never creates. git treats a missing excludes file
  // as empty, so the user's global ignore list cannot keep files out of the first commit.
  const std::string no_excludes =
      forward_slashes((folder / ".git" / "quillbark-no-global-excludes").string());
  std::vector<std::string> add_all;
  add_all.emplace_back("-c");
  add_all.push_back("core.excludesFile=" + no_excludes);
  add_all.emplace_back("add");
  add_all.emplace_back("-A");
  // Fetched after init, when the repository is there to be read, and used again for the commit.
  const ConfigPairs switches = co_await git::repository_filter_switches(folder, git_limit);
  auto add =
      co_await run_first_checkpoint_git_with(folder, std::move(add_all), git_limit, switches);
  if (add.kind != RunKind::Success) co_return outcome_of(add.kind, Outcome::AddFailed);

  // Name and email are looked up separately, so a configured name is kept even when only the email
  // needs the fallback. A missing git or a timeout ends the call instead of passing for NotSet.
  const ConfigLookup name = co_await git_config_is_set(folder, "user.name", git_limit);
  if (name == ConfigLookup::GitMissing) co_return Outcome::GitMissing;
  if (name == ConfigLookup::Timeout) co_return Outcome::Timeout;
  const ConfigLookup email = co_await git_config_is_set(folder, "user.email", git_limit);
  if (email == ConfigLookup::GitMissing) co_return Outcome::GitMissing;
  if (email == ConfigLookup::Timeout) co_return Outcome::Timeout;

  std::vector<std::string> commit;
  commit.emplace_back("-c");
  // Signing could wait for a passphrase nobody is there to type and use up the time limit.
  commit.emplace_back("commit.gpgsign=false");
  if (name == ConfigLookup::NotSet) {
    commit.emplace_back("-c");
    commit.push_back(fmt::format("user.name={}", kFallbackCommitName));
  }
  if (email == ConfigLookup::NotSet) {
    commit.emplace_back("-c");
    commit.push_back(fmt::format("user.email={}", time_machine::kCheckpointEmail));
  }
  // Appended last, because the `-c` options gathered above must stand before the subcommand.
  for (std::string_view arg : kFirstCommitArgs) commit.emplace_back(arg);
  auto committed =
      co_await run_first_checkpoint_git_with(folder, std::move(commit), git_limit, switches);
  if (committed.kind != RunKind::Success)
    co_return outcome_of(committed.kind, Outcome::CommitFailed);
  co_return Outcome::Made;
}

// Only a missing application pool is returned as an error. From then on the answer is an outcome,
// and each one reaches the decision trace.
rt::Task<Result<FirstCheckpointResult>> project_first_checkpoint(cmd::AppHandle app,
                                                                 std::string project_id) {
  auto app_db = db::app_pool(app.state());
  if (!app_db) co_return std::unexpected(db::app_pool_error(app_db.error()));
  auto lookup = [project_id](db::PoolHandle pool) {
    return pool.run(
        [project_id](db::Connection& c) { return worktree::root_owner_for_view(c, project_id); });
  };
  auto folder = co_await db::with_app_db_pool(std::move(app_db), std::move(lookup));

  // Stays in place when the lookup fails, so an unreadable row and an unknown project both answer
  // NoProject.
  Outcome outcome = Outcome::NoProject;
  if (!folder) {
    // A project that is not found is an ordinary answer and is not logged; other read errors are.
    if (folder.error().kind() != ErrorKind::NotFound)
      QB_WARN(kTarget, "first checkpoint: the project row could not be read",
              {"error", folder.error().message()});
  } else {
    outcome = co_await first_checkpoint_in(std::move(*folder));
  }

  // Taken from the enum's JSON table, so the trace spells the outcome the way the codec does. It
  // stays empty if the table has no entry for the value.
  std::string_view word;
  for (const auto& [value, text] : qb_json_enum(json::Tag<Outcome>{}).variants)
    if (value == outcome) word = text;
  // The decision is coarser than the outcome: Timeout and AddFailed both give `failed`, and the
  // outcome word recorded beside it keeps them apart.
  const std::string_view decision = outcome == Outcome::Made      ? "made"
                                    : outcome == Outcome::Already ? "already"
                                                                  : "failed";
  boost::json::object details{
      {"project_id", project_id}, {"decision", decision}, {"outcome", word}};
  decision_trace::record_decision_trace("project-first-checkpoint", std::move(details));
  co_return FirstCheckpointResult{outcome};
}

}  // namespace qb::projects
