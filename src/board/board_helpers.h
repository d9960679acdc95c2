#pragma once
// Small helpers the board shares with other subsystems.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::course {

// The text unchanged when it has at most `limit` characters (Unicode scalar
// values); otherwise its first `limit` characters, a line break and
// "[... truncated {k} chars ...]".
std::string truncate_chars_marked(std::string_view text, std::size_t limit);

// True exactly for "autonomous".
bool is_autonomous_level(std::string_view level);

// The strict view: every phase with `cards`, every card with a text `id` and
// a text `status`; nothing when the text does not fit.
struct MaterializedCardWithStatus {
  std::string id;
  std::string status;
};
struct MaterializedPhaseWithStatus {
  std::vector<MaterializedCardWithStatus> cards;
};
std::optional<std::vector<MaterializedPhaseWithStatus>> parse_phases_with_status(
    std::string_view text);
void done_card_ids(const std::vector<MaterializedCardWithStatus>& cards,
                   std::set<std::string>& out);

// The project's folder; a pool time-out is tried again after 200 ms and
// 400 ms. The last error text is returned unchanged.
rt::Task<Result<std::filesystem::path>> resolve_project_root(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

}  // namespace qb::course
