#pragma once
// Which folder a request works in. A project has a registered folder; a turn
// of a parallel lane works in its own worktree; a turn that verifies another
// turn's work must read the tree that holds that work and never its own. The
// verification view refuses with a sentence that begins
// "verification-view REFUSED [<code>]" rather than fall back to a wrong folder.
//
//   RootOwnerRequest req{.project_id = id, .kind = ViewRootKind::VerificationView,
//                        .explicit_path = own_root, .bound_card_id = card,
//                        .asking_seat = "reviewer"};
//   CO_ASSIGN_OR_RETURN(auto folder, co_await root_owner_for_view(pool, req));
//
// Paths are compared exactly, component by component after resolving links
// and "." and "..": this file system tells case apart and '\' is a name
// character.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_files/root_owner.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::worktree {

enum class ViewRootKind { WorkingRoot, ProjectIdentity, VerificationView };
// "working-root", "project-identity", "verification-view"
std::string_view view_root_kind_name(ViewRootKind kind);

struct RootOwnerRequest {
  std::string project_id{};
  ViewRootKind kind = ViewRootKind::ProjectIdentity;
  // For the verification view: the asking turn's own working root. Used as
  // given; blank counts as absent.
  std::optional<std::string> explicit_path{};
  // Trimmed; blank counts as absent.
  std::optional<std::string> bound_card_id{};
  std::optional<std::string> asking_seat{};
};

// A card's lane lease as the lane registry holds it.
struct LaneLeaseView {
  bool isolated = false;
  std::string path{};
  std::string seat_key{};
};
// The process-wide lane registry's lookup by lane key ("{project}::{card}").
using LaneLeaseLookup = std::function<std::optional<LaneLeaseView>(std::string_view lane_key)>;
// The registry installs its lookup at start-up; until then (or after an
// empty one) the registry offers no tree.
void install_lane_lease_lookup(LaneLeaseLookup lookup);

struct ResolvedView {
  std::filesystem::path folder{};
  std::optional<std::string> author_seat{};
  std::string producer{};  // "stamp", "registry" or "identity"
};

// "SELECT path FROM projects WHERE id = ?1": "project not found: {id}" or
// "SELECT projects.path: {error}".
rt::Task<Result<std::filesystem::path>> project_registered_path(db::PoolHandle pool,
                                                                std::string project_id);

// The tree that holds the work of the request's bound card, or the refusal
// (ErrorKind::Conflict) whose text begins "verification-view REFUSED [".
rt::Task<Result<ResolvedView>> resolve_verification_view(db::PoolHandle pool,
                                                         RootOwnerRequest request);

// working-root: the explicit path when not blank, else the registered folder;
// project-identity: the registered folder; verification-view: the resolved
// tree or its refusal.
rt::Task<Result<std::filesystem::path>> root_owner_for_view(db::PoolHandle pool,
                                                            RootOwnerRequest request);

// True when one path is the other or lies inside it, by whole components;
// false when either is empty.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The board readings the producers use.
struct CardIntegrationFields {
  std::string id{};
  std::string status{};
  std::optional<std::string> role{};
  std::size_t phase_index = 0;
  std::size_t card_index = 0;
  std::vector<std::string> depends_on{};
  std::optional<std::string> integration_status{};
  std::optional<std::string> integration_detail{};
  bool landing_blocked = false;
};
// Every card with a text id; a board that does not read gives none.
std::vector<CardIntegrationFields> card_integration_fields(std::string_view board_text);

}  // namespace qb::worktree
