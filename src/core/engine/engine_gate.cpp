/*
 * Counts gated operations in and out, and lets a mode switch close the gate, wait for the count to
 * reach zero and open it again. Takers and the drain share in_flight, switch_pending and one
 * notifier: a returned ticket wakes the drain, and a cleared flag wakes the held takers. The rest
 * decides which sessions a switch retires and reads the stored engine setting from the database.
 */
#include "core/engine/engine_gate.h"

#include <boost/json/value.hpp>

#include "build_flavour.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::engine_gate";

Result<std::optional<std::string>> select_engine_setting(db::Connection& conn) {
  // The lambda gathers the early returns of the macros, so a failure in any step gets its prefix
  // in one place below. No row is a success holding an empty optional.
  auto run = [&]() -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT value FROM tweaks WHERE key = ?1"));
    TRY(s.bind(1, "engineEnabled"));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>{s.column_text(0)};
  };
  auto value = run();
  if (!value) return std::unexpected(prefixed("SELECT tweaks.engineEnabled: ", value.error()));
  return value;
}

bool stored_choice(const std::optional<std::string>& value) {
  if (!value) return false;
  // The text must be a bare JSON boolean: true is accepted, while 1 or a quoted "true" parses but
  // is warned about and read as false. A missing row gives false without a warning.
  auto parsed = json::parse(trim_white_space(*value));
  if (parsed && parsed->is_bool()) return parsed->as_bool();
  QB_WARN(kTarget, "engine mode: the stored engineEnabled setting is not a boolean, using false",
          {"error", parsed ? std::string("not a boolean") : parsed.error().message()});
  return false;
}

}  // namespace

EngineTicket& EngineTicket::operator=(EngineTicket&& other) noexcept {
  if (this != &other) {
    // The ticket already held goes back first; overwriting the pointer alone would leave in_flight
    // one too high for good.
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void EngineTicket::release() {
  // An empty pointer marks a ticket that was moved from or already released, so the destructor
  // can't lower the count twice.
  if (!gate_) return;
  // Lowered before the wake-up, since a drain woken earlier could read the old count and go back
  // to waiting.
  gate_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  gate_->wake.notify_all();
  gate_.reset();
}

rt::Task<EngineTicket> engine_gate_lock(std::shared_ptr<EngineGate> gate) {
  for (;;) {
    // Counted before the flag is read: checking first would let a drain start in between and find
    // zero while this taker went on. The ticket takes over this count, as its constructor adds
    // none.
    gate->in_flight.fetch_add(1, std::memory_order_acq_rel);
    if (!gate->switch_pending.load(std::memory_order_acquire)) co_return EngineTicket(gate);
    gate->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    // A drain may have seen the short-lived count and be waiting on it.
    gate->wake.notify_all();
    // Wait for the clear itself: a wake-up from another held taker stepping
    // back is no reason to try again, and trying would wake that one in turn.
    for (;;) {
      // Register before the check, so a clear that lands in between still wakes us.
      auto ticket = gate->wake.ticket();
      if (!gate->switch_pending.load(std::memory_order_acquire)) break;
      co_await gate->wake.wait(ticket);
    }
  }
}

rt::Task<bool> drain_gate(std::shared_ptr<EngineGate> gate, std::chrono::milliseconds limit) {
  // Whatever ends the wait without a drain (the limit, a cancelled caller)
  // opens the gate again.
  struct ReopenUnlessDrained {
    // The reference stays valid because the coroutine's own gate parameter outlives this local.
    EngineGate& gate;
    bool drained = false;
    ~ReopenUnlessDrained() {
      if (!drained) reopen_gate(gate);
    }
  } guard{*gate};
  gate->switch_pending.exchange(true, std::memory_order_acq_rel);
  // Fixed once, so wake-ups don't extend the wait: with a 500 ms limit, a wake-up at 200 ms leaves
  // at most 300.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Register before the check: a ticket given back in between still wakes us.
    auto ticket = gate->wake.ticket();
    // Tested before the time, so an idle gate can drain even with a limit of zero.
    if (gate->in_flight.load(std::memory_order_acquire) == 0) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto wait = gate->wake.wait(ticket);
    // Wake-up and timeout are treated alike; the next pass checks count and clock again.
    co_await rt::with_timeout(std::move(wait), left);
  }
  // The loop also ends on the limit, so the count decides. Setting the guard's flag is what keeps
  // the gate closed after returning.
  guard.drained = gate->in_flight.load(std::memory_order_acquire) == 0;
  co_return guard.drained;
}

void reopen_gate(EngineGate& gate) {
  // Cleared before the wake-up, because woken takers test the flag again and would otherwise go
  // back to waiting.
  gate.switch_pending.store(false, std::memory_order_release);
  gate.wake.notify_all();
}

bool has_live_turn(const GateSession& session) {
  return !session.turn_ended && (session.busy || session.has_role);
}

bool retires_on_switch(const GateSession& session, bool engine_on) {
  // Switching on, no mark fits, so idle marked sessions retire. Switching off, idle unmarked
  // sessions without a role retire, while an unmarked role session stays.
  const bool fits_shell = !engine_on && !session.has_role;
  return session.shell_mark != fits_shell && !session.busy &&
         (!session.has_role || session.turn_ended);
}

std::optional<Error> engine_off_reason(const EngineGate& gate) {
  if (gate.engine_enabled.load(std::memory_order_acquire)) return std::nullopt;
  return Error(ErrorKind::Unavailable, ErrorCode::EngineOff, std::string(kEngineOffText));
}

rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry,
                                           bool engine_switch) {
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(db::kNoDbStateText));
  auto op = [](db::PoolHandle pool) { return pool.run(select_engine_setting); };
  auto value = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return stored_choice(*value) && !engine_switch;
}

rt::Task<Result<bool>> read_engine_enabled(std::shared_ptr<const db::PoolRegistry> registry) {
  return read_engine_enabled(std::move(registry), build::kEngineSwitch);
}

}  // namespace qb::agents
