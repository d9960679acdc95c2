#pragma once
// Sending a done card back to work: the pure reopen the Designer check uses
// for its rework, and the writer a retry or a verification-view repair calls,
// which records the flip like any other card flip.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// Every done card with the id back to "doing", without `pendingCompletion`,
// `blockedReason` and `landingBlocked`: (new text, true), or the input text
// and false when no done card carries the id.
Result<std::pair<std::string, bool>> reopen_card_to_doing(std::string_view text,
                                                          std::string_view card_id);

// True when the card was reopened and the board written; false otherwise
// (failures are logged).
rt::Task<bool> reopen_card_by_id_for_retry(std::shared_ptr<const db::PoolRegistry> registry,
                                           std::string project_id, std::string card_id);

}  // namespace qb::course
