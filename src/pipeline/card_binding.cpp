/*
 * Works out the key of the card a turn is about, and loads the CLI session stored for an agent and
 * role. turn_card_key works on the board text alone, while durable_cli_session goes to the
 * database twice: for the latest conversation, then for one JSON member of its row. Nothing here
 * compares the session's card with the key; that is left to the caller.
 */
#include "pipeline/card_binding.h"

#include "agents/orchestration/project_reads.h"
#include "board/dispatch_readers.h"
#include "util/json/parse.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr int kSqliteText = 3;  // SQLITE_TEXT

// A missing member and one that is not a string both give an empty string, so callers need a
// single check.
std::string text_of(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// A bound card decides the answer even when the board is absent, unreadable or lacks the card; the
// role is consulted only without one.
std::optional<std::string> turn_card_key(const std::optional<std::string>& board_text,
                                         const std::optional<std::string>& bound_card_id,
                                         std::string_view role_name) {
  if (!bound_card_id) {
    if (!board_text) return std::nullopt;
    return course::resolve_unbound_card(*board_text, role_name);
  }
  if (!board_text) return bound_card_id;
  auto board = json::parse(*board_text);
  if (!board || !board->is_array()) return bound_card_id;
  for (const auto& phase : board->get_array()) {
    const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
    if (!cards || !cards->is_array()) continue;
    for (const auto& card : cards->get_array()) {
      if (!card.is_object() || text_of(card.get_object(), "id") != *bound_card_id) continue;
      const std::string key = text_of(card.get_object(), "stableKey");
      // A card with id c1 and stableKey k9, bound as c1, gives k9; if its stableKey is empty or
      // not a string, it gives c1.
      return key.empty() ? *bound_card_id : key;
    }
  }
  return bound_card_id;
}

rt::Task<Result<std::optional<StoredCliSession>>> durable_cli_session(db::PoolHandle pool,
                                                                      std::string project_id,
                                                                      std::string key) {
  auto conversation = co_await agents::fetch_latest_conversation_id(pool, project_id);
  if (!conversation) co_return std::unexpected(std::move(conversation).error());
  if (!*conversation) co_return std::optional<StoredCliSession>();
  // The key is bound as a JSON path, its label quoted so that a "." or "["
  // in an agent or role name stays part of one member name.
  const std::string path = "$.\"" + key + "\"";
  auto job = [path,
              id = **conversation](db::Connection& c) -> Result<std::optional<StoredCliSession>> {
    // Column 0 is the member's JSON type, 1 its whole value, 2 and 3 the sid and card inside it.
    // For the key codex::coder, ?1 is $."codex::coder" and ?2 is $."codex::coder".sid.
    ASSIGN_OR_RETURN(
        db::Statement s,
        c.prepare("SELECT json_type(cli_session_ids, ?1), json_extract(cli_session_ids, "
                  "?1), json_extract(cli_session_ids, ?2), "
                  "json_extract(cli_session_ids, ?3) FROM conversations WHERE id = ?4"));
    TRY(s.bind(1, path));
    TRY(s.bind(2, path + ".sid"));
    TRY(s.bind(3, path + ".card"));
    TRY(s.bind(4, id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // json_type yields SQL NULL when the member is absent. A stored JSON null yields the text
    // "null" instead and ends at the last return, also without a session.
    if (!row || s.column_is_null(0)) return std::optional<StoredCliSession>();
    const std::string type = s.column_text(0);
    if (type == "object") {
      if (s.column_type(2) != kSqliteText) return std::optional<StoredCliSession>();
      std::string sid = s.column_text(2);
      if (sid.empty()) return std::optional<StoredCliSession>();
      std::optional<std::string> card;
      // A missing or non-text card does not discard the session; it comes back without a card,
      // like the bare text form.
      if (s.column_type(3) == kSqliteText) card = s.column_text(3);
      return std::optional<StoredCliSession>(StoredCliSession{std::move(sid), std::move(card)});
    }
    if (type == "text") {
      std::string sid = s.column_text(1);
      if (sid.empty()) return std::optional<StoredCliSession>();
      return std::optional<StoredCliSession>(StoredCliSession{std::move(sid), std::nullopt});
    }
    return std::optional<StoredCliSession>();
  };
  auto got = co_await pool.run(std::move(job));
  if (!got)
    co_return std::unexpected(prefixed("SELECT cli_session_ids json_extract: ", got.error()));
  co_return got;
}

}  // namespace qb::pipeline
