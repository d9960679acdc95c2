/*
 * Keeps a list of waiting inputs per project in memory, copies it whole to the database and
 * announces it to the front end. Adding, removing and replacing take the queue lock and change
 * memory only, so a caller follows them with persist_and_mirror_queue. That call takes the
 * project's save lock first and the queue lock second, and gives the queue lock back before it
 * writes to the database. Its outcome goes into unsaved_, from which emit_queue_mirror fills the
 * saved flag.
 */
#include "pipeline/user_input_queue.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/events/emit.h"
#include "db/connection.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::user_input_queue";

std::string now_utc_rfc3339() {
  // system_clock counts in UTC, so the literal Z holds without a zone conversion; the floor drops
  // everything finer than a millisecond.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0x82 & 0xC0 is 0x80 and gives false, while 0xE2
// & 0xC0 is 0xC0 and gives true.
bool starts_character(unsigned char byte) { return (byte & 0xC0) != 0x80; }

}  // namespace

bool UserInputQueues::seed_pool(db::PoolHandle pool) {
  const bool seeded = pool_.set(std::move(pool));
  // Runs after the set, so a waiter that wakes finds the pool.
  seeded_.notify_all();
  return seeded;
}

rt::Task<bool> UserInputQueues::wait_for_pool(std::chrono::milliseconds limit) {
  // One fixed deadline for the whole loop, so repeated wake-ups cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The ticket comes before the test. Taken after it, a seed landing between the two could be
    // missed and the wait would run to its limit.
    const auto ticket = seeded_.ticket();
    if (pool_.is_set()) co_return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    // The pool may have arrived just as the time ran out, so the answer comes from a last look and
    // not from the timeout.
    if (!co_await rt::with_timeout(seeded_.wait(ticket), left)) co_return pool_.is_set();
  }
}

std::string queue_preview(std::string_view body) {
  if (body.size() <= kQueuePreviewBytes) return std::string(body);
  // The body is longer than 280 bytes here, so body[280] exists. If a three-byte character fills
  // bytes 279 to 281, n steps from 280 back to 279 and the character is dropped whole.
  std::size_t n = kQueuePreviewBytes;
  while (n > 0 && !starts_character(static_cast<unsigned char>(body[n]))) --n;
  std::string out(body.substr(0, n));
  // The ellipsis is three bytes in UTF-8 and comes on top of the cut, so a shortened preview can
  // reach 283 bytes.
  out += "\xE2\x80\xA6";
  return out;
}

rt::Task<Result<std::vector<QueuedUserInput>>> enqueue_user_input(
    std::shared_ptr<UserInputQueues> queues, std::string project_id, std::string body) {
  // Held until the return, so the length test and the append are one step: with nine items
  // waiting, two concurrent calls cannot both get in.
  auto guard = co_await queues->lock.lock();
  // A lookup with find, not operator[], so a refused input leaves no empty entry behind.
  auto found = queues->queues.find(project_id);
  const std::size_t queue_len = found == queues->queues.end() ? 0 : found->second.size();
  if (queue_len >= kQueueItemCap) {
    QB_WARN(kTarget,
            fmt::format("user-input queue: REFUSED enqueue, project is at the {}-item cap",
                        kQueueItemCap),
            {"project_id", project_id}, {"queue_len", queue_len}, {"body_len", body.size()});
    co_return fail(ErrorKind::Conflict, std::string(kQueueFullPrefix) + project_id);
  }
  // Counts bytes, not characters: 4096 pass, and 1366 characters of three bytes each (4098) are
  // refused. An empty body is accepted.
  if (body.size() > kQueueBodyCeiling) {
    // The log gets the length of the body, not its text.
    QB_WARN(kTarget,
            fmt::format("user-input queue: REFUSED enqueue, body exceeds the {}-byte ceiling",
                        kQueueBodyCeiling),
            {"project_id", project_id}, {"queue_len", queue_len}, {"body_len", body.size()});
    co_return fail(ErrorKind::InvalidInput, std::string(kQueueBodyTooLongPrefix) + project_id);
  }
  QueuedUserInput item{.item_id = new_uuid_v4(),
                       .body = body,
                       .preview = queue_preview(body),
                       .enqueued_at = now_utc_rfc3339(),
                       .restored = false};
  // Creates the project's entry on its first accepted input.
  auto& queue = queues->queues[project_id];
  queue.push_back(std::move(item));
  // queue is a reference into the map, so this copies the list while the guard is still held;
  // later changes do not reach the caller's copy.
  co_return queue;
}

rt::Task<std::vector<QueuedUserInput>> queue_snapshot(std::shared_ptr<UserInputQueues> queues,
                                                      std::string project_id) {
  // Taken here, so persist_and_mirror_queue calls this without holding the queue lock itself.
  auto guard = co_await queues->lock.lock();
  auto found = queues->queues.find(project_id);
  if (found == queues->queues.end()) co_return std::vector<QueuedUserInput>{};
  co_return found->second;
}

rt::Task<Result<std::vector<QueuedUserInput>>> remove_queued_item(
    std::shared_ptr<UserInputQueues> queues, std::string project_id, std::string item_id) {
  auto guard = co_await queues->lock.lock();
  // Both failures below return this same error; only the log tells a project without a queue from
  // an unknown item.
  auto refusal = fail(ErrorKind::NotFound, std::string(kQueueItemNotFoundPrefix) + project_id);
  auto found = queues->queues.find(project_id);
  if (found == queues->queues.end()) {
    QB_WARN(kTarget, "user-input queue: REFUSED cancel, the project has no queue at all",
            {"project_id", project_id}, {"item_id", item_id});
    co_return refusal;
  }
  auto& queue = found->second;
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const QueuedUserInput& q) { return q.item_id == item_id; });
  if (it == queue.end()) {
    QB_WARN(kTarget, "user-input queue: REFUSED cancel, no such queued item",
            {"project_id", project_id}, {"item_id", item_id}, {"queue_len", queue.size()});
    co_return refusal;
  }
  // The rest keep their order. Removing the last item leaves an empty list in the map, so a second
  // cancel ends in the "no such queued item" branch.
  queue.erase(it);
  co_return queue;
}

rt::Task<void> replace_queue(std::shared_ptr<UserInputQueues> queues, std::string project_id,
                             std::vector<QueuedUserInput> items) {
  auto guard = co_await queues->lock.lock();
  // Neither the item cap nor the body ceiling is tested here. A list of ten or more is kept, and
  // enqueue_user_input refuses until it has shrunk below ten.
  queues->queues.insert_or_assign(project_id, std::move(items));
}

std::string queue_mirror_json(std::string_view project_id,
                              const std::vector<QueuedUserInput>& items, bool saved) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("items");
  w.begin_array();
  // Array order is queue order. The time of enqueueing is left out along with the body.
  for (const auto& item : items) {
    w.begin_object();
    w.key("id");
    w.string(item.item_id);
    w.key("preview");
    w.string(item.preview);
    w.key("restored");
    w.boolean(item.restored);
    w.end_object();
  }
  w.end_array();
  w.key("saved");
  w.boolean(saved);
  w.end_object();
  return out;
}

rt::Task<void> emit_queue_mirror(std::shared_ptr<UserInputQueues> queues, std::string project_id,
                                 std::vector<QueuedUserInput> items, std::string reason) {
  bool saved = true;
  {
    std::lock_guard lock(queues->unsaved_mutex_);
    // A project missing from the set counts as saved, which includes one that has had no save
    // attempt in this run.
    saved = !queues->unsaved_.contains(project_id);
  }
  auto sent = events::emit(kQueueMirrorEvent, queue_mirror_json(project_id, items, saved));
  if (sent)
    QB_INFO(kTarget, "user-input queue: mirrored to the renderer", {"project_id", project_id},
            {"queue_len", items.size()}, {"reason", reason});
  else
    QB_WARN(kTarget,
            "user-input queue: the quillbark://queue-mirror emit FAILED — every queue surface is "
            "now stale for this project until the next mutation or an agent_queue_list re-emits "
            "(D-01: the queued row is what tells the user their message went somewhere)",
            {"project_id", project_id}, {"queue_len", items.size()}, {"reason", reason},
            {"error", sent.error().message()});
  co_return;
}

rt::Task<void> persist_and_mirror_queue(std::shared_ptr<UserInputQueues> queues,
                                        std::string project_id, std::string reason) {
  // One save of the project at a time; the copy is taken inside, so the last
  // save to run writes the newest queue and the last mirror shows it.
  auto save_lock = queues->save_locks_.get(project_id);
  // Held to the end of the function, mirror included, so the mirrors sent from here follow the
  // order of the saves.
  auto saving = co_await save_lock->lock();
  // The queue lock is held only for this copy, so inputs can still be added during the database
  // write. Such a change is covered by its own caller's save, which waits for the save lock.
  std::vector<QueuedUserInput> items = co_await queue_snapshot(queues, project_id);
  bool saved = false;
  if (const db::PoolHandle* pool = queues->pool()) {
    // save_queue takes its list by value, so items stays intact for the mirror below.
    auto written = co_await save_queue(*pool, project_id, items);
    if (written)
      saved = true;
    else
      QB_WARN(kTarget,
              "user-input queue: durable save failed — the in-memory queue is still "
              "authoritative for this run and the next mutation re-saves the full list "
              "(best-effort durability, mirrors cancel_pipeline's clear_snapshot)",
              {"project_id", project_id}, {"error", written.error().message()},
              {"reason", reason});
  } else {
    QB_WARN(kTarget,
            "user_input_queue: snapshot_pool not seeded yet, skipping durable save (non-fatal; "
            "the next save persists it)",
            {"project_id", project_id}, {"items", items.size()});
  }
  {
    // Must come before the mirror, which reads this set. The scope closes before the co_await
    // because a std::mutex may not stay locked across a suspension that could resume on another
    // thread.
    std::lock_guard lock(queues->unsaved_mutex_);
    if (saved)
      queues->unsaved_.erase(project_id);
    else
      queues->unsaved_.insert(project_id);
  }
  co_await emit_queue_mirror(queues, project_id, std::move(items), std::move(reason));
}

rt::Task<Result<void>> save_queue(db::PoolHandle pool, std::string project_id,
                                  std::vector<QueuedUserInput> items) {
  // The job owns its copies of the id and the list, so it does not depend on this coroutine's
  // parameters.
  auto job = [project_id, items = std::move(items)](db::Connection& c) -> Result<void> {
    // An immediate transaction asks SQLite for the write lock at once, so a clash with another
    // writer shows up here, before any row is touched.
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) return std::unexpected(prefixed("begin user_input_queue save: ", tx.error()));
    // Writes through the connection that holds the transaction, so the delete and the inserts are
    // committed together. An error returns before the commit.
    TRY(write_queue_rows(c, project_id, items));
    if (auto done = tx->commit(); !done)
      return std::unexpected(prefixed("commit user_input_queue save: ", done.error()));
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

rt::Task<Result<std::vector<QueuedUserInput>>> load_queue(db::PoolHandle pool,
                                                          std::string project_id) {
  auto job = [project_id](db::Connection& c) -> Result<std::vector<QueuedUserInput>> {
    // The flag marks the items as restored; they reach the in-memory queue only when a caller
    // hands them to replace_queue.
    auto items = select_queue_rows(c, project_id, true);
    if (!items) return std::unexpected(prefixed("load user_input_queue: ", items.error()));
    return items;
  };
  co_return co_await pool.run(std::move(job));
}

}  // namespace qb::pipeline
