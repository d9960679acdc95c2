#pragma once
// The project health views' commands: the claims of the current run, the
// ledger rows a user may have to act on (known bookkeeping left out), and
// saving the view's Markdown to a file the user picks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/ledger/ledger_commands.h"
#include "board/ledger/planning_ledger.h"
#include "platform/save_dialog.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::ledger {

struct TrustClaimsEnvelope {
  std::optional<std::string> run_started_at;
  std::optional<std::string> run_id;
  std::vector<LedgerRow> rows;

  friend bool operator==(const TrustClaimsEnvelope&, const TrustClaimsEnvelope&) = default;
};
QB_JSON_RECORD(TrustClaimsEnvelope, field("run_started_at", &TrustClaimsEnvelope::run_started_at),
               field("run_id", &TrustClaimsEnvelope::run_id),
               field("rows", &TrustClaimsEnvelope::rows))

// One shape of ledger row that is known bookkeeping. `state` none matches any
// state; `case_test` is "present", "absent" or anything else for untested.
struct BookkeepingShape {
  std::string arm;
  std::optional<std::string> state;
  std::string case_test;
  std::string b_row;
  std::string note;
};
QB_JSON_RECORD(BookkeepingShape, field("arm", &BookkeepingShape::arm),
               field("state", &BookkeepingShape::state),
               field("case", &BookkeepingShape::case_test),
               field("b_row", &BookkeepingShape::b_row), field("note", &BookkeepingShape::note))

inline constexpr std::string_view kShapesInvalidText =
    "healthBookkeepingShapes.json must be a valid BookkeepingShape array";

// Parses a shapes table; the program's own table is parsed once, on first use.
Result<std::vector<BookkeepingShape>> parse_bookkeeping_shapes(std::string_view json_text);
const std::vector<BookkeepingShape>& health_bookkeeping_shapes();

inline constexpr std::size_t kMaxMarkdownBytes = 5 * 1024 * 1024;

// The "save as" dialog the window registers as managed state (a path, or a
// file URI, or none when cancelled).
using SaveFileDialog = platform::SaveFileDialog;

rt::Task<Result<TrustClaimsEnvelope>> ledger_trust_claims(Registry registry,
                                                          std::string project_id);

rt::Task<Result<std::vector<LedgerRow>>> ledger_list_health_activity(
    Registry registry, std::string project_id, std::vector<std::string> event_types,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

// The saved file's path, or none when the user cancelled. The dialog is the
// one the window registered (see SaveFileDialog).
rt::Task<Result<std::optional<std::string>>> health_save_markdown(cmd::AppHandle app,
                                                                  std::string contents,
                                                                  std::string suggested_name);

}  // namespace qb::ledger
