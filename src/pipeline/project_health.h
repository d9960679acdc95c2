#pragma once
// A read-only health view of one project: what the board says about its
// cards and what the live pipeline entry says about the run, as plain
// findings and the one control the front end should offer. Dispatches,
// arms and writes nothing.
//
//   auto view = co_await project_health_read(registry, live, "p1");

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::string_view kHealthBadProjectText =
    "project_health_read: project id is missing or noncanonical";

struct ProjectHealthView {
  std::vector<std::string> findings;
  std::string action;  // "unreadable", "heal", "resume", "continue" or "nothing"
  bool armed = false;
};
QB_JSON_RECORD(ProjectHealthView, field("findings", &ProjectHealthView::findings),
               field("action", &ProjectHealthView::action),
               field("armed", &ProjectHealthView::armed))

// What the view is decided from; every count is 0 and every flag false when
// its source is missing.
struct HealthFacts {
  bool board_unreadable = false;
  std::uint64_t conflicted = 0;
  std::uint64_t unverifiable = 0;
  std::uint64_t doing = 0;
  std::uint64_t ready = 0;
  std::uint64_t running = 0;
  std::uint64_t queued_steps = 0;
  bool limit_latched = false;
  bool paused = false;
  bool mid_run = false;
  bool stopping = false;
  bool armed = false;

  std::uint64_t stalled() const { return running == 0 ? doing : 0; }
};

// Counts the board's cards into `facts` (conflicted, unverifiable, doing,
// ready); a text that is empty or does not read counts nothing.
void count_board_cards(std::string_view board_text, HealthFacts& facts);

// The findings in their fixed order and the action of the first rule that
// applies.
ProjectHealthView health_view_of(const HealthFacts& facts);

rt::Task<Result<ProjectHealthView>> project_health_read(
    std::shared_ptr<const db::PoolRegistry> registry, std::shared_ptr<agents::DispatcherMap> live,
    std::string project_id);

}  // namespace qb::pipeline
