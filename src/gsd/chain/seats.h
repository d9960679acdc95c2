#pragma once
// The stage seats: which agent program runs each stage of the chain, and the
// extra reviewers beside the code-review seat. One set serves the whole
// installation, stored in user_preferences ('_local'); the legacy per-project
// column only seeds it while nothing is stored.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/connection.h"
#include "db/pool_registry.h"
#include "util/json/fwd.h"
#include "util/rt/task.h"

namespace qb::gsd {

class ChainRegistry;

enum class StageSeat : std::uint8_t {
  Discuss = 0,
  Research = 1,
  Plan = 2,
  UiSpec = 3,
  Execute = 4,
  CodeReview = 5,
  Verify = 6,
};
inline constexpr std::array<StageSeat, 7> kStageSeats{
    StageSeat::Discuss, StageSeat::Research,   StageSeat::Plan,  StageSeat::UiSpec,
    StageSeat::Execute, StageSeat::CodeReview, StageSeat::Verify};

// "discuss", "research", "plan", "ui-spec", "execute", "code-review", "verify".
std::string_view seat_name(StageSeat seat);

struct StageSeats {
  std::array<std::optional<std::string>, 7> seats;
  std::vector<std::string> code_review_lanes;

  const std::optional<std::string>& seat(StageSeat s) const {
    return seats[static_cast<std::size_t>(s)];
  }
  bool operator==(const StageSeats&) const = default;
};

StageSeats default_seats();
// The one stored form: compact, members in byte order, empty seats null.
std::string to_json(const StageSeats& seats);
std::expected<StageSeats, std::string> validate_seats(std::string_view text);

// The order extra reviewers are kept in.
std::vector<std::string_view> reviewer_lane_names();

// Blocking steps over one connection; failure texts as the user sees them.
std::expected<std::optional<std::string>, std::string> read_default_seats_text(db::Connection& c);
std::expected<void, std::string> save_default_seats(db::Connection& c, std::string_view text);
std::expected<void, std::string> ensure_project_exists(db::Connection& c,
                                                       std::string_view project_id);
std::expected<StageSeats, std::string> load_account_seats(db::Connection& c);
// ensure_project_exists, then load_account_seats.
std::expected<StageSeats, std::string> seats_for_project(db::Connection& c,
                                                         std::string_view project_id);

// Every project's chain is looked at again after the seats changed.
std::expected<void, std::string> recheck_all_chains(db::Connection& c, ChainRegistry& chain);

// The commands.
rt::Task<Result<json::Value>> user_default_stage_seats_read(cmd::State<db::PoolRegistry> db);
rt::Task<Result<json::Value>> user_default_stage_seats_save(cmd::State<db::PoolRegistry> db,
                                                            std::string seats_json);
rt::Task<Result<std::string>> account_stage_seats_read(cmd::State<db::PoolRegistry> db);
rt::Task<Result<json::Value>> account_stage_seats_save(cmd::State<db::PoolRegistry> db,
                                                       cmd::State<ChainRegistry> chain,
                                                       std::string seats_json);
rt::Task<Result<json::Value>> project_set_stage_seats(cmd::State<db::PoolRegistry> db,
                                                      cmd::State<ChainRegistry> chain,
                                                      std::string project_id,
                                                      std::string seats_json);

}  // namespace qb::gsd
