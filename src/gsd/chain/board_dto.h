/*
 * Holds a project's phase board as plain values and gives them their JSON form. BoardPhasesDto
 * carries the phases plus milestone, time and error data; board_from_answer fills it from a
 * manager answer. Each QB_JSON_RECORD pairs a member with its camelCase key, so a new member needs
 * an entry there too.
 */
#pragma once
// The kit's phases as the board view shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json/json.h"

namespace qb::gsd {

struct BoardPhaseDto {
  std::string number;
  std::optional<std::string> name;
  std::optional<std::string> goal;
  std::string disk_status;
  // Zero also stands for a count the manager answer did not give.
  std::uint32_t plan_count = 0;
  std::uint32_t summary_count = 0;
  bool is_active = false;
  bool has_context = false;
  bool has_research = false;
  bool verification_passed = false;
  std::string verification_status;
  bool roadmap_complete = false;
  bool operator==(const BoardPhaseDto&) const = default;
};
QB_JSON_RECORD(BoardPhaseDto, field("number", &BoardPhaseDto::number),
               field("name", &BoardPhaseDto::name), field("goal", &BoardPhaseDto::goal),
               field("diskStatus", &BoardPhaseDto::disk_status),
               field("planCount", &BoardPhaseDto::plan_count),
               field("summaryCount", &BoardPhaseDto::summary_count),
               field("isActive", &BoardPhaseDto::is_active),
               field("hasContext", &BoardPhaseDto::has_context),
               field("hasResearch", &BoardPhaseDto::has_research),
               field("verificationPassed", &BoardPhaseDto::verification_passed),
               field("verificationStatus", &BoardPhaseDto::verification_status),
               field("roadmapComplete", &BoardPhaseDto::roadmap_complete))

struct BoardPhasesDto {
  std::vector<BoardPhaseDto> phases;
  // Taken from the manager answer, not worked out from phases, which may lack entries the answer
  // had.
  bool all_complete = false;
  std::optional<std::string> milestone_version;
  std::optional<std::string> milestone_name;
  // Wall-clock milliseconds since the epoch, passed in by the caller of board_from_answer.
  std::int64_t read_at_ms = 0;
  // board_from_answer leaves this false and error empty.
  bool stale = false;
  std::optional<std::string> error;
  // Compares read_at_ms as well, so two reads of the same phases at different times are unequal.
  bool operator==(const BoardPhasesDto&) const = default;
};
QB_JSON_RECORD(BoardPhasesDto, field("phases", &BoardPhasesDto::phases),
               field("allComplete", &BoardPhasesDto::all_complete),
               field("milestoneVersion", &BoardPhasesDto::milestone_version),
               field("milestoneName", &BoardPhasesDto::milestone_name),
               field("readAtMs", &BoardPhasesDto::read_at_ms),
               field("stale", &BoardPhasesDto::stale), field("error", &BoardPhasesDto::error))

}  // namespace qb::gsd
