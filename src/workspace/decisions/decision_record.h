#pragma once
// The two records a decision file holds — one decision on one review item
// ("quillbark.decision/1") and one approval or undo of several items at once
// ("quillbark.decision/2") — with their checks, their one exact text (indent
// 2, members in a fixed order, a final line feed) and the strict reader of
// that text.
//
//   auto record = build_decision_record(values);           // checked
//   std::string text = decision_file_text(DecisionFile{*record});
//   auto back = read_decision_text(text);                  // the same record
//
// Pure: no file or clock work apart from the new id and the current time of
// a build that was given none.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workspace/review/review_item.h"

namespace qb::workspace {

inline constexpr std::string_view kDecisionSchemaV1 = "quillbark.decision/1";
inline constexpr std::string_view kDecisionSchemaV2 = "quillbark.decision/2";
inline constexpr std::size_t kDecisionTextCap = 65536;
inline constexpr std::string_view kEarliestStamp = "19700101T000000Z";

struct EffectDecl {
  std::string type;
  std::string cls;  // "class" in the text

  friend bool operator==(const EffectDecl&, const EffectDecl&) = default;
};

struct Used {
  std::string service;
  std::uint32_t credits = 0;
  std::string label;

  friend bool operator==(const Used&, const Used&) = default;
};

struct Decision {
  std::string schema{kDecisionSchemaV1};
  std::string id;
  std::string at;
  std::string kind;
  std::string tool;
  std::string item;
  std::uint32_t round = 0;
  std::optional<std::string> choice;
  std::optional<std::vector<std::string>> notes;
  std::optional<std::vector<std::string>> reviewed_commits;
  std::string via;
  std::string safety_mode;
  std::vector<EffectDecl> effects;
  std::optional<std::string> undoes;
  std::optional<Used> used;

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct BatchItem {
  std::string item;
  std::uint32_t round = 0;
  std::optional<std::vector<std::string>> reviewed_commits;

  friend bool operator==(const BatchItem&, const BatchItem&) = default;
};

struct BatchDecision {
  std::string schema{kDecisionSchemaV2};
  std::string id;
  std::string at;
  std::string kind;
  std::string tool;
  std::vector<BatchItem> items;
  std::string via;
  std::string safety_mode;
  std::vector<EffectDecl> effects;
  std::optional<std::string> undoes;

  friend bool operator==(const BatchDecision&, const BatchDecision&) = default;
};

using DecisionFile = std::variant<Decision, BatchDecision>;

// The effects a decision of `kind` on `tool` asks for; the tool is judged
// first. Refuses choose, go-back and reopen on Code.
std::expected<std::vector<EffectDecl>, StoreRefusal> effects_for_decision(std::string_view kind,
                                                                          std::string_view tool);

// "d_" + the first 12 hex digits of a fresh random UUID.
std::string new_decision_id();
bool check_decision_id(std::string_view id);
// Exactly "YYYY-MM-DDTHH:MM:SSZ" naming a real UTC second; Unix seconds.
std::optional<std::int64_t> parse_decision_time(std::string_view text);
// 40 or 64 lower-case hex digits.
bool check_commit_id(std::string_view id);
// Unix milliseconds as "YYYY-MM-DDTHH:MM:SSZ" (the second it falls in).
std::string rfc3339_text(std::int64_t unix_ms);

std::optional<StoreRefusal> validate_decision_record(const Decision& record);
std::optional<StoreRefusal> validate_batch_decision_record(const BatchDecision& record);

// "<YYYYMMDDTHHMMSSZ>-<id>.json".
std::expected<std::string, StoreRefusal> decision_file_name(std::string_view id,
                                                            std::string_view at);
struct DecisionName {
  std::string stamp;
  std::string id;
};
std::optional<DecisionName> parse_decision_file_name(std::string_view name);
// A 16-character "YYYYMMDDTHHMMSSZ" stamp.
bool is_decision_stamp(std::string_view stamp);

std::string decision_json_text(const Decision& record);
std::string batch_decision_json_text(const BatchDecision& record);
std::string decision_file_text(const DecisionFile& file);

// Bare codes: "too-large", "unsupported-schema", "unreadable".
std::expected<DecisionFile, std::string> read_decision_text(std::string_view text);
// The single form only: a batch text is "unsupported-schema".
std::expected<Decision, std::string> read_single_decision_text(std::string_view text);

// The values a decide step hands over; id and at are made when absent.
struct DecisionValues {
  std::string kind;
  std::string tool;
  std::string item;
  std::uint32_t round = 0;
  std::optional<std::string> choice;
  std::optional<std::vector<std::string>> notes;
  std::optional<std::vector<std::string>> reviewed_commits;
  std::string via;
  std::string safety_mode;
  std::vector<EffectDecl> effects;
  std::optional<std::string> undoes;
  std::optional<std::string> id;
  std::optional<std::string> at;
  // A send back of a 3D model carries a spend figure; true when the model is glb.
  std::optional<bool> glb_model;
};
std::expected<Decision, StoreRefusal> build_decision_record(DecisionValues values);

// One decision flattened to one item.
struct DecisionEntry {
  Decision record;                 // a batch entry holds the batch's members and its item's
  std::optional<std::size_t> index;  // a batch item's place, from 0
  std::size_t count = 1;           // items of the batch, 1 for a single decision
};
std::vector<DecisionEntry> decision_entries(const DecisionFile& file);

// The shared sentences of the decision refusals.
StoreRefusal decision_refusal(std::string_view code);

}  // namespace qb::workspace
