#pragma once
// The one open peek of the whole program and the folders peeks live in.
//
// A peek is a detached worktree of an earlier keyframe under
// <data>/Quillbark/peek-worktrees/<project_id>, served by a dev server of its
// own. The server is started above this layer (play), which hands the record a
// handle whose last reference ends the server's whole process group; dropping
// the record therefore stops the server, and resume_live_inner drops it before
// the folder goes.
//
//   auto guard = co_await state.operations.lock();   // peek, resume, rewind
//   co_await resume_live_inner(state, project_folder);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/async_mutex.h"
#include "util/rt/task.h"

namespace qb::time_machine {

struct PeekSession {
  std::string keyframe_id{};
  std::string project_id{};
  std::filesystem::path peek_path{};
  std::string dev_server_label{};
  // The record's reference to the running server; the last one stops it.
  std::shared_ptr<void> dev_server{};
  // The server's process group, waited for after the handle is dropped so
  // that no process of it still has the folder open when it goes (0: none).
  int dev_server_group = 0;
  std::uint16_t port = 0;
};

class TimeMachineState {
 public:
  // Held across a whole peek, resume or rewind, so two of them never
  // interleave (two peeks at once would each add a folder and a server).
  rt::AsyncMutex operations;

  // Stores the record; the one it replaces is dropped outside the slot's lock.
  void install(PeekSession session);
  // Moves the record out, whatever project it belongs to.
  std::optional<PeekSession> take();
  bool has_peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PeekSession> slot_;
};

// time_machine_data_root() / "peek-worktrees"; not created here.
Result<std::filesystem::path> peek_worktree_root();

// The peek root's guard (strictly inside it), then every link inside the
// folder unlinked without touching its target. Deletes nothing.
rt::Task<Result<void>> detach_peek_links(std::filesystem::path folder);

// git in the folder, 30 s: stdout, or "git spawn: {}" / trimmed stderr.
rt::Task<std::expected<std::string, std::string>> run_peek_git(std::filesystem::path folder,
                                                               std::vector<std::string> args);

// Links detached, then `git worktree remove --force` in the project folder.
rt::Task<Result<void>> remove_peek_worktree(std::filesystem::path project_folder,
                                            std::filesystem::path peek_folder);
// Links detached, then a no-follow removal on the folder's device.
rt::Task<Result<void>> remove_peek_dir_fs(std::filesystem::path folder);

// Ends the open peek: the server first, then its worktree (git in the given
// project folder, else the file system). Never fails; problems are logged.
rt::Task<void> resume_live_inner(std::shared_ptr<TimeMachineState> state,
                                 std::filesystem::path project_folder);

struct ResumePayload {
  std::string project_path{};
};
QB_JSON_RECORD(ResumePayload, field("project_path", &ResumePayload::project_path))

// Answers null in every case.
rt::Task<Result<void>> time_machine_resume_live(std::shared_ptr<TimeMachineState> state,
                                                ResumePayload payload);

// At start-up: every folder under the peek root is a leftover of an earlier
// run; each goes through git in the first project that owns it, else from the
// file system. Every outcome is a log line.
rt::Task<void> cleanup_stale_peek_worktrees(std::vector<std::filesystem::path> project_roots);

}  // namespace qb::time_machine
