#pragma once
// Small readers a session start and the role-turn task use to learn a
// project's settings before they act. None of them writes; the database
// readers hold one pooled connection for one query. Every doubt about a
// permission level resolves to "careful": a failed read may make a session
// stricter, never looser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/managed_state.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

// projects.handoff_rules_json; "SELECT projects.handoff_rules_json: {e}" on a
// failed read or a missing row.
rt::Task<Result<std::string>> fetch_handoff_rules_json(std::shared_ptr<const ManagedState> app,
                                                       std::string project_id);

// Whether the rules text leaves the request hop on: on when the object does
// not mention it, off when the text is unreadable or not an object.
bool request_hop_enabled(std::string_view rules_json);

struct NoProjectRow {
  friend bool operator==(const NoProjectRow&, const NoProjectRow&) = default;
};
struct NotSingleSeat {
  friend bool operator==(const NotSingleSeat&, const NotSingleSeat&) = default;
};
struct SingleSeat {
  std::string role_id;  // as stored, untrimmed
  std::string agent_id;
  friend bool operator==(const SingleSeat&, const SingleSeat&) = default;
};
struct SoloSeatError {
  std::string text;
  friend bool operator==(const SoloSeatError&, const SoloSeatError&) = default;
};
using SoloSeatAnswer = std::variant<NoProjectRow, NotSingleSeat, SingleSeat, SoloSeatError>;

// Whether the project's crew is exactly one usable role.
rt::Task<SoloSeatAnswer> fetch_solo_seat(std::shared_ptr<const ManagedState> app,
                                         std::string project_id);
// The role-order half of fetch_solo_seat, on the stored texts.
SoloSeatAnswer solo_seat_of(std::string_view role_order_json, std::string_view role_config_json);

// A solo seat answer tagged with the kind of candidate id it came from.
struct SoloSeatCandidate {
  std::string kind;
  SoloSeatAnswer answer;
  friend bool operator==(const SoloSeatCandidate&, const SoloSeatCandidate&) = default;
};
// The first candidate that found a project row (an error counts); none when
// no candidate had one.
std::optional<SoloSeatCandidate> first_decisive_solo_seat(std::vector<SoloSeatCandidate> answers);

// The permission level a session runs under. Without a settings project the
// answer is "careful"; so is it when that project's registered folder is not
// the session's own folder (another project's looser level must not apply).
rt::Task<std::string> resolve_session_permission_level(
    std::shared_ptr<const ManagedState> app, std::optional<std::string> settings_project_id,
    std::string session_project_path);

// Trimmed, trailing slashes removed while more than one character is left.
// With `fold`, also backslashes to slashes, a leading "//?/" dropped and
// lower-cased; folders on this system differ by case, so callers here pass false.
std::string normalize_path_for_compare(std::string_view path, bool fold);

// The credential-store entry "vercel-token", as the store answers.
Result<std::optional<std::string>> read_vercel_token();

}  // namespace qb::agents
