#pragma once
// Board bookkeeping handed to background tasks: lifecycle rows of the planning
// ledger and state-digest graduation jobs. Each goes through a bounded queue
// of 1024 entries whose sending end is published once, when start-up starts
// the drain; enqueueing never waits and never fails the writer: an entry that
// cannot be queued is dropped with one warning.
//
//   for (auto& [actor, payload] : card_flip_lifecycle_row(before, ids, "done"))
//     lifecycle_ledger_enqueue({project_id, "card_transition", actor, payload});
//   graduate_enqueue({project_id, "", GraduateTrigger::CardChange});

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "util/rt/channel.h"
#include "util/rt/set_once.h"

namespace qb::course {

inline constexpr std::size_t kLedgerQueueCapacity = 1024;

struct LifecycleLedgerRow {
  std::string project_id;
  std::string event_type;
  std::string actor;
  std::string payload_json;
};

enum class GraduateTrigger : std::uint8_t {
  PhaseEnd = 0,
  Research = 1,
  PlanMaterialized = 2,
  CardChange = 3,
};

struct GraduateJob {
  std::string project_id;
  std::string phase_title;  // empty unless the job is about one finished phase
  GraduateTrigger trigger = GraduateTrigger::CardChange;
};

// One (actor, payload) per flipped id, in order, for flips to "doing",
// "done" or "review"; `board_before` is the text as read before the change.
std::vector<std::pair<std::string, std::string>> card_flip_lifecycle_row(
    std::string_view board_before, const std::vector<std::string>& flipped_ids,
    std::string_view new_status);

enum class Enqueued { Queued, NotStarted, Full, Gone };

// A queue whose sending end is published at most once.
template <class T>
class BackgroundQueue {
 public:
  using Chan = rt::Channel<T>;

  // The new channel, or null when the queue was opened already.
  std::shared_ptr<Chan> open() {
    auto chan = std::make_shared<Chan>(kLedgerQueueCapacity);
    if (!slot_.set(chan)) return nullptr;
    return chan;
  }

  bool started() const { return slot_.is_set(); }

  Enqueued try_enqueue(T value) {
    const auto* chan = slot_.get();
    if (!chan) return Enqueued::NotStarted;
    if ((*chan)->try_send(std::move(value))) return Enqueued::Queued;
    return (*chan)->is_closed() ? Enqueued::Gone : Enqueued::Full;
  }

 private:
  rt::SetOnce<std::shared_ptr<Chan>> slot_;
};

using LifecycleQueue = BackgroundQueue<LifecycleLedgerRow>;
using GraduateQueue = BackgroundQueue<GraduateJob>;

// The queues of this process.
LifecycleQueue& lifecycle_queue();
GraduateQueue& graduate_queue();

// Queue an entry; a dropped one is logged with its reason.
void lifecycle_ledger_enqueue(LifecycleLedgerRow row, LifecycleQueue& queue = lifecycle_queue());
void graduate_enqueue(GraduateJob job, GraduateQueue& queue = graduate_queue());

// Opens the queue and spawns its drain; a second start does nothing and
// returns false.
bool start_lifecycle_ledger_drain(db::PoolHandle pool, LifecycleQueue& queue = lifecycle_queue());
bool start_graduate_drain(db::PoolHandle pool, GraduateQueue& queue = graduate_queue());

}  // namespace qb::course
