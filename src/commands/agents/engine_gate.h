#pragma once
// The engine gate: the shared record every gated operation (session start,
// role-turn admission, message delivery, seat reconciliation ...) passes with
// a ticket, and the engine-mode read.
//
//   auto ticket = co_await agents::engine_gate_lock(gate);
//   if (auto off = agents::engine_off_reason(*gate)) co_return fail(..., *off);

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"

namespace qb::agents {

inline constexpr std::string_view kEngineOffText =
    "quillbark:engine-off: the orchestration engine is off (shell mode)";
inline constexpr std::string_view kNoDbStateText = "no database state registered";

struct EngineGate {
  // The mode in force: on at start-up; only a project open switches it.
  std::atomic<bool> engine_enabled{true};
  // Tickets out.
  std::atomic<unsigned> in_flight{0};
  // Set while a switch drains the gate; new takers wait until it clears.
  std::atomic<bool> switch_pending{false};
  rt::Notify wake;
  rt::AsyncMutex decision_lock;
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

// The engine-off text when the mode in force is off.
std::optional<std::string> engine_off_reason(const EngineGate& gate);

// The stored "engineEnabled" choice combined with the build's switch: the
// answer is stored AND NOT switch. A missing row, or a value that is not a
// JSON boolean (warned), reads as false. Errors: "no database state
// registered", "quillbark.db connection not initialized",
// "SELECT tweaks.engineEnabled: {e}".
rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry,
                                           bool engine_switch);
rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry);

}  // namespace qb::agents
