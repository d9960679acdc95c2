/*
 * Handles what follows a role turn: it checks or empties the subagent watch of a project's live
 * entry, runs the installed queue drain, and sends host text into a session. The watch functions
 * work inside the dispatcher map's callback and answer false or an empty list when the project has
 * no entry. The drain hook is one process-wide value behind a mutex.
 */
#include "agents/orchestration/subagent_watch.h"

#include <mutex>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

struct HookSlot {
  std::mutex mutex;
  RedrainHook hook;
};

// A function-local static is built on first use, and by one thread only, so the hook can be
// installed at any point of start-up.
HookSlot& redrain_slot() {
  static HookSlot slot;
  return slot;
}

}  // namespace

bool subagent_watch_active(DispatcherMap& dispatcher, const std::string& project_id,
                           SteadyTime now) {
  return dispatcher
      .with_existing(project_id,
                     [now](ActivePipeline& e) {
                       // Without a deadline a watch stays active indefinitely. A deadline equal to
                       // now has passed, which matches the test in take_expired_subagent_watch, so
                       // a non-empty watch is either active or expired at a given time.
                       return !e.subagent_watch.empty() &&
                              (!e.subagent_deadline || *e.subagent_deadline > now);
                     })
      .value_or(false);
}

std::vector<std::string> take_expired_subagent_watch(DispatcherMap& dispatcher,
                                                     const std::string& project_id,
                                                     SteadyTime now) {
  return dispatcher
      .with_existing(
          project_id,
          [now](ActivePipeline& e) {
            std::vector<std::string> ids;
            if (!e.subagent_deadline || *e.subagent_deadline > now || e.subagent_watch.empty())
              return ids;
            // The ids are copied before the set is cleared, and the deadline goes with them, so a
            // second call returns nothing.
            ids.assign(e.subagent_watch.begin(), e.subagent_watch.end());
            e.subagent_watch.clear();
            e.subagent_deadline.reset();
            return ids;
          })
      .value_or(std::vector<std::string>{});
}

void set_redrain_hook(RedrainHook hook) {
  auto& slot = redrain_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

rt::Task<void> redrain_after_turn(std::shared_ptr<const ManagedState> app,
                                  std::shared_ptr<AgentState> agents, std::string project_id) {
  RedrainHook hook;
  {
    auto& slot = redrain_slot();
    std::lock_guard lock(slot.mutex);
    // Copied so that the lock is not held across the co_await. The copy also lives in this
    // coroutine's frame until the drain ends, even if another hook is installed meanwhile.
    hook = slot.hook;
  }
  if (!hook) co_return;
  auto drained = hook(std::move(app), std::move(agents), std::move(project_id));
  co_await std::move(drained);
}

rt::Task<DeliveryResult> gsd_host_send_text(std::shared_ptr<const ManagedState> app,
                                            std::string session_id, std::string text) {
  auto agents = app ? app->get<AgentState>() : nullptr;
  if (!agents) co_return std::unexpected(DeliveryError{"the agent state is not ready"});
  UserTextInput input;
  input.text = std::move(text);
  InputEnv env{.app = app, .agents = agents};
  SendInputPayload payload{std::move(input)};
  auto delivered =
      deliver_session_input_traced(std::move(env), std::move(session_id), std::move(payload));
  co_return co_await std::move(delivered);
}

}  // namespace qb::agents
