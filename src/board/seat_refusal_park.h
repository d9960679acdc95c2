#pragma once
// Parking a read-only role's card while its seat holds an agent that cannot
// hold the role: the card is blocked with the source "seat-refused", and the
// user gets one inbox note per role title asking for another agent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::course {

struct ParkRequest {
  std::string project_id;
  std::string role;  // as cards and the role order write it
  std::string seat_key;
  std::optional<std::string> card_id;
  std::string reason;  // the refusal sentence
};

enum class ParkOutcome { Nothing = 0, Parked = 1, Skipped = 2 };

// The inbox note's title for the role text: "The Lead needs a different
// agent" and the like for the read-only roles, else "A role needs a
// different agent".
std::string seat_refusal_note_title(std::string_view role);

// The whole park runs under course_write_lock, from the crew read to the note.
// Failures are logged as "seat refusal: ..." warnings.
rt::Task<ParkOutcome> park_card_seat_refused(std::shared_ptr<const db::PoolRegistry> registry,
                                             ParkRequest request);

// One "_local" mention note per project and title; false when one exists.
Result<bool> insert_inbox_note_once(db::Connection& conn, std::string_view project_id,
                                    std::string_view title, std::string_view sub,
                                    std::optional<std::string_view> element_ref);

}  // namespace qb::course
