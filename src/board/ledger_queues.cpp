/*
 * Moves board bookkeeping off the caller's path: an enqueue hands an entry to a process-wide queue
 * and returns at once, and a detached task later takes it out and works on it with the database
 * pool. Each start function opens its queue first and then gives the channel to the task through a
 * Receiver, so the life of the task's frame decides when the channel closes. The enqueue functions
 * turn each failure to queue into a warning and report nothing back. Building the rows for card
 * flips is separate from queueing them; the caller joins the two.
 */
#include "board/ledger_queues.h"

#include <unordered_map>

#include "board/course_model.h"
#include "board/digest/graduate_drain.h"
#include "board/ledger/planning_ledger.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::ledger_queues";

// The drain's receiving end. It closes the channel when the drain's frame
// goes (also a frame destroyed before it ever ran), so later enqueues learn
// the drain is gone instead of filling a queue nobody reads.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<rt::Channel<T>> chan) : chan_(std::move(chan)) {}
  // Moving leaves the source with a null pointer, so only the last holder closes the channel. That
  // is what lets a temporary Receiver pass into a task's frame without closing it on the way.
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (chan_) chan_->close();
  }
  const std::shared_ptr<rt::Channel<T>>& channel() const { return chan_; }

 private:
  std::shared_ptr<rt::Channel<T>> chan_;
};

// Handles one row at a time and awaits each insert, so rows are written in the order they were
// queued. A failed insert is logged and the loop goes on with the next row; the failed one is not
// retried. The loop ends once receive yields nothing.
rt::Task<void> lifecycle_ledger_drain(Receiver<LifecycleLedgerRow> rx, db::PoolHandle pool) {
  while (auto row = co_await rx.channel()->receive()) {
    // The row is copied into the closure, because the warning below still reads the original after
    // the insert.
    auto insert = [row = *row](db::Connection& c) {
      return ledger::planning_ledger_insert(c, row.project_id, row.event_type, row.actor,
                                            row.payload_json);
    };
    auto done = co_await pool.run(std::move(insert));
    if (!done)
      QB_WARN(kTarget, "lifecycle ledger drain: INSERT failed (best-effort, D4)",
              {"project_id", row->project_id}, {"event_type", row->event_type},
              {"error", done.error().message()});
  }
}

// Taking rx by value keeps it in this frame for the whole drain, so the channel closes when the
// drain returns.
rt::Task<void> graduate_drain_task(Receiver<GraduateJob> rx, db::PoolHandle pool) {
  co_await state_digest::graduate_drain(rx.channel(), std::move(pool));
}

}  // namespace

// Looks up each flipped id in the board as it was before the change. For a coder's card c1 going
// from doing to done, the pair is "coder" and an object with card_id "c1", from "doing", to
// "done", role "coder" and the title of its phase. An id that is not on the board still gets a
// row.
std::vector<std::pair<std::string, std::string>> card_flip_lifecycle_row(
    std::string_view board_before, const std::vector<std::string>& flipped_ids,
    std::string_view new_status) {
  std::vector<std::pair<std::string, std::string>> out;
  if (new_status != kStatusDoing && new_status != kStatusDone && new_status != kStatusReview)
    return out;
  auto board = parse_course_cards(board_before);
  // An unreadable board yields no rows at all, rather than rows with blank origins.
  if (!board) return out;
  struct Entry {
    const CourseCard* card;
    std::optional<std::string_view> phase_title;
  };
  // The entries point into the parsed board, which must therefore outlive the index. When an id
  // occurs twice, try_emplace keeps the first card.
  std::unordered_map<std::string_view, Entry> index;
  for (const auto& phase : *board)
    for (const auto& card : phase.cards)
      if (auto id = card.id()) index.try_emplace(*id, Entry{&card, phase.title()});
  for (const auto& id : flipped_ids) {
    auto it = index.find(id);
    const CourseCard* card = it == index.end() ? nullptr : it->second.card;
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("card_id");
    w.string(id);
    w.key("from");
    // A card that was not found has an empty text here, while its role and phase title are written
    // as null.
    w.string(card ? std::string_view(card->status) : std::string_view());
    w.key("to");
    w.string(new_status);
    w.key("role");
    if (card && card->role)
      w.string(*card->role);
    else
      w.null();
    w.key("phase_title");
    if (card && it->second.phase_title)
      w.string(*it->second.phase_title);
    else
      w.null();
    w.end_object();
    out.emplace_back(card && card->role ? *card->role : std::string("system"), std::move(payload));
  }
  return out;
}

LifecycleQueue& lifecycle_queue() {
  static LifecycleQueue queue;
  return queue;
}

GraduateQueue& graduate_queue() {
  static GraduateQueue queue;
  return queue;
}

void lifecycle_ledger_enqueue(LifecycleLedgerRow row, LifecycleQueue& queue) {
  // Copied before the move below, since the warnings need them once the row is gone.
  std::string project_id = row.project_id;
  std::string event_type = row.event_type;
  switch (queue.try_enqueue(std::move(row))) {
    case Enqueued::Queued:
      return;
    case Enqueued::NotStarted:
      QB_WARN(kTarget, "lifecycle ledger enqueue skipped: queue not initialized (pre-pool boot)",
              {"project_id", project_id}, {"event_type", event_type});
      return;
    case Enqueued::Full:
      QB_WARN(kTarget,
              "lifecycle ledger enqueue dropped: queue full (write burst; flip unaffected)",
              {"project_id", project_id}, {"event_type", event_type});
      return;
    case Enqueued::Gone:
      QB_WARN(kTarget, "lifecycle ledger enqueue dropped: drain task gone (shutdown)",
              {"project_id", project_id}, {"event_type", event_type});
      return;
  }
}

void graduate_enqueue(GraduateJob job, GraduateQueue& queue) {
  std::string project_id = job.project_id;
  std::string phase_title = job.phase_title;
  switch (queue.try_enqueue(std::move(job))) {
    case Enqueued::Queued:
      return;
    case Enqueued::NotStarted:
      QB_WARN(kTarget, "graduate enqueue skipped: queue not initialized (pre-pool boot)",
              {"project_id", project_id}, {"phase_title", phase_title});
      return;
    case Enqueued::Full:
      QB_WARN(kTarget, "graduate enqueue dropped: queue full (flip unaffected)",
              {"project_id", project_id});
      return;
    case Enqueued::Gone:
      QB_WARN(kTarget, "graduate enqueue dropped: drain task gone (shutdown)",
              {"project_id", project_id});
      return;
  }
}

// Opening comes before spawning, so rows queued before the drain first runs wait in the channel.
// The null result of a second open is what prevents two drains on one queue.
bool start_lifecycle_ledger_drain(db::PoolHandle pool, LifecycleQueue& queue) {
  auto chan = queue.open();
  if (!chan) return false;
  rt::spawn_detached("lifecycle ledger drain",
                     lifecycle_ledger_drain(Receiver(std::move(chan)), std::move(pool)));
  return true;
}

bool start_graduate_drain(db::PoolHandle pool, GraduateQueue& queue) {
  auto chan = queue.open();
  if (!chan) return false;
  rt::spawn_detached("state digest graduate drain",
                     graduate_drain_task(Receiver(std::move(chan)), std::move(pool)));
  return true;
}

}  // namespace qb::course
