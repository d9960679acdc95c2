#pragma once
// Undo of a single decision inside its window: a decision of its own, of kind
// undo, that cancels the target's effects still pending and releases the
// notes it claimed. Nothing is deleted; being undone is the existence of the
// undo's row or file.
//
//   auto undone = undo_decision(ctx, "p1", "d_0123456789ab");   // blocking; takes the project lock
//   if (!undone && undone.error().index == 4) ... "undo-window-over"
//
// Blocking: run on a blocking thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/decisions/decide.h"

namespace qb::workspace {

struct UndoAnswer {
  std::string undo_id;
  std::string undoes;
  std::int64_t now_ms = 0;
  std::int64_t cancelled = 0;
  bool published = false;
  std::string sha256;  // of the undo's file text
};

struct UndoFailure {
  StoreRefusal refusal;
  // 0..6 for the undo refusals ("undo-closed" .. "undo-after"); nullopt for
  // the other failures.
  std::optional<int> index;
  bool lost_race = false;
};

// The refusal of `index` (0..6).
StoreRefusal undo_refusal(int index);

// The published approvals of `tool` that a rule made, in row order (rows
// whose record does not read are skipped): what turning a rule off undoes.
std::vector<std::string> rule_approvals_of_tool(const std::vector<DecisionLogRow>& rows,
                                                std::string_view tool);

std::expected<UndoAnswer, UndoFailure> undo_decision(DecideContext& ctx,
                                                     std::string_view project_id,
                                                     std::string_view decision_id);

}  // namespace qb::workspace
