#pragma once
// Why a pull or push did not happen, and the one sentence the user sees.

#include <string>
#include <string_view>
#include <vector>

namespace qb::git::net {

struct SyncFailure {
  enum class Kind {
    NoGithub,
    AuthFailed,
    NotGithubRemote,
    RepoChanged,
    RepoUnbound,
    OperationInProgress,
    Diverged,
    HookDeclined,
    TargetChanged,
    Failed,
    // The current branch could not be determined (its own sentence).
    NoBranch,
  };
  Kind kind = Kind::Failed;
  // RepoChanged: bound and current; RepoUnbound: current.
  std::string bound{};
  std::string current{};
  // OperationInProgress: "merge", "rebase", "cherryPick", "revert".
  std::string operation{};
  // NotGithubRemote: "url", "pushUrl" or "transport" (the scratch
  // configuration failed its screen).
  std::string reason{};
  // HookDeclined: the last lines of the hook's output.
  std::vector<std::string> hook_tail{};
};

// The sentence of the failure for the direction ("pull" or anything else,
// read as push).
std::string sync_failure_message(const SyncFailure& failure, std::string_view direction);

// "noGithub", "authFailed", ... as the agents' tools answer them.
std::string_view sync_failure_code(SyncFailure::Kind kind);

}  // namespace qb::git::net
