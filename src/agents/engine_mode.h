#pragma once
// The engine mode: which mode is in force when the front end starts, and the
// switch to the stored choice when a project opens.
//
//   EngineModeEnv env{.gate = gate, .registry = pools};
//   auto at_start = co_await engine_mode_at_app_start(env);
//   auto opened = co_await engine_mode_on_project_open(env, project_id);
//
// The mode in force changes only at a project open, and only when the gate
// drains within its limit and no session still has a live turn; otherwise the
// open answers `deferred` and the next open tries again. Either way the
// project's dispatcher state is reconciled to the mode in force: paused (with
// a pre-shell record in `tweaks`) in shell mode, restored from that record
// when the engine is on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::string_view kPreShellKeyPrefix = "preShellDispatcherState:";

struct EngineModeOpen {
  bool engine_enabled = false;
  bool deferred = false;
  std::vector<std::string> retired_session_ids{};
};
QB_JSON_RECORD(EngineModeOpen, field("engineEnabled", &EngineModeOpen::engine_enabled),
               field("deferred", &EngineModeOpen::deferred),
               field("retiredSessionIds", &EngineModeOpen::retired_session_ids))

// What shell mode keeps of a project's dispatcher state while it is paused.
struct PreShellRecord {
  std::int64_t schema = 1;
  std::string pre_shell_status = "running";
  std::string original{};
  std::string written{};
};
QB_JSON_RECORD(PreShellRecord, field("schema", &PreShellRecord::schema),
               field("preShellStatus", &PreShellRecord::pre_shell_status),
               field("original", &PreShellRecord::original),
               field("written", &PreShellRecord::written))

struct EngineModeEnv {
  std::shared_ptr<EngineGate> gate;
  // Null when the database state is not registered.
  std::shared_ptr<const db::PoolRegistry> registry;
  // The build's engine switch (see read_engine_enabled).
  bool engine_switch = true;
  // How long a switch waits for gated work to leave.
  std::chrono::milliseconds drain_limit{5000};
};

// Reports the mode in force and whether the stored choice differs; changes nothing.
rt::Task<Result<EngineModeOpen>> engine_mode_at_app_start(EngineModeEnv env);

// Applies the stored choice for an opening project (see the header comment).
rt::Task<Result<EngineModeOpen>> engine_mode_on_project_open(EngineModeEnv env,
                                                             std::string project_id);

// The two commands: the gate and the pools of the managed state, this build's switch.
rt::Task<Result<EngineModeOpen>> engine_mode_at_app_start_command(cmd::State<EngineGate> gate,
                                                                  cmd::AppHandle app);
rt::Task<Result<EngineModeOpen>> engine_mode_on_project_open_command(cmd::State<EngineGate> gate,
                                                                     cmd::AppHandle app,
                                                                     std::string project_id);

// "UPDATE projects SET dispatcher_state_json = ?1 WHERE id = ?2 AND
// dispatcher_state_json = ?3": true when exactly one row changed.
Result<bool> cas_dispatcher_state(db::Connection& conn, std::string_view project_id,
                                  std::string_view new_text, std::string_view expected_text);

// Pauses (engine off) or restores (engine on) the project's dispatcher state
// on the caller's open transaction. A project without a row is left alone.
Result<void> reconcile_dispatcher_state(db::Connection& conn, std::string_view project_id,
                                        bool engine_on);

}  // namespace qb::agents
