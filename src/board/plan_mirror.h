#pragma once
// The plan mirror `.quillbark/plan.md` read back: parsed into phases and
// tasks, and compared with the board to find what each side has that the
// other lacks. An unreadable mirror or board is never taken as agreement:
// it gives nothing or "unavailable", never an empty difference.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "db/pool_registry.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::course {

inline constexpr std::uint64_t kPlanMirrorReadCap = 4194304;
inline constexpr std::size_t kPlanMirrorMaxLines = 10000;
inline constexpr std::size_t kPlanMirrorMaxItems = 5000;

struct MirrorTask {
  std::string title;
  std::optional<std::string> role;
  std::optional<std::string> status;
  friend bool operator==(const MirrorTask&, const MirrorTask&) = default;
};

struct MirrorPhase {
  std::string title;
  std::optional<std::string> goal;
  std::vector<MirrorTask> tasks;
  friend bool operator==(const MirrorPhase&, const MirrorPhase&) = default;
};

using MirrorPlan = std::vector<MirrorPhase>;

struct MirrorDelta {
  std::vector<MirrorPhase> missing_phases;  // each with only its missing tasks
  std::vector<std::pair<std::string, MirrorTask>> missing_cards;  // (norm phase title, task)
  std::vector<std::string> board_only_phases;                     // as written on the board

  std::size_t missing_task_count() const;
  bool lists_missing_work() const { return !missing_phases.empty() || !missing_cards.empty(); }
};

// Trimmed and lower-cased: how names on the two sides are matched.
std::string mirror_norm(std::string_view text);

// A plan bullet without its trailing annotations: a bracketed status and the
// "(role: ...)" and other tags. `status` is the lower-case board status.
MirrorTask strip_mirror_bullet(std::string_view bullet);

// The file under `root`, reached without following any link; nothing when
// it is missing, a link, over the cap (warned), unreadable or not UTF-8.
std::optional<std::string> read_plan_mirror_file(const std::filesystem::path& root,
                                                 std::string_view project_id);
// The project's folder, then the file; nothing when either fails.
rt::Task<std::optional<std::string>> read_plan_mirror(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

MirrorPlan parse_plan_mirror(std::string_view text);

// Nothing ("unavailable") when the board text is blank or not a JSON array.
std::optional<MirrorDelta> plan_mirror_delta(std::string_view mirror_text,
                                             std::string_view board_text);
// The same on a board already parsed.
MirrorDelta plan_mirror_delta(std::string_view mirror_text, const boost::json::array& board);

// Not blank after trimming, and a JSON array.
bool board_text_is_readable(std::string_view text);
// Blank after trimming, or an empty JSON array; a text that does not parse is not empty.
bool course_blob_is_empty(std::string_view text);

struct PlanMirrorStatus {
  std::string status;  // "converged", "diverged", "unavailable"
  std::uint64_t missing_phases = 0;
  std::uint64_t missing_cards = 0;
  std::vector<std::string> phase_titles;  // the first five missing phases
  std::uint64_t board_only_phases = 0;
};
QB_JSON_RECORD(PlanMirrorStatus, field("status", &PlanMirrorStatus::status),
               field("missingPhases", &PlanMirrorStatus::missing_phases),
               field("missingCards", &PlanMirrorStatus::missing_cards),
               field("phaseTitles", &PlanMirrorStatus::phase_titles),
               field("boardOnlyPhases", &PlanMirrorStatus::board_only_phases))

PlanMirrorStatus plan_mirror_status_of(const std::optional<MirrorDelta>& delta);
// What the mirror status command answers.
rt::Task<PlanMirrorStatus> plan_mirror_status(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id);

}  // namespace qb::course
