#pragma once
// The decision a turn leaves behind: its verdict or its "quillbark_decision:"
// marker becomes one "decision" row of the planning ledger (decisions.md is
// regenerated from those rows by the ledger, board/ledger/decisions_md.h). A marker may name a
// stored record by its id instead of carrying a long detail; the record is
// read (once, no link followed) and hydrates the decision, and a record that
// cannot be used leaves a plain sentence in the detail saying why.
//
//   auto hydrated = co_await hydrate_decision_reference(decision, ...);

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decision_trace/decision_trace.h"
#include "core/managed_state.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::uint64_t kReferenceFileCap = 2097152;
inline constexpr std::size_t kDecisionDetailCap = 400000;
inline constexpr std::size_t kReferenceSummaryChars = 200;
inline constexpr std::size_t kReferenceIdTraceChars = 64;

struct TurnDecisionRecord {
  std::string summary;
  std::string detail;
  std::optional<std::string> impact;
  std::optional<std::vector<std::string>> refs;
  std::optional<std::string> reference_id;
  friend bool operator==(const TurnDecisionRecord&, const TurnDecisionRecord&) = default;
};

enum class ReferenceRule { IdRejected, Uncontained, Absent, Unreadable, TooLarge, Unparseable };
// "reference_id_rejected", ...
std::string_view reference_rule_name(ReferenceRule rule);
std::string reference_rule_sentence(ReferenceRule rule, std::string_view id);

// The lower-case hyphenated text form of a UUID.
bool valid_reference_id(std::string_view id);

struct StoredReference {
  std::string summary;
  std::string detail;
  std::optional<std::string> impact;
  std::optional<std::vector<std::string>> refs;
};

// The record of `id` in root/.quillbark/decisions: each folder on the way
// and the file are opened without following a link, and the opened file is
// what is checked and read. Blocks.
std::expected<StoredReference, ReferenceRule> read_decision_reference(
    const std::filesystem::path& root, std::string_view id);

struct Hydration {
  TurnDecisionRecord decision;
  std::optional<ReferenceRule> failed;
  std::size_t detail_chars = 0;
};
// The decision filled in from the record, or given the failure's sentence.
Hydration apply_decision_reference(TurnDecisionRecord decision,
                                   const std::expected<StoredReference, ReferenceRule>& record,
                                   std::size_t detail_cap);

// Never fails. `already_recorded`: this id's traces were written before in
// the session.
rt::Task<TurnDecisionRecord> hydrate_decision_reference(
    TurnDecisionRecord decision, std::shared_ptr<const ManagedState> app, std::string project_id,
    std::size_t detail_cap, std::shared_ptr<decision_trace::SessionLog> session_trace,
    std::string session_id, bool already_recorded);

// {"detail","impact"?,"refs"?,"role","summary"}, keys in byte order.
std::string decision_payload_json(std::string_view role, const TurnDecisionRecord& decision);

// How a turn's decision is told apart from the same one flushed while the
// turn streamed.
std::string decision_key(const TurnDecisionRecord& decision);

}  // namespace qb::agents::turn
