#pragma once
// The game's plan as the GSD planning kit keeps it under ".planning", read
// without running the kit: which plans of a phase run next (the lowest wave
// among the plans without a summary), and one plan, summary, verification or
// review file as text. Both go through the media gate's file checks and write
// nothing. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/record.h"
#include "workspace/media/media_access.h"

namespace qb::workspace {

bool is_phase_number(std::string_view text);
std::string normalize_phase_number(std::string_view text);
bool is_phase_folder_name(std::string_view name);
bool is_plan_artifact_name(std::string_view name);
// The id of a plan file name ("158-04-PLAN.md" -> "158-04"), or none.
std::optional<std::string> plan_id_of(std::string_view file_name);
// Digit runs compared as numbers, other bytes by value.
bool natural_less(std::string_view a, std::string_view b);

struct PlanIdsRead {
  bool ok = false;
  std::vector<std::string> plan_ids;
  std::uint64_t total = 0;
  std::uint64_t skipped = 0;

  friend bool operator==(const PlanIdsRead&, const PlanIdsRead&) = default;
};
QB_JSON_RECORD(PlanIdsRead, field("ok", &PlanIdsRead::ok), field("planIds", &PlanIdsRead::plan_ids),
               field("total", &PlanIdsRead::total), field("skipped", &PlanIdsRead::skipped))

PlanIdsRead read_plan_ids(const std::filesystem::path& root, std::string_view phase);

struct PlanArtifact {
  std::optional<std::string> text;  // none: the file is over the read limit
};

struct PlanReadRefusal {
  std::string reason;
  std::string sentence;
};
QB_JSON_RECORD(PlanReadRefusal, field("reason", &PlanReadRefusal::reason),
               field("sentence", &PlanReadRefusal::sentence))

std::expected<PlanArtifact, PlanReadRefusal> read_plan_artifact(const std::filesystem::path& root,
                                                                std::string_view rel,
                                                                std::uint64_t cap_bytes);

}  // namespace qb::workspace
