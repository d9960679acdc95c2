#pragma once
// A project's pieces: the back-end services set up for a game (one row per
// kind). The studio only keeps the records; the set-up wizard's state is the
// front end's text, stored and returned unread.
//
//   auto row = co_await piece_upsert(db, project_id, "auth");   // made once, then kept

#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

struct PieceRow {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string state;
  std::optional<std::string> provider;
  std::string config_json;
  std::string created_at;
  std::string updated_at;
};
QB_JSON_RECORD(PieceRow, field("id", &PieceRow::id), field("projectId", &PieceRow::project_id),
               field("kind", &PieceRow::kind), field("state", &PieceRow::state),
               field("provider", &PieceRow::provider),
               field("configJson", &PieceRow::config_json),
               field("createdAt", &PieceRow::created_at),
               field("updatedAt", &PieceRow::updated_at))

using PieceDb = cmd::State<db::PoolRegistry>;

// In the kinds' text order.
rt::Task<Result<std::vector<PieceRow>>> piece_list_by_project(PieceDb db, std::string project_id);
// A kind without a row is an error.
rt::Task<Result<PieceRow>> piece_get(PieceDb db, std::string project_id, std::string kind);
// Makes the row (unset, no provider, "{}") or keeps it whole but its time.
rt::Task<Result<PieceRow>> piece_upsert(PieceDb db, std::string project_id, std::string kind);
// The four changes and the delete touch nothing when the row is missing.
rt::Task<Result<void>> piece_set_state(PieceDb db, std::string project_id, std::string kind,
                                       std::string state);
// The empty text clears the provider.
rt::Task<Result<void>> piece_set_provider(PieceDb db, std::string project_id, std::string kind,
                                          std::string provider);
rt::Task<Result<void>> piece_patch_config(PieceDb db, std::string project_id, std::string kind,
                                          std::string config_json);
rt::Task<Result<void>> piece_delete(PieceDb db, std::string project_id, std::string kind);

}  // namespace qb::projects
