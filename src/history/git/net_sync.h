#pragma once
// Pull and push of the project's current branch against its GitHub
// repository. A pull fast-forwards only; a push runs the project's own
// pre-push hook first and then sends exactly the commit the hook saw. Both
// talk to the remote with the token only from a scratch repository.
//
//   auto context = std::make_shared<GitNetContext>(...);
//   SyncOutcome pulled = co_await pull_flow(context, project);
//   if (!pulled) co_return sync_failure_message(pulled.error(), "pull");

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/git/sync_failure.h"
#include "util/git_cmd/git_net.h"
#include "util/rt/task.h"

namespace qb::git::net {

struct SyncDone {
  // The binding check asked for the binding to be stored.
  bool store_binding = false;
  std::optional<std::string> full_name{};
};
using SyncOutcome = std::expected<SyncDone, SyncFailure>;

// rev-parse -q --verify; none when it fails or prints nothing.
rt::Task<std::optional<std::string>> rev_parse_verify(std::filesystem::path project,
                                                      std::string revision, NetContextPtr context);

rt::Task<SyncOutcome> pull_flow(NetContextPtr context, std::filesystem::path project);
rt::Task<SyncOutcome> push_flow(NetContextPtr context, std::filesystem::path project);
// The push from the branch rule on, with the caller's set-upstream choice.
rt::Task<SyncOutcome> push_branch(NetContextPtr context, std::filesystem::path project,
                                  std::string branch, bool set_upstream);

// The last 10 non-empty trimmed lines of standard output then standard error.
std::vector<std::string> hook_output_tail(std::string_view out, std::string_view err);

struct HookPassed {};
using HookOutcome = std::expected<HookPassed, SyncFailure>;
rt::Task<HookOutcome> run_pre_push_hook(NetContextPtr context, std::filesystem::path project,
                                        std::string branch, std::string tip,
                                        std::string remote_commit, std::string push_url);

}  // namespace qb::git::net
