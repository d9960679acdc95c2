#pragma once
// Small pure checks the pipeline shares, none of which keeps state or fails:
//
//   is_decision_reference_id("0f8e2c1a-...")           // may an agent cite this decision id?
//   decisions_dir_within_project(root)                // the decisions folder, unless it escapes
//   blocking_dependencies(card.dependencies, statuses)  // which dependencies still block a card
//   unique_role_session(sessions, RoleId::coder())      // the one live session of a role

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/role_id/role_id.h"
#include "util/error.h"

namespace qb::db {

// The canonical lower-case text of a UUID: 36 characters, hyphens at 8, 13, 18
// and 23, lower-case hex digits everywhere else. The version digit is not examined.
bool is_decision_reference_id(std::string_view text) noexcept;

// Why a cited decision was not loaded. The order is fixed: the index is part of
// what the log lines and events carry.
enum class DecisionReferenceFailure : std::uint8_t {
  ReferenceIdRejected = 0,
  ReferenceUncontained = 1,
  ReferenceAbsent = 2,
  ReferenceUnreadable = 3,
  ReferenceTooLarge = 4,
  ReferenceUnparseable = 5,
};

// "reference_id_rejected", "reference_uncontained", ...
std::string_view decision_reference_failure_label(DecisionReferenceFailure failure) noexcept;
// The failure as an Error for the decision `reference`: NotFound when absent,
// Io when unreadable, InvalidInput otherwise; the label goes to the context.
Error to_error(DecisionReferenceFailure failure, std::string_view reference);

// `.quillbark/decisions` under `project_root`, as built (not resolved), or
// nullopt when that folder cannot be trusted: `.quillbark` or `decisions` is a
// link, the root cannot be resolved, or the existing part of the path resolves
// outside the root. A missing folder is not refused; the loader reports the
// reference as absent. File-system errors answer nullopt.
std::optional<std::filesystem::path> decisions_dir_within_project(
    const std::filesystem::path& project_root) noexcept;

// Card id to status text, as the course board holds it.
using CardStatusMap = std::unordered_map<std::string, std::string>;

// True for a missing status (the card is not on the board), "done" and
// "review"; every other status still blocks.
bool dependency_is_met(std::optional<std::string_view> status) noexcept;

// The dependency ids, in their order, whose card is on the board with a
// status that is not met.
std::vector<std::string> blocking_dependencies(const std::vector<std::string>& dependency_ids,
                                               const CardStatusMap& statuses);

template <class Key>
struct RoleSessionFound {
  Key key;
  friend bool operator==(const RoleSessionFound&, const RoleSessionFound&) = default;
};

struct RoleSessionAmbiguous {
  std::size_t count = 0;
  friend bool operator==(const RoleSessionAmbiguous&, const RoleSessionAmbiguous&) = default;
};

struct RoleSessionNotFound {
  friend bool operator==(const RoleSessionNotFound&, const RoleSessionNotFound&) = default;
};

template <class Key>
using UniqueRoleSession =
    std::variant<RoleSessionNotFound, RoleSessionFound<Key>, RoleSessionAmbiguous>;

// Reads the seat role of a session that carries it as its `role` member.
struct SeatRoleMember {
  template <class Session>
  const RoleId& operator()(const Session& session) const noexcept {
    return session.role;
  }
};

// The one session of `sessions` (session key to live session) whose seat is
// `role`: found with a copy of its key, ambiguous with the count of matches
// when two or more sit in that seat, or not found.
template <class SessionMap, class SeatRoleOf = SeatRoleMember>
UniqueRoleSession<typename SessionMap::key_type> unique_role_session(const SessionMap& sessions,
                                                                     const RoleId& role,
                                                                     SeatRoleOf seat_role_of = {}) {
  const typename SessionMap::key_type* match = nullptr;
  std::size_t count = 0;
  for (const auto& [key, session] : sessions) {
    if (seat_role_of(session) != role) continue;
    if (count++ == 0) match = &key;
  }
  if (count == 0) return RoleSessionNotFound{};
  if (count > 1) return RoleSessionAmbiguous{count};
  return RoleSessionFound<typename SessionMap::key_type>{*match};
}

}  // namespace qb::db
