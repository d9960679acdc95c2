#pragma once
// The engine gate: the shared record every gated operation (session start,
// role-turn admission, message delivery, seat reconciliation ...) passes with
// a ticket, and the engine-mode read.
//
//   auto ticket = co_await agents::engine_gate_lock(gate);
//   if (auto off = agents::engine_off_reason(*gate)) co_return std::unexpected(*off);

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"
#include "util/rt/set_once.h"

namespace qb::agents {

// The sentence of the engine-off refusal; it goes out with its code.
inline constexpr std::string_view kEngineOffText = "the orchestration engine is off (shell mode)";

// One live session as the engine-mode switch reads it.
struct GateSession {
  std::string id;
  bool has_role = false;
  // Started without a role while the engine was off.
  bool shell_mark = false;
  bool turn_ended = false;
  bool busy = false;
};

// A turn is live until it ends: while the session is busy, or for a role
// session, whose turn runs without the busy flag between its steps.
bool has_live_turn(const GateSession& session);

// Whether a switch to `engine_on` retires the (non-exempt) session: an idle
// session whose shell mark does not fit the new mode, unless it is a role
// session still inside its turn.
bool retires_on_switch(const GateSession& session, bool engine_on);

// The agent state's live sessions as the switch sees them. The owner of the
// live-session map implements it: each call takes the map's lock, then copies
// the exempt set under that set's own lock, and leaves exempt sessions alone.
class GateSessions {
 public:
  virtual ~GateSessions() = default;
  // The sessions outside the exempt set that have a live turn.
  virtual rt::Task<std::size_t> count_live_turns() = 0;
  // Removes every session that retires_on_switch picks from the map and
  // retires it; the ids of those it removed, in map order.
  virtual rt::Task<std::vector<std::string>> retire_idle(bool engine_on) = 0;
};

struct EngineGate {
  // The mode in force: on at start-up; only a project open switches it.
  std::atomic<bool> engine_enabled{true};
  // Tickets out.
  std::atomic<unsigned> in_flight{0};
  // Set while a switch drains the gate; new takers wait until it clears.
  std::atomic<bool> switch_pending{false};
  rt::Notify wake;
  rt::AsyncMutex decision_lock;
  // Installed once by the agent state; until then no session is live.
  rt::SetOnce<std::shared_ptr<GateSessions>> sessions;
};

// A pass through the gate, given back when it is dropped.
class EngineTicket {
 public:
  EngineTicket() = default;
  explicit EngineTicket(std::shared_ptr<EngineGate> gate) : gate_(std::move(gate)) {}
  EngineTicket(EngineTicket&& other) noexcept = default;
  EngineTicket& operator=(EngineTicket&& other) noexcept;
  EngineTicket(const EngineTicket&) = delete;
  EngineTicket& operator=(const EngineTicket&) = delete;
  ~EngineTicket() { release(); }

  const EngineGate& gate() const { return *gate_; }
  void release();

 private:
  std::shared_ptr<EngineGate> gate_;
};

// Waits while a switch is pending, then counts the caller in. Never fails.
rt::Task<EngineTicket> engine_gate_lock(std::shared_ptr<EngineGate> gate);

// Closes the gate (switch_pending) and waits at most `limit` for every ticket
// out to come back, never blocking a thread. True: drained, and the gate stays
// closed until reopen_gate. False: the limit passed with tickets still out,
// and the gate is open again.
rt::Task<bool> drain_gate(std::shared_ptr<EngineGate> gate, std::chrono::milliseconds limit);

// Clears switch_pending and wakes the takers held by it.
void reopen_gate(EngineGate& gate);

// The engine-off refusal when the mode in force is off.
std::optional<Error> engine_off_reason(const EngineGate& gate);

// The stored "engineEnabled" choice combined with the build's switch: the
// answer is stored AND NOT switch. A missing row, or a value that is not a
// JSON boolean (warned), reads as false. Errors: "no database state
// registered", "quillbark.db connection not initialized",
// "SELECT tweaks.engineEnabled: {e}".
rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry,
                                           bool engine_switch);
rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry);

}  // namespace qb::agents
