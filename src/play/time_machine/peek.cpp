/*
 * Rebuilds a keyframe's files in a git worktree and starts a dev server on them. The call looks up
 * the keyframe's commit and tree, wraps the tree in a new commit, checks that out, links the
 * dependencies, starts the server and installs a session in the shared state. The operations lock
 * is taken before the check for a prior peek and held until the return, so check and install
 * belong to one turn. A later call finds the session through `has_peek` and resumes first.
 */
#include "play/time_machine/peek.h"

#include <fmt/format.h>

#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_git.h"
#include "history/time_machine/keyframes.h"
#include "history/worktree/worktree_mgr.h"
#include "log/log.h"
#include "play/dev_server/adapters.h"
#include "play/dev_server/dev_server.h"
#include "play/dev_server/launch_plan.h"
#include "util/rt/runtime.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::play {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::peek";

// Git ends its output with a newline, which must go before a hash can serve as an argument of the
// next command. Text of white space alone becomes empty.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Looks at the entry itself, so a symbolic link with a missing target still counts as present; it
// would occupy the worktree's path all the same. A status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A commit of the keyframe's tree (the working tree as the window showed it)
// on top of the keyframe's commit: a worktree needs a commit, not a tree.
rt::Task<Result<std::string>> peek_commit(fs::path folder, std::string tree, std::string parent,
                                          std::string keyframe_id) {
  // `commit-tree` needs an author and a committer. If either the name or the email is unset or
  // blank, both are replaced by the checkpoint identity: a set name with no email is not mixed
  // with the checkpoint email. The `-c` options belong to git itself, so they must stand before
  // the subcommand.
  std::vector<std::string> args;
  bool named = true;
  for (const char* key : {"user.name", "user.email"}) {
    std::vector<std::string> get{"config", "--get", key};
    auto value = co_await time_machine::time_machine_git(folder, std::move(get));
    if (!value || trimmed(*value).empty()) named = false;
  }
  if (!named)
    args = {"-c", fmt::format("user.name={}", time_machine::kCheckpointName), "-c",
            fmt::format("user.email={}", time_machine::kCheckpointEmail)};
  for (const std::string& a : {std::string("commit-tree"), tree, std::string("-p"), parent,
                               std::string("-m"), "Quillbark keyframe peek " + keyframe_id})
    args.push_back(a);
  // This only writes a commit object and prints its hash; no branch or HEAD moves. The worktree
  // made from it is what then refers to it.
  auto made = co_await time_machine::time_machine_git(folder, std::move(args));
  if (!made) co_return fail(ErrorKind::Io, fmt::format("git commit-tree {}: {}", tree, made.error()));
  co_return trimmed(*made);
}

}  // namespace

rt::Task<Result<PeekResult>> time_machine_peek_keyframe(time_machine::Registry db,
                                                        TimeMachine state, PeekPayload payload,
                                                        cmd::Channel events) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  // The coroutine holds its own share of the state, so the state and its lock stay alive over the
  // suspensions below.
  std::shared_ptr<time_machine::TimeMachineState> tm = state.shared();
  // One peek, resume or rewind at a time: two peeks at once would each leave
  // a folder and a server behind.
  auto serial = co_await tm->operations.lock();
  const fs::path project(payload.project_path);
  if (tm->has_peek()) {
    QB_INFO(kTarget, "time_machine_peek_keyframe: prior peek session active — resuming first");
    co_await time_machine::resume_live_inner(tm, project);
  }
  // Both lookups take the project id along with the keyframe id, and a failure of either ends the
  // call before a new worktree is made.
  CO_ASSIGN_OR_RETURN(std::string commit,
                      co_await time_machine::lookup_keyframe_column(
                          *pool, "git_commit_sha", payload.keyframe_id, payload.project_id));
  CO_ASSIGN_OR_RETURN(std::string tree,
                      co_await time_machine::lookup_keyframe_column(
                          *pool, "git_tree_sha", payload.keyframe_id, payload.project_id));
  CO_ASSIGN_OR_RETURN(fs::path root, time_machine::peek_worktree_root());
  // The project id names the folder: one plain component only.
  if (payload.project_id.empty() || payload.project_id == "." || payload.project_id == ".." ||
      payload.project_id.contains('/'))
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("project id {:?} cannot name a peek folder", payload.project_id));
  // Each project has one fixed peek folder, so whatever an earlier peek left at this path has to
  // go before `worktree add` can use it.
  const fs::path peek = root / payload.project_id;
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
      co_return fail(ErrorKind::Io,
                     fmt::format("create_dir_all peek root {}: {}", root.string(), ec.message()));
  }
  // Git is asked first because it also drops its own record of the worktree. Its result is
  // ignored: what counts is whether the path is still there, and only then is the folder deleted
  // directly.
  if (exists_no_follow(peek)) {
    (void)co_await time_machine::remove_peek_worktree(project, peek);
    if (exists_no_follow(peek))
      if (auto gone = co_await time_machine::remove_peek_dir_fs(peek); !gone)
        QB_WARN(kTarget, fmt::format("peek: fallback remove_dir_all({}): {} (continuing; worktree "
                                     "add will fail loudly if dir blocks it)",
                                     peek.string(), gone.error().message()));
  }
  CO_ASSIGN_OR_RETURN(std::string detached,
                      co_await peek_commit(project, tree, commit, payload.keyframe_id));
  // Checks out the new commit rather than the keyframe's own, since the tree may hold changes that
  // commit lacks. `--detach` keeps git from making a branch named after the folder.
  std::vector<std::string> add{"worktree", "add", "--detach", peek.string(), detached};
  if (auto added = co_await time_machine::run_peek_git(project, std::move(add)); !added)
    co_return fail(ErrorKind::Io, fmt::format("git worktree add: {}", added.error()));
  // The peek reaches the project's installed dependencies as lanes do.
  co_await worktree::link_node_modules(project, peek);

  auto remove_now = [project, peek]() -> rt::Task<void> {
    (void)co_await time_machine::remove_peek_worktree(project, peek);
  };
  // The match is exact, so "Next" is refused. The worktree exists by now and has to be removed
  // before the error is returned.
  if (payload.framework != "next" && payload.framework != "vite") {
    co_await remove_now();
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("unsupported framework: {}", payload.framework));
  }
  // Chosen here rather than by the server, because the same number goes to the adapter, the
  // session and the caller.
  const std::optional<std::uint16_t> port = pick_free_port();
  if (!port) {
    co_await remove_now();
    co_return fail(ErrorKind::Unavailable, "no unused port available for peek dev server");
  }
  // Only two framework names get this far, so whatever is not "next" is Vite. The package manager
  // is detected in the peek folder, so the keyframe's files decide it, not the project's present
  // ones. For Vite, `--strictPort` matters because it would otherwise move to another port when
  // this one is taken, and the result would name the wrong one.
  ProcessAdapterStart start{.adapter = payload.framework == "next" ? DevAdapter::Next
                                                                   : DevAdapter::Vite,
                            .manager = detect_package_manager(peek),
                            .project = peek,
                            .port = port,
                            .events = events};
  // Vite takes no port from PORT: it is told, and refuses another one.
  if (start.adapter == DevAdapter::Vite)
    start.script_args = {"--port", std::to_string(*port), "--strictPort"};
  auto spawned = start_process_adapter(std::move(start));
  if (!spawned) {
    rt::spawn_detached("peek worktree removal", remove_now());
    co_return fail(spawned.error().kind(),
                   fmt::format("spawn {} dev server (peek): {}", payload.framework,
                               spawned.error().message()));
  }
  // Holds what ending the peek needs: the folder, the server's label and job, and its process
  // group. A group of 0 means that the adapter returned no job.
  time_machine::PeekSession session{.keyframe_id = payload.keyframe_id,
                                    .project_id = payload.project_id,
                                    .peek_path = peek,
                                    .dev_server_label = spawned->server_id,
                                    .dev_server = spawned->job,
                                    .dev_server_group = spawned->job ? spawned->job->pgid() : 0,
                                    .port = *port};
  // Comes after the last step that can fail, so the shared state does not get a session whose
  // server failed to start.
  tm->install(std::move(session));
  QB_INFO(kTarget, "time_machine_peek_keyframe: active peek session installed",
          {"keyframe_id", payload.keyframe_id}, {"project_id", payload.project_id},
          {"peek_path", peek.string()}, {"port", *port});
  co_return PeekResult{.keyframe_id = payload.keyframe_id, .peek_port = *port};
}

}  // namespace qb::play
