#pragma once
// The visible user input queue of each project: what the user sent while a
// run was live, held in memory (authoritative during the run), rewritten in
// full to `user_input_queue` after every change and mirrored to the front end
// without bodies on "quillbark://queue-mirror".
//
//   auto queued = co_await enqueue_user_input(queues, project_id, body);
//   if (!queued) co_return std::unexpected(queued.error());   // "quillbark:queue-full:p1" ...
//   co_await persist_and_mirror_queue(queues, project_id, "mid-run admission");
//
// Saves of one project run one at a time, each writing the queue as it is when
// the save starts, so the rows end equal to memory. A save that cannot run (no
// pool yet) or fails marks the project unsaved: the mirror says so, and the
// next change saves the whole list again.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "pipeline/user_input_queue_rows.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/keyed_locks.h"
#include "util/rt/notify.h"
#include "util/rt/set_once.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::size_t kQueueItemCap = 10;
inline constexpr std::size_t kQueueBodyCeiling = 4096;
inline constexpr std::size_t kQueuePreviewBytes = 280;

inline constexpr std::string_view kQueueFullPrefix = "quillbark:queue-full:";
inline constexpr std::string_view kQueueBodyTooLongPrefix = "quillbark:queue-body-too-long:";
inline constexpr std::string_view kQueueItemNotFoundPrefix = "quillbark:queue-item-not-found:";
inline constexpr std::string_view kQueueMirrorEvent = "queue-mirror";

class UserInputQueues {
 public:
  // Seeded once at start-up with the owned quillbark.db pool, at the moment
  // the snapshot coordinator's cell is; a seeded cell is never replaced.
  bool seed_pool(db::PoolHandle pool);
  const db::PoolHandle* pool() const { return pool_.get(); }
  // Waits at most `limit` for the seed; whether the pool is there.
  rt::Task<bool> wait_for_pool(std::chrono::milliseconds limit);

  // The queue lock and what it guards: project id to its queue, oldest first.
  rt::AsyncMutex lock;
  std::map<std::string, std::vector<QueuedUserInput>> queues;

 private:
  friend rt::Task<void> persist_and_mirror_queue(std::shared_ptr<UserInputQueues>, std::string,
                                                 std::string);
  friend rt::Task<void> emit_queue_mirror(std::shared_ptr<UserInputQueues>, std::string,
                                          std::vector<QueuedUserInput>, std::string);
  rt::SetOnce<db::PoolHandle> pool_;
  rt::Notify seeded_;
  rt::KeyedLocks<std::string> save_locks_;
  std::mutex unsaved_mutex_;
  std::set<std::string> unsaved_;
};

// The preview of a body: the body when it is at most 280 bytes, else its
// first bytes up to a character boundary at or before byte 280, and "…".
std::string queue_preview(std::string_view body);

// Appends an item; a copy of the whole queue after the append. Refusals:
// "quillbark:queue-full:<p>" (tested first), "quillbark:queue-body-too-long:<p>".
rt::Task<Result<std::vector<QueuedUserInput>>> enqueue_user_input(
    std::shared_ptr<UserInputQueues> queues, std::string project_id, std::string body);

// A copy of the project's queue; empty when it has none.
rt::Task<std::vector<QueuedUserInput>> queue_snapshot(std::shared_ptr<UserInputQueues> queues,
                                                      std::string project_id);

// Removes the item; the remaining queue. Refusal "quillbark:queue-item-not-found:<p>".
rt::Task<Result<std::vector<QueuedUserInput>>> remove_queued_item(
    std::shared_ptr<UserInputQueues> queues, std::string project_id, std::string item_id);

// Sets the project's queue to `items` (a restore); the entry is created.
rt::Task<void> replace_queue(std::shared_ptr<UserInputQueues> queues, std::string project_id,
                             std::vector<QueuedUserInput> items);

// Saves the project's queue as it is now and mirrors what was saved. Never fails.
rt::Task<void> persist_and_mirror_queue(std::shared_ptr<UserInputQueues> queues,
                                        std::string project_id, std::string reason);

// Mirrors `items` with the project's saved state; no save. Never fails.
rt::Task<void> emit_queue_mirror(std::shared_ptr<UserInputQueues> queues, std::string project_id,
                                 std::vector<QueuedUserInput> items, std::string reason);

// {"projectId", "items": [{"id", "preview", "restored"}], "saved"}
std::string queue_mirror_json(std::string_view project_id,
                              const std::vector<QueuedUserInput>& items, bool saved);

// Rewrites the project's rows in one transaction of its own. Errors: "begin
// user_input_queue save: ", "commit user_input_queue save: ", or the rows'.
rt::Task<Result<void>> save_queue(db::PoolHandle pool, std::string project_id,
                                  std::vector<QueuedUserInput> items);

// The project's rows in queue order, each restored. Errors: "load user_input_queue: ".
rt::Task<Result<std::vector<QueuedUserInput>>> load_queue(db::PoolHandle pool,
                                                          std::string project_id);

}  // namespace qb::pipeline
