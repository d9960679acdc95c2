/*
 * Maps a SyncFailure to the sentence the user reads and its kind to a short code string. Both
 * mappings are plain switches without shared state, so they can be called in either order. The
 * sentence also draws on the bound, current and operation fields for the kinds that need them.
 * Kinds without wording of their own end in a generic text chosen by direction.
 */
#include "history/git/sync_failure.h"

#include "history/git/current_branch.h"
#include "util/git_cmd/git_net.h"

namespace qb::git::net {

namespace {

// An unknown or empty key gives "Git operation", so the caller's sentence still reads properly:
// "in the middle of a Git operation".
std::string_view operation_words(std::string_view key) {
  if (key == "merge") return "merge";
  if (key == "rebase") return "rebase";
  if (key == "cherryPick") return "cherry-pick";
  if (key == "revert") return "revert";
  return "Git operation";
}

std::string generic(std::string_view direction) {
  // The match is exact: "pull" gets the pull text, while "Pull" or an empty direction gets the
  // push text.
  if (direction == "pull")
    return "Quillbark could not pull. Check Not saved yet to see the state of your files, then try "
           "again.";
  return "Quillbark could not push this branch. If the remote has new commits, pull first, then "
         "push again.";
}

}  // namespace

std::string sync_failure_message(const SyncFailure& failure, std::string_view direction) {
  using Kind = SyncFailure::Kind;
  switch (failure.kind) {
    case Kind::NoGithub:
      return "Connect GitHub on the Connections screen to pull and push.";
    case Kind::AuthFailed:
      return "GitHub connection failed. Your token may have expired or been revoked. Reconnect "
             "GitHub on the Connections screen and try again.";
    case Kind::NotGithubRemote:
      return "Quillbark sends your GitHub connection only to " + github_host() +
             ". The Git settings of this project point somewhere else, so Quillbark did not pull "
             "or push.";
    case Kind::RepoChanged:
      return "Quillbark pulls and pushes this project with " + failure.bound +
             ". Its Git settings now point to " + failure.current +
             ", so Pull and Push wait until you choose " + failure.current + ".";
    case Kind::OperationInProgress:
      return "Git is in the middle of a " + std::string(operation_words(failure.operation)) +
             ". Finish it or stop it in your Git tool, then try again.";
    case Kind::Diverged:
      return "Your branch and the remote both have new commits. Quillbark does not merge them.";
    case Kind::HookDeclined:
      return "A git hook stopped the push. Nothing was pushed. Run git push in a terminal to see "
             "what the hook reports.";
    case Kind::NoBranch:
      return std::string(git_branch::kNoSyncBranchText);
    // These kinds leave the switch for the generic text. For RepoUnbound this means the current
    // repository is not named to the user, although the failure carries it.
    case Kind::RepoUnbound:
    case Kind::TargetChanged:
    case Kind::Failed:
      break;
  }
  return generic(direction);
}

std::string_view sync_failure_code(SyncFailure::Kind kind) {
  using Kind = SyncFailure::Kind;
  switch (kind) {
    case Kind::NoGithub: return "noGithub";
    case Kind::AuthFailed: return "authFailed";
    case Kind::NotGithubRemote: return "notGithubRemote";
    case Kind::RepoChanged: return "repoChanged";
    case Kind::RepoUnbound: return "repoUnbound";
    case Kind::OperationInProgress: return "operationInProgress";
    case Kind::Diverged: return "diverged";
    case Kind::HookDeclined: return "hookDeclined";
    case Kind::TargetChanged: return "targetChanged";
    case Kind::NoBranch: return "noBranch";
    case Kind::Failed: break;
  }
  // Kind::Failed ends here, and so would a value outside the enum, so the caller gets a non-empty
  // code in either case.
  return "failed";
}

}  // namespace qb::git::net
