/*
 * Keeps the chain's shared state and carries its changes to the subscribers and to the stage
 * history. A change made inside with_chain_record may queue history rows; the epilogue passes them
 * to an unbounded channel, and one writer task performs them in order. Each row that succeeds
 * raises the record's history revision and publishes a new snapshot. The writer mutex is taken
 * while the records mutex is held, so code that holds the writer mutex must never ask for a
 * record. Publishing takes the records mutex itself and must start without it.
 */
#include "gsd/chain/registry.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "gsd/chain/check_runner.h"
#include "gsd/router/command_line.h"
#include "log/log.h"
#include "util/rt/sleep.h"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";

// The front end gets a next step only while the chain is waiting on a decided one. The stored
// command lacks the "/gsd-" prefix, so it is put back for the parser; a line that does not parse
// gives no next step.
std::optional<NextStepMeta> next_step_meta(const ChainRecord& record) {
  if (!std::holds_alternative<chain_state::Waiting>(record.state) || !record.next_step)
    return std::nullopt;
  auto parsed =
      parse_gsd_command_line("/gsd-" + normalized_command_text(record.next_step->command));
  if (!parsed) return std::nullopt;
  return NextStepMeta{std::move(parsed->verb), std::move(parsed->phase), std::move(parsed->flags),
                      record.next_step_phase_name};
}

// Performs the queued items one at a time until the channel is closed and empty. It holds the
// registry weakly, so the task does not keep the registry alive; rows still queued when the
// registry goes are written, but no snapshot follows them.
rt::Task<void> run_history_writer(std::shared_ptr<rt::Channel<HistoryWrite>> channel,
                                  std::weak_ptr<ChainRegistry> weak_registry,
                                  std::shared_ptr<StageHistoryStore> store,
                                  std::int64_t started_at_ms) {
  bool reconciled = false;
  while (auto item = co_await channel->receive()) {
    if (std::holds_alternative<history_write::Reconcile>(*item)) {
      auto done = co_await store->reconcile_interrupted(started_at_ms);
      reconciled = done.has_value();
      if (!done) QB_WARN(kTarget, "gsd stage history: the interrupted-row reconcile failed");
      continue;
    }
    // The reply tells only that the earlier items have been handled, not that their writes
    // succeeded.
    if (auto* barrier = std::get_if<history_write::Barrier>(&*item)) {
      std::move(barrier->reply).send(std::monostate{});
      continue;
    }
    // A failed reconcile is tried again before each row until it succeeds, and the row is written
    // either way. The cutoff stays the registry's creation time, so a late retry spares the stages
    // started since then.
    if (!reconciled) {
      auto again = co_await store->reconcile_interrupted(started_at_ms);
      reconciled = again.has_value();
    }
    // The ids are copied out before the row is moved into the store, because the report after the
    // write needs them.
    std::string project_id, stage_id, op;
    bool ok = false;
    if (auto* start = std::get_if<history_write::StartRow>(&*item)) {
      project_id = start->row.project_id;
      stage_id = start->row.stage_id;
      op = "start";
      ok = (co_await store->record_stage_start(std::move(start->row))).has_value();
    } else if (auto* end = std::get_if<history_write::EndRow>(&*item)) {
      project_id = end->row.project_id;
      stage_id = end->row.stage_id;
      op = "end";
      ok = (co_await store->record_stage_end(std::move(end->row), end->outcome,
                                             std::move(end->stop_reason_json), end->ended_at))
               .has_value();
    }
    if (auto registry = weak_registry.lock())
      after_history_write(*registry, project_id, stage_id, op, ok);
  }
}

}  // namespace

// Waits use the steady clock, which a change of the system time does not move; stored timestamps
// come from epoch_millis_now.
ChainClock ChainClock::system() {
  return ChainClock{[] { return std::chrono::steady_clock::now(); }, rt::sleep_for};
}

std::int64_t epoch_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The creation time is taken once, from the system clock, and a clock set later with
// set_unix_clock does not change it. The writer uses it as the reconcile cutoff.
ChainRegistry::ChainRegistry(std::shared_ptr<StageHistoryStore> history,
                             std::shared_ptr<GsdAdmission> admission, ChainClock clock)
    : clock_(std::move(clock)),
      started_at_ms_(epoch_millis_now()),
      history_(std::move(history)),
      admission_(std::move(admission)) {}

ChainRegistry::~ChainRegistry() {
  // Ends the writer task once it has performed what was queued.
  if (writer_) writer_->close();
}

// Callers get a copy, so they read the time or sleep without holding the mutex, and a later
// set_clock does not touch a wait already begun.
ChainClock ChainRegistry::clock() const {
  std::lock_guard lock(clock_mutex_);
  return clock_;
}

void ChainRegistry::set_clock(ChainClock clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = std::move(clock);
}

ChainServices ChainRegistry::services() const {
  std::lock_guard lock(services_mutex_);
  return services_;
}

void ChainRegistry::set_services(ChainServices services) {
  std::lock_guard lock(services_mutex_);
  services_ = std::move(services);
}

void ChainRegistry::set_usage_limit_listener(
    std::function<void(const UsageLimitNotice&)> listener) {
  std::lock_guard lock(usage_listener_mutex_);
  usage_listener_ = std::move(listener);
}

bool ChainRegistry::spawn(std::string_view name, rt::Task<void> task) {
  return tasks_.spawn(name, std::move(task));
}

bool ChainRegistry::stop_tasks(std::chrono::milliseconds limit) {
  // A check waits on a blocking router run that cancelling its task only
  // abandons: its own token ends the run and what the run started.
  std::vector<std::shared_ptr<rt::CancelToken>> checks;
  {
    std::lock_guard lock(records_mutex_);
    for (auto& [project, record] : records_)
      if (record.check_cancel) checks.push_back(record.check_cancel);
  }
  // The tokens were only collected under the records mutex and are cancelled after its release, so
  // whatever the cancelling sets off can still reach a record.
  for (const auto& check : checks) check->cancel();
  return tasks_.cancel_and_wait(limit);
}

std::string ChainRegistry::next_subscription_id() {
  return "auto-" + std::to_string(subscription_counter_.fetch_add(1));
}

std::shared_ptr<const ChainStepServices> ChainRegistry::step_services() const {
  std::lock_guard lock(step_services_mutex_);
  return step_services_;
}

void ChainRegistry::set_step_services(std::shared_ptr<const ChainStepServices> services) {
  std::lock_guard lock(step_services_mutex_);
  step_services_ = std::move(services);
}

UsageGate ChainRegistry::usage_gate() const {
  std::lock_guard lock(usage_gate_mutex_);
  if (usage_gate_) return usage_gate_;
  return [](const std::string&, const std::string&) {
    return UsageGateAnswer{UsageGateAnswer::Kind::Passed, std::nullopt};
  };
}

void ChainRegistry::set_usage_gate(UsageGate gate) {
  std::lock_guard lock(usage_gate_mutex_);
  usage_gate_ = std::move(gate);
}

// A replacement clock runs with clock_mutex_ held, so it must not call clock(), set_clock() or
// set_unix_clock() on this registry: the mutex is not recursive.
std::int64_t ChainRegistry::unix_now_ms() const {
  std::lock_guard lock(clock_mutex_);
  return unix_now_ms_ ? unix_now_ms_() : epoch_millis_now();
}

void ChainRegistry::set_unix_clock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(clock_mutex_);
  unix_now_ms_ = std::move(now_ms);
}

// The reference stays valid when other projects are added, because a std::map does not move its
// elements. It is still to be used only under the records mutex.
ChainRecord& chain_record_for(std::map<std::string, ChainRecord, std::less<>>& records,
                              std::string_view project_id) {
  auto it = records.find(project_id);
  if (it == records.end()) it = records.emplace(std::string(project_id), ChainRecord{}).first;
  return it->second;
}

// The hold outlives the Checking and Running states while the current stage has no outcome and its
// turn is still running. A chain that is already Stopped therefore keeps its admission until that
// turn ends.
void release_idle_hold(ChainRecord& record) {
  if (std::holds_alternative<chain_state::Checking>(record.state) ||
      std::holds_alternative<chain_state::Running>(record.state))
    return;
  if (record.current_stage && !record.current_stage->outcome && record.current_stage->turn_running)
    return;
  record.admission_hold.reset();
}

// Runs under the records mutex, so rows enter the channel in the order in which the records
// changed, across projects too. With history absent or switched off, the queued rows are discarded
// rather than kept for later.
void drain_history_writes(ChainRegistry& registry, ChainRecord& record) {
  if (record.queued_history_writes.empty()) return;
  std::vector<HistoryWrite> taken = std::move(record.queued_history_writes);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly before it is used
  // again.
  record.queued_history_writes.clear();
  if (!registry.history() || !registry.history()->history_enabled()) return;
  auto writer = history_writer(registry);
  // A write refused by a closed channel is dropped.
  for (HistoryWrite& w : taken) (void)writer->try_send(std::move(w));
}

// Going through with_chain_record means that even this read creates a missing record and runs the
// epilogue, which may release an idle hold.
ChainSnapshot gsd_chain_snapshot(ChainRegistry& registry, std::string_view project_id) {
  return with_chain_record(registry, project_id, [](ChainRecord& r) {
    ChainSnapshot s;
    s.next_step = next_step_meta(r);
    s.epoch = r.epoch;
    s.state = r.state;
    s.current_stage = r.current_stage;
    for (const UnackedStage& u : r.unacked_stages) s.unacked_stages.push_back(u.ref);
    s.origin_stage_id = r.origin_stage_id;
    s.history_rev = r.history_rev;
    s.board_rev = r.board_rev;
    return s;
  });
}

void publish_chain_snapshot(ChainRegistry& registry, std::string_view project_id) {
  ChainSnapshot snapshot = gsd_chain_snapshot(registry, project_id);

  // The list is copied so that deliver runs without the subscribers mutex and may itself subscribe
  // or unsubscribe.
  std::vector<ChainSubscriber> subscribers;
  {
    std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
    auto& map = RegistryAccess::subscribers(registry);
    if (auto it = map.find(project_id); it != map.end()) subscribers = it->second;
  }
  std::vector<std::string> gone;
  for (const ChainSubscriber& s : subscribers)
    if (!s.deliver(snapshot)) gone.push_back(s.id);
  // The list may have changed during delivery, so the project is looked up again and the dead
  // subscribers are removed by id, not by position.
  if (!gone.empty()) {
    std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
    auto& map = RegistryAccess::subscribers(registry);
    if (auto it = map.find(project_id); it != map.end())
      std::erase_if(it->second, [&](const ChainSubscriber& s) {
        return std::ranges::find(gone, s.id) != gone.end();
      });
  }

  const auto* stopped = std::get_if<chain_state::Stopped>(&snapshot.state);
  const auto* limit = stopped ? std::get_if<stop::UsageLimit>(&stopped->reason) : nullptr;
  // This part runs on every publish while the chain stays stopped at a usage limit with a reset
  // time, not just on the first, so the listener can hear of the same stop more than once.
  if (!limit || !limit->resets_at) return;
  arm_usage_reset_recheck(registry, project_id, *limit->resets_at);
  if (auto listener = RegistryAccess::usage_listener(registry))
    listener(UsageLimitNotice{std::string(project_id), limit->account, limit->verb, limit->phase,
                              *limit->resets_at});
}

// Nothing is delivered here: a new subscriber first hears from the next publish, so a caller that
// needs the present state has to ask for a snapshot.
void subscribe_chain(ChainRegistry& registry, std::string_view project_id,
                     ChainSubscriber subscriber) {
  std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
  auto& map = RegistryAccess::subscribers(registry);
  auto it = map.find(project_id);
  if (it == map.end())
    it = map.emplace(std::string(project_id), std::vector<ChainSubscriber>{}).first;
  it->second.push_back(std::move(subscriber));
}

// A publish that copied the list earlier can still call the removed subscriber once, so its
// deliver function must tolerate a call after this returns.
void unsubscribe_chain(ChainRegistry& registry, std::string_view project_id,
                       std::string_view subscriber_id) {
  std::lock_guard lock(RegistryAccess::subscribers_mutex(registry));
  auto& map = RegistryAccess::subscribers(registry);
  if (auto it = map.find(project_id); it != map.end())
    std::erase_if(it->second, [&](const ChainSubscriber& s) { return s.id == subscriber_id; });
}

// All callers for a project share one slot, which is what lets its change queue put their changes
// in line. The mutex guards the map alone; the slot's board has its own.
std::shared_ptr<GsdSlot> project_gsd_slot(ChainRegistry& registry, std::string_view project_id) {
  std::lock_guard lock(RegistryAccess::slots_mutex(registry));
  auto& slots = RegistryAccess::slots(registry);
  auto it = slots.find(project_id);
  if (it == slots.end())
    it = slots.emplace(std::string(project_id), std::make_shared<GsdSlot>()).first;
  return it->second;
}

ChainState chain_state_of(ChainRegistry& registry, std::string_view project_id) {
  return with_chain_record(registry, project_id, [](ChainRecord& r) { return r.state; });
}

// The reconcile is queued before the writer mutex is released, so no caller can put a row ahead of
// it. The registry must be owned by a shared_ptr: otherwise weak_from_this is empty, and rows are
// written without a revision or a snapshot.
std::shared_ptr<rt::Channel<HistoryWrite>> history_writer(ChainRegistry& registry) {
  std::lock_guard lock(RegistryAccess::writer_mutex(registry));
  auto& writer = RegistryAccess::writer(registry);
  if (!writer) {
    writer = std::make_shared<rt::Channel<HistoryWrite>>(rt::Channel<HistoryWrite>::kUnbounded);
    (void)writer->try_send(history_write::Reconcile{});
    (void)registry.spawn("gsd stage history writer",
                         run_history_writer(writer, registry.weak_from_this(), registry.history(),
                                            registry.started_at_ms()));
  }
  return writer;
}

// If this call is the one that makes the writer, the reconcile is queued ahead of the barrier and
// is attempted before the answer comes.
rt::OneShot<std::monostate>::Receiver send_history_barrier(ChainRegistry& registry) {
  auto [reply, receiver] = rt::OneShot<std::monostate>::make();
  // Answered at once (empty) when the channel is closed: the sender is dropped.
  (void)history_writer(registry)->try_send(history_write::Barrier{std::move(reply)});
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

void after_history_write(ChainRegistry& registry, std::string_view project_id,
                         std::string_view stage_id, std::string_view op, bool ok) {
  if (!ok) {
    QB_WARN(kTarget,
            fmt::format("gsd stage history: a write failed (project_id={}, stage_id={}, op={})",
                        project_id, stage_id, op));
    return;
  }
  // The revision is raised before the publish, so the snapshot carries the new number. The two
  // stay separate steps because publishing takes the records mutex again and would deadlock inside
  // the first.
  with_chain_record(registry, project_id, [](ChainRecord& r) { r.history_rev += 1; });
  publish_chain_snapshot(registry, project_id);
}

void start_history_writer(ChainRegistry& registry) {
  if (registry.history() && registry.history()->history_enabled()) (void)history_writer(registry);
}

}  // namespace qb::gsd
