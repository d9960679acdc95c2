#pragma once
// The front end's Night Mode commands: turning it on or off (one "started" or
// "ended" row in the night log and one decision trace when the state really
// changed), reading the morning list newest first, and dismissing parked rows
// the user has dealt with. Each runs in one transaction where it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/codec.h"
#include "util/rt/task.h"

namespace qb::usage {

inline constexpr std::int64_t kNightLogReadDefault = 200;
inline constexpr std::int64_t kNightLogReadMax = 500;
inline constexpr std::size_t kNightLogDismissMax = 500;

struct NightLogRow {
  std::int64_t id = 0;
  std::string project_id;
  std::int64_t at = 0;
  std::string kind;
  std::string subject;
  std::optional<std::string> detail;
  friend bool operator==(const NightLogRow&, const NightLogRow&) = default;
};
QB_JSON_RECORD(NightLogRow, field("id", &NightLogRow::id),
               field("projectId", &NightLogRow::project_id), field("at", &NightLogRow::at),
               field("kind", &NightLogRow::kind), field("subject", &NightLogRow::subject),
               field("detail", &NightLogRow::detail))

using Registry = cmd::State<db::PoolRegistry>;

// On: level "autonomous" and the flag 1; off: the flag 0, the level kept. A
// project without a project_state row changes nothing.
rt::Task<Result<void>> night_mode_set(Registry registry, std::string project_id,
                                      bool enabled);

// At most `limit` rows (200 when absent, held to 1..500), newest first.
rt::Task<Result<std::vector<NightLogRow>>> night_log_read(Registry registry,
                                                            std::string project_id,
                                                            std::optional<std::int64_t> limit);

// Deletes the listed parked rows of the project; the number deleted.
rt::Task<Result<std::int64_t>> night_log_dismiss(Registry registry, std::string project_id,
                                                 std::vector<std::int64_t> ids);

}  // namespace qb::usage
