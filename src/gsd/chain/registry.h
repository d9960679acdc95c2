#pragma once
// The chain registry: the one shared state of the GSD stage chain. It holds a
// chain record per project the chain touched in this run (in memory only),
// the subscribers that receive every published snapshot, the stage history
// writer, and the GSD admission every chain check takes with it.
//
// Every operation that changes a record goes through with_chain_record, which
// runs the locked-access epilogue (drop an idle admission hold, hand queued
// history writes to the writer in order) before the lock is released:
//
//   with_chain_record(*registry, project, [&](ChainRecord& r) { r.board_rev += 1; });
//   publish_chain_snapshot(registry, project);   // no lock held

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/agent_event.h"
#include "gsd/admission.h"
#include "gsd/chain/board_dto.h"
#include "gsd/chain/chain_services.h"
#include "gsd/chain/chain_types.h"
#include "gsd/chain/history_store.h"
#include "gsd/router/phase_facts.h"
#include "gsd/router/stage_command.h"
#include "util/rt/async_mutex.h"
#include "util/rt/cancel_token.h"
#include "util/rt/channel.h"
#include "util/rt/one_shot.h"
#include "util/rt/task.h"
#include "util/rt/task_group.h"

namespace qb::gsd {

// The clock every wait of the chain reads; replaced as a whole in tests.
struct ChainClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;

  static ChainClock system();
};

// One item for the stage history writer task.
namespace history_write {
struct Reconcile {};
struct StartRow {
  StageHistoryRow row;
};
struct EndRow {
  StageHistoryRow row;
  StageHistoryOutcome outcome = StageHistoryOutcome::Finished;
  std::optional<std::string> stop_reason_json;
  std::int64_t ended_at = 0;
};
struct Barrier {
  rt::OneShot<std::monostate>::Sender reply;
};
}  // namespace history_write
using HistoryWrite = std::variant<history_write::Reconcile, history_write::StartRow,
                                  history_write::EndRow, history_write::Barrier>;

// The decided step the waiting state refers to: its command line without the
// "/gsd-" prefix.
struct NextStep {
  std::string command;
  // The rest of the decision, as the stage start takes it.
  std::string agent_command{};
  std::string runtime{};
  std::uint64_t epoch = 0;
  StageMeta meta{};
  bool operator==(const NextStep&) const = default;
};

// The step line of the last started stage, parsed, with the mark set when
// that stage's turn ended and, for complete-milestone, the milestone it was
// decided with (the next check compares the kit's new answer with it).
struct StartedStep {
  GsdCommand command;
  bool turn_ended = false;
  std::optional<MilestoneState> milestone{};
};

// One retained agent event of a stage, with its number within the stage.
struct SeqEvent {
  events::AgentEvent event;
  std::uint64_t seq = 0;
};

// The newest events kept per unacknowledged stage.
inline constexpr std::size_t STAGE_EVENT_WINDOW = 2000;

// A stage whose events the front end has not acknowledged yet. A tombstone
// keeps its reference but no events.
struct UnackedStage {
  StageRef ref;
  std::deque<SeqEvent> events{};
  bool tombstone = false;
};

// The user's description of the project, sent into the first stage once its
// turn has finished.
struct StartDescription {
  std::string stage_id;
  std::string text;
};

// A ui-phase or code-review step owes a file; code review names its lanes.
struct OutputObligation {
  std::string verb;
  std::string phase;
  std::vector<std::string> review_lanes;
  std::int64_t stamped_at_ms = 0;
};

enum class UsageSignal : std::uint8_t { None, Reached, ReachedWithReset };

// The parts of a record that a typed stage replaced (typed_stage.cpp).
struct SavedChain;

struct ChainRecord {
  std::optional<CurrentStage> current_stage;
  ChainState state = chain_state::Idle{};
  std::vector<UnackedStage> unacked_stages;
  // Start and end rows queued under the registry lock, handed to the writer
  // in order by the epilogue.
  std::vector<HistoryWrite> queued_history_writes;
  std::optional<NextStep> next_step;
  std::optional<std::string> next_step_phase_name;
  // The command a usage limit interrupted, and the limit text read.
  std::optional<std::pair<std::string, std::string>> usage_limit_memo;
  std::optional<std::string> last_error_text;
  std::optional<std::string> origin_stage_id;
  std::optional<CheckAdmissionHold> admission_hold;
  // The project folder of the last check, so that a kit change can re-run it.
  std::optional<std::string> check_input;
  std::optional<StartedStep> started_step;
  UsageSignal usage_signal = UsageSignal::None;
  std::int64_t usage_resets_at = 0;
  std::optional<StartDescription> start_description;
  // Registered by the chain's start under the step generation of its check.
  std::optional<std::pair<std::uint64_t, std::string>> pending_start_description;
  std::optional<OutputObligation> output_obligation;
  std::optional<std::string> nudged_stage_id;
  std::optional<std::string> held_stage_id;
  bool user_message = false;
  std::shared_ptr<rt::CancelToken> check_cancel;
  std::optional<StageHistoryRow> current_history_row;
  // Taken by the registration of a typed stage, put back by its withdrawal.
  std::shared_ptr<const SavedChain> saved_chain;
  std::uint64_t epoch = 0;
  std::uint64_t step_generation = 0;
  std::uint64_t next_decision_id = 1;
  std::uint64_t board_rev = 0;
  std::uint64_t history_rev = 0;
};

// Receives every published snapshot of its project; false when its
// receiver is gone, which removes it after that publish.
struct ChainSubscriber {
  std::string id;
  std::function<bool(const ChainSnapshot&)> deliver;
};

// Per project: the board cache and the GSD change queue (one permit).
struct GsdSlot {
  struct BoardCache {
    std::optional<BoardPhasesDto> recent_read;
    std::chrono::steady_clock::time_point recent_read_at{};
    std::optional<BoardPhasesDto> last_answer;
    std::uint64_t read_count = 0;
  };
  std::mutex board_mutex;
  BoardCache board;
  rt::AsyncMutex change_queue;
};

struct ChainStepServices;

// The usage gate asked when a usage-limit reset has passed: failed (no
// answer), still over (maybe with a new reset time), or passed.
struct UsageGateAnswer {
  enum class Kind : std::uint8_t { Failed, StillOver, Passed };
  Kind kind = Kind::Failed;
  std::optional<std::int64_t> resets_at{};
};
using UsageGate = std::function<UsageGateAnswer(const std::string& project_id,
                                                const std::string& interrupted_step)>;

// One project's usage-limit reset recheck: the reset time its timer was armed
// for, and the timer's cancel flag while the timer is pending.
struct UsageRecheckEntry {
  std::int64_t resets_at = 0;
  std::shared_ptr<std::atomic<bool>> timer;
};

class ChainRegistry : public std::enable_shared_from_this<ChainRegistry> {
 public:
  ChainRegistry(std::shared_ptr<StageHistoryStore> history, std::shared_ptr<GsdAdmission> admission,
                ChainClock clock = ChainClock::system());
  ~ChainRegistry();
  ChainRegistry(const ChainRegistry&) = delete;
  ChainRegistry& operator=(const ChainRegistry&) = delete;

  const std::shared_ptr<StageHistoryStore>& history() const { return history_; }
  const std::shared_ptr<GsdAdmission>& admission() const { return admission_; }
  // The Unix milliseconds at which this run's registry was made.
  std::int64_t started_at_ms() const { return started_at_ms_; }

  ChainClock clock() const;
  void set_clock(ChainClock clock);

  // The services the stage start, the stage host and the turn end reach.
  ChainServices services() const;
  void set_services(ChainServices services);

  // The listener of usage-limit stops that carry a reset time.
  void set_usage_limit_listener(std::function<void(const UsageLimitNotice&)> listener);

  // "auto-<n>", n counting from 1.
  std::string next_subscription_id();

  // What a chain check runs with; absent, a check stops with routerFailed.
  std::shared_ptr<const ChainStepServices> step_services() const;
  void set_step_services(std::shared_ptr<const ChainStepServices> services);

  // The gate of the usage-limit reset recheck; the default answers passed.
  UsageGate usage_gate() const;
  void set_usage_gate(UsageGate gate);

  // Unix milliseconds as the reset recheck sees them; replaceable in tests.
  std::int64_t unix_now_ms() const;
  void set_unix_clock(std::function<std::int64_t()> now_ms);

  std::mutex recheck_mutex;
  std::map<std::string, UsageRecheckEntry, std::less<>> recheck_table;

  // Starts one of the chain's background tasks; false (the task dropped
  // unstarted) once the tasks were stopped.
  bool spawn(std::string_view name, rt::Task<void> task);
  // Cancels the chain's background tasks and waits until each has ended, at
  // most `limit` (never on an io thread): afterwards none of them reaches a
  // service or the stage host. True when all ended; later spawns are refused.
  bool stop_tasks(std::chrono::milliseconds limit);

 private:
  friend struct RegistryAccess;

  rt::TaskGroup tasks_;

  std::mutex records_mutex_;
  std::map<std::string, ChainRecord, std::less<>> records_;

  std::mutex subscribers_mutex_;
  std::map<std::string, std::vector<ChainSubscriber>, std::less<>> subscribers_;

  std::mutex usage_listener_mutex_;
  std::function<void(const UsageLimitNotice&)> usage_listener_;

  std::mutex writer_mutex_;
  std::shared_ptr<rt::Channel<HistoryWrite>> writer_;

  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<GsdSlot>, std::less<>> slots_;

  mutable std::mutex services_mutex_;
  ChainServices services_;

  mutable std::mutex clock_mutex_;
  ChainClock clock_;

  mutable std::mutex step_services_mutex_;
  std::shared_ptr<const ChainStepServices> step_services_;
  mutable std::mutex usage_gate_mutex_;
  UsageGate usage_gate_;
  std::function<std::int64_t()> unix_now_ms_;

  std::atomic<std::uint64_t> subscription_counter_{1};
  std::int64_t started_at_ms_;
  std::shared_ptr<StageHistoryStore> history_;
  std::shared_ptr<GsdAdmission> admission_;

 public:
  // Set by workspace steering under a stage id it waits on; the stage's turn
  // end sends the stage's result text (none for a plain finish).
  std::mutex result_waiters_mutex;
  std::map<std::string, rt::OneShot<std::optional<std::string>>::Sender, std::less<>>
      result_waiters;
  // Projects whose GSD settings are being written.
  std::mutex settings_changes_mutex;
  std::set<std::string, std::less<>> settings_changes_in_flight;
};

// The record of the project, made fresh on first use. Registry lock held.
ChainRecord& chain_record_for(std::map<std::string, ChainRecord, std::less<>>& records,
                              std::string_view project_id);

// The locked-access epilogue, run on the record before the lock is released.
void release_idle_hold(ChainRecord& record);
void drain_history_writes(ChainRegistry& registry, ChainRecord& record);

// Takes the registry lock, runs fn on the project's record, runs the
// epilogue, releases the lock and answers fn's value.
template <class F>
auto with_chain_record(ChainRegistry& registry, std::string_view project_id, F&& fn)
    -> decltype(fn(std::declval<ChainRecord&>()));

// The copy of the project's record that leaves the lock.
ChainSnapshot gsd_chain_snapshot(ChainRegistry& registry, std::string_view project_id);
// Sends a fresh snapshot to each subscriber of the project, no lock held.
void publish_chain_snapshot(ChainRegistry& registry, std::string_view project_id);

void subscribe_chain(ChainRegistry& registry, std::string_view project_id,
                     ChainSubscriber subscriber);
void unsubscribe_chain(ChainRegistry& registry, std::string_view project_id,
                       std::string_view subscriber_id);

// The project's GSD slot, made on first use; slots live for the program.
std::shared_ptr<GsdSlot> project_gsd_slot(ChainRegistry& registry, std::string_view project_id);

// The state of one project's record, read under the lock.
ChainState chain_state_of(ChainRegistry& registry, std::string_view project_id);

// The sending side of the history writer channel; the channel and its
// writer task (on the current runtime) are made on first use, with the
// interrupted-row reconcile as their first item.
std::shared_ptr<rt::Channel<HistoryWrite>> history_writer(ChainRegistry& registry);
// A barrier behind every write queued so far: the receiver is answered once
// those writes have been performed.
rt::OneShot<std::monostate>::Receiver send_history_barrier(ChainRegistry& registry);
// After one write: on success historyRev is raised and a snapshot published;
// a failure is logged and changes nothing.
void after_history_write(ChainRegistry& registry, std::string_view project_id,
                         std::string_view stage_id, std::string_view op, bool ok);
// At start-up: when the store keeps history, the writer is made now so its
// reconcile runs before any stage starts.
void start_history_writer(ChainRegistry& registry);

std::int64_t epoch_millis_now();

struct RegistryAccess {
  static std::mutex& records_mutex(ChainRegistry& r) { return r.records_mutex_; }
  static auto& records(ChainRegistry& r) { return r.records_; }
  static std::mutex& subscribers_mutex(ChainRegistry& r) { return r.subscribers_mutex_; }
  static auto& subscribers(ChainRegistry& r) { return r.subscribers_; }
  static std::mutex& writer_mutex(ChainRegistry& r) { return r.writer_mutex_; }
  static auto& writer(ChainRegistry& r) { return r.writer_; }
  static std::mutex& slots_mutex(ChainRegistry& r) { return r.slots_mutex_; }
  static auto& slots(ChainRegistry& r) { return r.slots_; }
  static std::function<void(const UsageLimitNotice&)> usage_listener(ChainRegistry& r) {
    std::lock_guard lock(r.usage_listener_mutex_);
    return r.usage_listener_;
  }
};

template <class F>
auto with_chain_record(ChainRegistry& registry, std::string_view project_id, F&& fn)
    -> decltype(fn(std::declval<ChainRecord&>())) {
  std::lock_guard lock(RegistryAccess::records_mutex(registry));
  ChainRecord& record = chain_record_for(RegistryAccess::records(registry), project_id);
  struct Epilogue {
    ChainRegistry& registry;
    ChainRecord& record;
    ~Epilogue() {
      release_idle_hold(record);
      drain_history_writes(registry, record);
    }
  } epilogue{registry, record};
  return fn(record);
}

}  // namespace qb::gsd
