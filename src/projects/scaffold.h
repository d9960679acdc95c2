#pragma once
// Preparing a new project's folder and giving its repository a first commit.
//
// project_scaffold_init writes the agent instruction files when the engine
// mode is on, seeds the web starter for web projects, and makes the folder a
// git repository with a first commit. Only a bad destination fails it; every
// later step is best-effort and shows up as a flag or a warning in the reply.
//
// project_first_checkpoint makes sure a registered project's repository has
// a commit for the checkpoints of later turns, answering one outcome word.
//
// Neither ever replaces a file already in the project, and neither follows a
// link where it writes one.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::projects {

// The .gitignore a new repository starts with.
inline constexpr std::string_view kDefaultGitignore =
    "node_modules/\n"
    "dist/\n"
    "build/\n"
    "out/\n"
    "target/\n"
    ".env\n"
    ".env.*\n"
    "*.log\n"
    ".DS_Store\n"
    ".quillbark-test-runs/\n";

// The committer of a first commit when the user has none configured.
inline constexpr std::string_view kFallbackCommitName = "Quillbark";

inline constexpr std::string_view kScaffoldGitWarning =
    "git init or initial commit did not complete; the project was still created";

// The request's project kind: "web" selects the web starter, any other text
// (or an object whose single key is that text) does not.
struct ScaffoldProjectKind {
  bool web = false;
};

struct ScaffoldInitRequest {
  std::string destination;
  std::string name;
  std::optional<std::string> description;
  bool git_init = false;
  bool agent_files = false;
  bool write_claude_md = true;
  bool write_gemini_md = true;
  ScaffoldProjectKind project_kind{};
  bool seed_web_starter = false;
};
QB_JSON_RECORD(ScaffoldInitRequest, field("destination", &ScaffoldInitRequest::destination),
               field("name", &ScaffoldInitRequest::name),
               field("description", &ScaffoldInitRequest::description),
               field("gitInit", &ScaffoldInitRequest::git_init),
               field("agentFiles", &ScaffoldInitRequest::agent_files),
               field("writeClaudeMd", &ScaffoldInitRequest::write_claude_md).or_default(),
               field("writeGeminiMd", &ScaffoldInitRequest::write_gemini_md).or_default(),
               field("projectKind", &ScaffoldInitRequest::project_kind).or_default(),
               field("seedWebStarter", &ScaffoldInitRequest::seed_web_starter).or_default())

struct ScaffoldInitResult {
  bool agent_files_written = false;
  bool git_initialized = false;
  std::optional<std::string> warning{};
};
QB_JSON_RECORD(ScaffoldInitResult,
               field("agentFilesWritten", &ScaffoldInitResult::agent_files_written),
               field("gitInitialized", &ScaffoldInitResult::git_initialized),
               field("warning", &ScaffoldInitResult::warning).omit_if_none())

// The scaffold with the engine's build switch given, so that both modes can
// be exercised.
rt::Task<Result<ScaffoldInitResult>> scaffold_project(
    std::shared_ptr<const db::PoolRegistry> registry, ScaffoldInitRequest request,
    bool engine_switch);

rt::Task<Result<ScaffoldInitResult>> project_scaffold_init(cmd::AppHandle app,
                                                           ScaffoldInitRequest payload);

enum class FirstCheckpointOutcome {
  Made,
  Already,
  GitMissing,
  InitFailed,
  AddFailed,
  CommitFailed,
  Timeout,
  NoProject,
};
QB_JSON_ENUM(FirstCheckpointOutcome, {FirstCheckpointOutcome::Made, "made"},
             {FirstCheckpointOutcome::Already, "already"},
             {FirstCheckpointOutcome::GitMissing, "git-missing"},
             {FirstCheckpointOutcome::InitFailed, "init-failed"},
             {FirstCheckpointOutcome::AddFailed, "add-failed"},
             {FirstCheckpointOutcome::CommitFailed, "commit-failed"},
             {FirstCheckpointOutcome::Timeout, "timeout"},
             {FirstCheckpointOutcome::NoProject, "no-project"})

struct FirstCheckpointResult {
  FirstCheckpointOutcome outcome = FirstCheckpointOutcome::NoProject;
};
QB_JSON_RECORD(FirstCheckpointResult, field("outcome", &FirstCheckpointResult::outcome))

inline constexpr std::chrono::seconds kFirstCheckpointGitLimit{15};

struct FirstCheckpointRun {
  enum class Kind { Success, Failure, GitMissing, Timeout };
  Kind kind = Kind::Failure;
  std::string stdout_bytes{};
};

// One git run of the first checkpoint: "-c core.autocrlf=false" first, the
// variables that would point git at another repository removed, no terminal
// prompt, 15 seconds (tests pass a shorter limit).
rt::Task<FirstCheckpointRun> run_first_checkpoint_git(
    std::filesystem::path folder, std::vector<std::string> args,
    std::chrono::milliseconds git_limit = kFirstCheckpointGitLimit);

enum class ConfigLookup { Set, NotSet, GitMissing, Timeout };

// Whether `key` has a non-blank value in any scope git reads.
rt::Task<ConfigLookup> git_config_is_set(
    std::filesystem::path folder, std::string key,
    std::chrono::milliseconds git_limit = kFirstCheckpointGitLimit);

// The first checkpoint of a folder, without the project lookup and the trace.
// Each git run has `git_limit`.
rt::Task<FirstCheckpointOutcome> first_checkpoint_in(
    std::filesystem::path folder, std::chrono::milliseconds git_limit = kFirstCheckpointGitLimit);

rt::Task<Result<FirstCheckpointResult>> project_first_checkpoint(cmd::AppHandle app,
                                                                 std::string project_id);

}  // namespace qb::projects

namespace qb::json {

template <>
struct Codec<projects::ScaffoldProjectKind> {
  static bool decode(const Value& v, projects::ScaffoldProjectKind& out, Decoder& d);
  static void encode(Writer& w, const projects::ScaffoldProjectKind& v) {
    w.string(v.web ? "web" : "other");
  }
  static std::string_view expecting() { return "a project kind"; }
};

}  // namespace qb::json
