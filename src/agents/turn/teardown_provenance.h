#pragma once
// The two durable records of what the commit seam did with a turn's work
// (planning-ledger rows of type `wedge`, actor `system`): the turn's
// provenance (where it ran, HEAD before and after, the cards it finished,
// what the seam did, the paths it touched) and, when the seam committed but
// touched paths reached neither the commit nor the carry, the partial-commit
// row. Also the path and text clipping they rely on.

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::size_t kClipBytes = 300;
inline constexpr std::size_t kProvenanceCards = 50;
inline constexpr std::size_t kProvenanceTouched = 200;
inline constexpr std::size_t kPartialCards = 20;
inline constexpr std::size_t kPartialStranded = 200;

struct TurnProvenance {
  std::optional<std::string> head_before;
  std::optional<std::string> head_after;
  std::string root;
  std::vector<std::string> cards;
  std::string outcome;
  std::vector<std::string> touched;
};

struct PartialCommit {
  std::string role;
  std::vector<std::string> cards;
  std::vector<std::string> stranded;
};

// Trimmed and cut to 300 bytes at a character boundary.
std::optional<std::string> clip_text_300(const std::optional<std::string>& text);
std::vector<std::string> clip_list_300(const std::vector<std::string>& texts, std::size_t limit);

boost::json::object turn_provenance_payload(const TurnProvenance& record);
boost::json::object partial_commit_payload(const PartialCommit& record);

// The path relative to the project folder, "\" read as "/"; none for a
// path outside it, absolute, drive-qualified or climbing with "..". Letter
// case counts.
std::optional<std::string> relativize_touched_path(std::string_view path, std::string_view folder);
bool touched_path_in_set(std::string_view path, std::string_view folder,
                         const std::set<std::string>& relative_paths);

rt::Task<void> write_turn_provenance(std::shared_ptr<const ManagedState> app,
                                     std::string project_id, TurnProvenance record);
rt::Task<void> write_partial_commit_row(std::shared_ptr<const ManagedState> app,
                                        std::string project_id, PartialCommit record);

}  // namespace qb::agents::turn
