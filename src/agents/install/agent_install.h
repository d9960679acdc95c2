#pragma once
// Installing one npm-packaged agent program (Claude Code, Codex, Gemini CLI,
// Copilot CLI) with `npm install -g`, for the first-run screen. Cursor's
// agent, Droid and Muse have their makers' own installers: those are refused
// with a sentence that says how to install them by hand.
//
//   CO_TRY(co_await agent_install_run("gemini", process_install_env(release, emit_phase)));
//
// The machine's own Node and npm are used only when that Node meets the
// package's declared minimum and npm's global folder is writable (never sudo);
// otherwise the studio's own runtime (managed_node.h) is set up and npm runs
// from it with its global prefix pointed at the runtime, so the program's
// command lands in the runtime's bin/, where the agent program search looks.
// The phases go to `phase`: "checking", "downloading-node" and
// "extracting-node" (set-up only), "installing-cli", "done".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agents/cli_tools/runner.h"
#include "agents/install/managed_node.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::install {

struct InstallEnv {
  // Where node and npm are looked for, the PATH the children get and the
  // managed runtime's folder.
  cli_tools::ProgramSearch search;
  NodeRelease release;
  PhaseSink phase{};
  std::chrono::milliseconds probe_limit{5000};
};

// This process's search, `release` (the pinned one when none) and `phase`.
InstallEnv process_install_env(std::optional<NodeRelease> release, PhaseSink phase);

// The package of an npm-installed agent and the oldest Node it runs on.
struct NpmPackage {
  std::string_view agent_id;
  std::string_view package;
  std::string_view node_minimum;
};
// Compared byte for byte; none for every other text.
std::optional<NpmPackage> npm_package_of(std::string_view agent_id);

// Succeeds when npm installed the program; else the failure's one text.
rt::Task<Result<void>> agent_install_run(std::string agent_id, InstallEnv env);

}  // namespace qb::install
