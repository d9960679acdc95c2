#pragma once
// The board side of the design gate: a card waits while the Designer makes
// the first design of its phase ("design-first", one run of one phase) or
// until the user decides on the design ("design-decision", one phase). Pure
// steps over a board text: the callers hold course_write_lock, read, call a
// step and write the result. A step that changes nothing gives its input
// text back, not re-serialised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "board/course_model.h"
#include "util/error.h"

namespace qb::course {

inline constexpr std::string_view kDesignFirstSource = "design-first";
inline constexpr std::string_view kDesignDecisionSource = "design-decision";
inline constexpr std::string_view kDesignFirstWaitingText =
    "Waiting for the Designer to finish the first design.";
inline constexpr std::string_view kDesignDecisionWaitingText =
    "Waiting for you to review the design. Open the Design tab and choose Build this or Revise.";

using DesignStep = Result<std::pair<std::string, bool>>;  // (text, changed)

DesignStep park_card_design_hold(std::string_view board, std::string_view card_id,
                                 std::string_view reason, std::string_view source,
                                 std::string_view phase_key,
                                 std::optional<std::string_view> run_id);

// "skipped-autonomous" or "skipped-never-ask" on the first open phase, once per key.
DesignStep record_auto_decision(std::string_view board, std::string_view phase_key,
                                std::string_view choice, std::string_view at);

// The first recorded end of a run wins.
DesignStep record_design_first_end(std::string_view board, std::string_view run_id,
                                   std::string_view outcome, std::string_view ended_at);

struct DesignScope {
  std::string phase_key;
  std::optional<std::string> run_id;
};
// Both trimmed.
DesignScope trimmed_text_pair(std::string_view phase_key, std::optional<std::string_view> run_id);

// (text, released card ids in board order).
Result<std::pair<std::string, std::vector<std::string>>> release_design_cards(
    std::string_view board, std::string_view source, const DesignScope& scope);

struct DesignFirstHeldCard {
  std::string id;
  std::string design_phase;
  std::string design_run;
  friend bool operator==(const DesignFirstHeldCard&, const DesignFirstHeldCard&) = default;
};
std::vector<DesignFirstHeldCard> design_first_held_cards(std::string_view board);

struct RunRef {
  std::string run_id;
  std::string state = "starting";
  std::optional<std::string> outcome;
  std::uint64_t attempt = 0;
  friend bool operator==(const RunRef&, const RunRef&) = default;
};
std::optional<RunRef> parse_run_ref(const boost::json::value* value);
std::optional<std::size_t> find_design_first_phase(const Board& phases, std::string_view run_id);

struct DesignDecision {
  std::string choice;
  std::string at;
  std::string phase_key;
  friend bool operator==(const DesignDecision&, const DesignDecision&) = default;
};
boost::json::object design_decision_value(std::string_view choice, std::string_view at,
                                          std::string_view phase_key);
// Only a decision recorded for the phase's current key counts.
std::optional<DesignDecision> read_design_decision(const CoursePhase& phase);

std::optional<std::string> phase_key_of(const CoursePhase& phase);
std::optional<std::string> phase_title_of(const CoursePhase& phase);
// The key of the first open phase; none when unreadable or no phase is open.
std::optional<std::string> active_phase_key(std::string_view board);

// The elements of the phase's `cards` array; empty when absent or no array.
std::vector<boost::json::value> phase_cards_array(const boost::json::value& phase);
// The member's text, trimmed; none when absent, not a text or blank.
std::optional<std::string> json_string_field(const boost::json::value& value,
                                             std::string_view name);
std::optional<std::string> card_text_of(const boost::json::value& card, std::string_view name);
std::optional<std::string> blocked_source_of(const boost::json::value& card);
bool card_held_by(const std::vector<boost::json::value>& cards, std::string_view card_id,
                  std::string_view source);

}  // namespace qb::course
