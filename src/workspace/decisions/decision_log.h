#pragma once
// The statements of the decision log, the effect outbox, the note claims and
// the delivered notes. Each runs on the connection it is given, inside the
// caller's transaction when there is one; every phase or state change is
// guarded by the value it expects, so a writer that lost a race changes
// nothing.
//
//   auto tx = db::Transaction::begin(conn, db::TransactionKind::Immediate);
//   insert_decision_log(conn, row, now);
//   insert_effects(conn, effects, now);
//   tx->commit();
//   ... decision file written ...
//   publish_decision(conn, id, "published", now); mark_effects_pending(conn, id, now);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::workspace {

struct DecisionLogRow {
  std::int64_t seq = 0;
  std::string decision_id;
  std::string project_id;
  std::string tool;
  std::string item;
  std::string kind;
  std::optional<std::string> undoes;
  std::string file_name;
  std::string record_json;
  std::string request_key;
  std::int64_t undo_deadline_ms = 0;
  std::string phase;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const DecisionLogRow&, const DecisionLogRow&) = default;
};

struct NewEffect {
  std::string project_id;
  std::string decision_id;
  std::string effect;
  std::string cls;
  std::string payload_json;
  std::int64_t due_at = 0;
};

struct EffectRow {
  std::string id;
  std::string project_id;
  std::string decision_id;
  std::string effect;
  std::string cls;
  std::string payload_json;
  std::int64_t due_at = 0;
  std::string state;
  std::optional<std::string> reason_code;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::int64_t updated_at = 0;

  friend bool operator==(const EffectRow&, const EffectRow&) = default;
};

// "e_" + the first 12 hex digits of a fresh random UUID.
std::string new_effect_id();

// True when the connection's last failure was a unique or primary key clash.
bool failed_on_unique(const db::Connection& conn);

// Inserts the row "prepared" (seq, phase and times of `row` are ignored);
// the new seq.
Result<std::int64_t> insert_decision_log(db::Connection& conn, const DecisionLogRow& row,
                                         std::int64_t now);
Result<std::optional<DecisionLogRow>> find_decision_by_request_key(db::Connection& conn,
                                                                   std::string_view project_id,
                                                                   std::string_view request_key);
Result<std::optional<DecisionLogRow>> read_decision_log_row(db::Connection& conn,
                                                            std::string_view decision_id);
// Every row of the project in seq order.
Result<std::vector<DecisionLogRow>> read_decision_log_rows(db::Connection& conn,
                                                           std::string_view project_id);
// "prepared" to `phase` only; true when one row changed.
Result<bool> publish_decision(db::Connection& conn, std::string_view decision_id,
                              std::string_view phase, std::int64_t now);

// Inserts each "prepared" under a new id, in order; the ids given.
Result<std::vector<std::string>> insert_effects(db::Connection& conn,
                                                const std::vector<NewEffect>& rows,
                                                std::int64_t now);
Result<void> mark_effects_pending(db::Connection& conn, std::string_view decision_id,
                                  std::int64_t now);
// Prepared rows become cancelled, and the decision's note claims go.
Result<void> cancel_prepared_effects(db::Connection& conn, std::string_view decision_id,
                                     std::int64_t now);
// Prepared rows fail with "not-queued" (a stop came between file and publish).
Result<void> fail_not_queued(db::Connection& conn, std::string_view decision_id,
                             std::int64_t now);
Result<void> release_note_claims(db::Connection& conn, std::string_view decision_id);
Result<std::int64_t> count_effects(db::Connection& conn, std::string_view decision_id);
// Rows of the decision in ascending id order.
Result<std::vector<EffectRow>> decision_effect_rows(db::Connection& conn,
                                                    std::string_view decision_id);

struct NoteClaim {
  std::string project_id;
  std::string tool;
  std::string item;
  std::string note_id;
  std::string fingerprint;
  std::string decision_id;
};
// Fails on the key (failed_on_unique) when the note is already claimed.
Result<void> insert_note_claim(db::Connection& conn, const NoteClaim& claim, std::int64_t now);
Result<bool> is_note_delivered(db::Connection& conn, std::string_view project_id,
                               std::string_view tool, std::string_view item,
                               std::string_view note_id, std::string_view fingerprint);
// A live art request ("prepared", "pending", "held", "running") for the asset.
Result<bool> art_request_in_flight(db::Connection& conn, std::string_view project_id,
                                   std::string_view asset);
// The published decision whose approval of this version was applied last.
Result<std::optional<std::string>> applied_approval_of_version(db::Connection& conn,
                                                               std::string_view project_id,
                                                               std::string_view asset,
                                                               std::uint32_t version);

// The payload's "asset", else its "item"; nullopt when neither or not JSON.
std::optional<std::string> effect_payload_asset(std::string_view payload_json);

}  // namespace qb::workspace
