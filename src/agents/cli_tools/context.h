#pragma once
// What every registration operation of the agent programs runs in: the
// context, built fresh for each command, and the process-wide state.
//
// The context carries everything that reaches outside the studio (folders,
// environment, the agent programs themselves), so tests build one over
// temporary folders with fake programs:
//
//   CliToolsContext context = production_cli_tools_context(paths);
//   context.runner.run(AgentCli::Claude, {"mcp", "list"}, {});

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/runner.h"
#include "agents/install/node_release.h"
#include "core/managed_state.h"
#include "platform/system_path.h"
#include "util/error.h"
#include "util/rt/interval.h"

namespace qb::cli_tools {

// How the registration runs the agent programs.
struct CliRunner {
  // Runs the program's CLI with arguments and added environment pairs, bounded in time and output.
  std::function<CliRunOutput(AgentCli, const std::vector<std::string>&, const EnvPairs&)> run;
  // Whether the program is installed.
  std::function<bool(AgentCli)> installed;
};

// The runner over the real programs: run_agent_cli and agent_cli_installed.
CliRunner production_cli_runner();

struct CliToolsPaths {
  std::filesystem::path data_dir;  // the per-user data folder; backups live below it
  std::filesystem::path home_dir;  // the user's home folder
  std::filesystem::path launcher;  // the tool-server program that entries must name
  bool dev_build = false;          // a development build writing to the real home
};

struct CliToolsContext {
  std::filesystem::path data_dir;
  std::filesystem::path home_dir;
  std::filesystem::path launcher;
  // Takes the place of QUILLBARK_HOME_OVERRIDE; empty in production, set by tests.
  std::optional<std::filesystem::path> home_override;
  platform::EnvReader env;
  CliRunner runner;
  // How long the studio's own writes wait for a lock an agent program holds.
  std::chrono::milliseconds lock_wait{10000};
  // A development build aiming at the user's real home: adds are refused and
  // the start-up refresh does nothing.
  bool dev_build = false;
};

// The paths given, no home override, the process environment and the real programs.
CliToolsContext production_cli_tools_context(CliToolsPaths paths);

// A one-use confirmation the user gave for a write.
struct Confirmation {
  std::string action_kind;
  std::string action_key;
  rt::Clock::time_point issued_at;
};

// Registered once at start-up; reached by type.
class CliToolsState {
 public:
  // Confirmations expire this long after they were issued.
  static constexpr std::chrono::seconds kConfirmationLifetime{120};

  explicit CliToolsState(std::shared_ptr<rt::Clock> clock = rt::Clock::steady())
      : clock_(std::move(clock)) {}

  rt::Clock& clock() const noexcept { return *clock_; }

  // The confirmations by token, under their lock.
  template <class F>
  decltype(auto) with_confirmations(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(confirmations_);
  }

  // Lets one write run at a time: false when one runs already.
  bool try_mark_busy() noexcept { return !busy_.exchange(true); }
  void clear_busy() noexcept { busy_.store(false); }
  bool busy() const noexcept { return busy_.load(); }

  // Builds the context of each command; empty: the production context
  // (resolve_cli_tools_context). Tests put scratch homes and runners here.
  std::function<Result<CliToolsContext>()> context_source{};

  // The Node release an agent install sets up when the machine has no Node
  // it can use; empty: the pinned one. Only code sets it (tests serve their
  // own release on loopback); no input of the front end reaches it.
  std::optional<install::NodeRelease> node_release{};

 private:
  std::shared_ptr<rt::Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Confirmation> confirmations_;
  std::atomic<bool> busy_{false};
};

// The registered state, or null before start-up registered it.
std::shared_ptr<CliToolsState> cli_tools_state(const ManagedState& state);

}  // namespace qb::cli_tools
