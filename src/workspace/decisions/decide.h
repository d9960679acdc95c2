#pragma once
// One decision on one review item: replayed by its request key, checked,
// written "prepared" (log row, effect rows, note claims) in one transaction,
// written once to its decision file, then published (effects pending, due
// after the undo window) or, when the file could not be written, aborted.
// A stop between the steps leaves a "prepared" row that
// settle_prepared_decision completes.
//
//   DecideContext ctx{root, conn, clock, "balanced"};
//   auto answer = decide_in_project(ctx, input);   // blocking; takes the project lock
//
// Blocking: run on a blocking thread. The kind checks of the item (versions,
// notes, chats, commits) come in through `ctx.kind_checks`; without them only
// not-now can be decided.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "db/connection.h"
#include "workspace/decisions/decision_log.h"
#include "workspace/review/review_item.h"

namespace qb::workspace {

// The process-wide undo window in milliseconds (10000 unless set).
std::int64_t undo_window_ms();
void set_undo_window_ms(std::int64_t ms);

struct NotePair {
  std::string id;
  std::string fingerprint;
};

struct DecideInput {
  std::string project_id;
  std::string request_key;
  std::string tool;
  std::string item;
  std::uint32_t round = 0;
  std::string kind;
  std::optional<std::string> choice;
  std::optional<std::vector<NotePair>> notes;
  std::string via;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> reviewed_commits;
};

struct DecideAnswer {
  std::string decision_id;
  std::int64_t now_ms = 0;
  std::int64_t due_at_ms = 0;
  std::vector<std::string> held;

  friend bool operator==(const DecideAnswer&, const DecideAnswer&) = default;
};

using Clock = std::function<std::int64_t()>;
using TraceObserver = std::function<void(std::string_view word, const boost::json::object&)>;
using EffectObserver = std::function<void(const EffectRow&)>;
// The checks of the item's present state; nullopt lets the decision go on.
using KindChecks = std::function<std::optional<StoreRefusal>(const DecideInput&)>;
// Writes the decision file; the writer of decision_files.h unless a test swaps it.
using DecisionFileWriter = std::function<bool(const std::filesystem::path&, const std::string&)>;

struct DecideContext {
  std::filesystem::path root;
  db::Connection& conn;
  Clock clock;
  std::string permission_level;
  std::function<void()> runner_wake;
  KindChecks kind_checks;
  TraceObserver trace_observer;
  EffectObserver effect_observer;
  std::function<bool(std::string_view effect)> effect_available;
  std::function<bool()> fail_file_write;  // tests: true makes the file write fail
};

// The three effect kinds this build carries out.
bool effect_kind_available(std::string_view effect);

std::expected<DecideAnswer, StoreRefusal> decide_in_project(DecideContext& ctx,
                                                            const DecideInput& input);

// The caller holds the project lock. The row as it is afterwards; nullopt
// when there is none.
Result<std::optional<DecisionLogRow>> settle_prepared_decision(DecideContext& ctx,
                                                               std::string_view decision_id);

DecideAnswer decision_answer_from_row(const DecisionLogRow& row, std::int64_t now);

}  // namespace qb::workspace
