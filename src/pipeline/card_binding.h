#pragma once
// Which card a role turn works on, and whether it continues the CLI session
// that last worked on that same card. A stored session is resumed only for
// the card it was recorded with; every failure gives a fresh turn.
//
//   auto key = turn_card_key(board, request.bound_card_id, role_name);
//   auto live = live_cli_session_for(*agents, project_id, role_name, *key);
//   auto durable = co_await durable_cli_session(pool, project_id, "codex::coder");

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The bound card's stableKey (else its id; the bound id itself when the board
// lacks the card), or without a bound card the role's live card in the active
// phase; none without either.
std::optional<std::string> turn_card_key(const std::optional<std::string>& board_text,
                                         const std::optional<std::string>& bound_card_id,
                                         std::string_view role_name);

// What conversations.cli_session_ids holds under "<agent>::<role>": a pair
// {"sid", "card"}, or a bare text id recorded without a card.
struct StoredCliSession {
  std::string sid;
  std::optional<std::string> card;
  bool operator==(const StoredCliSession&) const = default;
};

// The stored session of the project's latest open conversation; none when
// there is no conversation or nothing usable is stored. Errors: "SELECT active
// conversation: <e>", "SELECT cli_session_ids json_extract: <e>".
rt::Task<Result<std::optional<StoredCliSession>>> durable_cli_session(db::PoolHandle pool,
                                                                      std::string project_id,
                                                                      std::string key);

}  // namespace qb::pipeline
