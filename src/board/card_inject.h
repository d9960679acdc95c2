#pragma once
// Adding request cards to a board outside plan materialisation: the QUICK
// lane's one card, the Lead's request cards, a Designer block's fix chain.
// The cards go into one phase; a malformed batch or one that would make that
// phase's dependencies cyclic is refused; a batch that repeats open request
// cards already there answers with their ids and writes nothing.
//
//   auto ids = co_await course_inject_card(registry, "p1", {NewCard{.id = "r1", .title = "Fix
//   jump"}});

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_model.h"
#include "core/events/agent_event.h"
#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::course {

struct NewCard {
  std::string id;
  std::string title;
  std::vector<std::string> depends_on{};  // written only when not empty
  std::optional<std::string> body{};
  std::optional<std::string> role{};
  std::optional<std::string> origin{};  // "request" when absent
  std::optional<std::string> created_by{};
  std::optional<std::string> status{};  // "up-next" when absent
  // Read from the first card of a batch only.
  std::optional<std::string> milestone_id{};
  std::optional<std::string> milestone_name{};
};

std::string new_card_status(const NewCard& card);

// When every new card's origin is exactly "request": each new card, in order,
// takes the first open request card of the phase with the same match key that
// no earlier new card took. The taken ids when every new card found one.
std::optional<std::vector<std::string>> request_quartet_match(
    const std::vector<NewCard>& cards, const std::vector<CourseCard>& phase_cards,
    std::string_view milestone_id);

// The injected ids in input order, the matched ids of a repeated request, or
// none on any failure (logged). An empty batch touches nothing.
rt::Task<std::optional<std::vector<std::string>>> course_inject_card(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<NewCard> cards);

// The phase gate's pause context per project, kept for the Lead turn that
// follows; the latest stash wins (with a warning). Its shape is the gate's.
void stash_phase_gate_pause_context(const std::string& project_id, std::any context);
std::optional<std::any> take_phase_gate_pause_context(const std::string& project_id);

// The given card id when not empty; else the role's first card that is not
// "done" in the first open phase; else none.
std::optional<std::string> resolve_turn_card_id(std::string_view board_text,
                                                std::optional<std::string_view> card_id,
                                                std::optional<std::string_view> role);

// Whether the end of a turn (its last 20 events) claims the work is finished:
// an all-done plan, a successful result after a file edit, or a closing
// assistant text with one of the finishing phrases.
bool turn_claims_completion(const std::vector<events::AgentEvent>& events);

}  // namespace qb::course
