#pragma once
// The small, pure rules about GSD stage commands that the chain step, the
// stage start, typed stages and the seat checks share, so that every caller
// applies exactly the same rule.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::gsd {

// A parsed stage command: "plan-phase 3 --research-phase 3" is verb
// plan-phase, phase "3", flags ["--research-phase", "3"].
struct GsdCommand {
  std::string verb;
  std::string phase;  // empty for new-project and new-milestone
  std::vector<std::string> flags;

  bool operator==(const GsdCommand&) const = default;
};

GsdCommand make_gsd_command(std::string_view verb, std::string_view phase,
                            const std::vector<std::string>& flags);

// The seat kind of a command; the numbering is shared with the seat records.
enum class StageKind : std::uint8_t {
  Discuss = 0,
  Research = 1,
  Plan = 2,
  Ui = 3,
  Execute = 4,
  Review = 5,
  Verify = 6,
  None = 255,
};

StageKind stage_kind(const GsdCommand& command);
// 0 to 6 for those kinds, 0 for any other value.
std::uint8_t stage_kind_index(std::uint8_t kind);

bool is_milestone_verb(std::string_view verb);
bool is_research_plan(const GsdCommand& command);
bool is_bare_plan(const GsdCommand& command);

// The reviewer runtime a code-review flag asks for ("--agy" is antigravity).
std::optional<std::string_view> reviewer_for_flag(std::string_view flag);
// Flags the chain adds or removes itself; not part of a command's identity.
bool is_chain_controlled_flag(std::string_view word);

// The word right after "--research-phase" is kept whatever it is.
GsdCommand without_chain_flags(const GsdCommand& command);
bool same_command(const GsdCommand& a, const GsdCommand& b);

struct StageShape {
  enum class Kind : std::uint8_t { ResearchPlan = 0, UiPhase = 1, CodeReview = 2 };
  std::string phase;
  GsdCommand command;              // without its chain-controlled flags
  std::vector<std::string> lanes;  // code review only, in flag order, duplicates kept
  Kind shape = Kind::ResearchPlan;
};
std::optional<StageShape> stage_shape(const GsdCommand& command);

// The reviewer runtime of the first flag found in the reviewer table.
std::optional<std::string> reviewer_lane(const std::vector<std::string>& flags);
// The first text of `list` that is among the command's flags.
std::optional<std::string> first_listed_flag(const std::vector<std::string>& list,
                                             const GsdCommand& command);

// `.planning/<name>` is a regular file, not a folder, link or other special
// entry; any error counts as false.
bool planning_file_exists(const std::filesystem::path& project, std::string_view name);

// Trimmed, then without leading and trailing quotes and asterisks, trimmed again.
std::string strip_decoration(std::string_view text);

// Equal by segments: 03 == 3 and 2.01 == 2.1, but 2 != 2.0.
bool phase_ids_equal(std::string_view a, std::string_view b);
// Phase 0 and the kit's backlog phase 999 are not milestone phases; a number
// without leading digits, or too large to read, counts as regular.
bool is_regular_phase(std::string_view number);

}  // namespace qb::gsd
