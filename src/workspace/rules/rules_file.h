#pragma once
// The project's rules per workspace tool: .quillbark/workspace/rules.json,
// one line each, and one line in AGENTS.md pointing agents at the file.
//
//   auto saved = add_workspace_rule(root, {.tool = "code", .text = "No globals."}, now_text);
//   // saved->rule.id == "r_1" for the first rule of a project
//
// Blocks; run it on a blocking thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/review/review_item.h"

namespace qb::workspace {

inline constexpr std::string_view kRulesSchema = "quillbark.rules/1";
inline constexpr std::string_view kRulesFile = "rules.json";
inline constexpr std::size_t kRulesFileCap = 1048576;
inline constexpr std::string_view kRulesPointerLine =
    "Rules for each tool live in .quillbark/workspace/rules.json. Read the rules for a tool "
    "before you change its work.";
inline constexpr std::string_view kRulesPointerMarker = "Rules for each tool live in";

struct RuleNoteRef {
  std::string item;
  std::string note;
  friend bool operator==(const RuleNoteRef&, const RuleNoteRef&) = default;
};

struct Rule {
  std::string id;
  std::string tool;
  std::string text;
  std::optional<RuleNoteRef> from_note;
  std::string at;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct RulesFile {
  std::optional<std::string> agents_md_pointer;
  std::vector<Rule> rules;
};

// The number of a rule id "r_<1-9 digits, no leading zero>", else none.
std::optional<std::uint32_t> rule_number(std::string_view id);

std::string encode_rules_file(const RulesFile& file);
// None for a text that is not a rules file.
std::optional<RulesFile> decode_rules_file(std::string_view text);

struct RuleAdd {
  std::string tool;
  std::string text;
  std::optional<RuleNoteRef> from_note;
  std::optional<Rule> restore;  // its id and at are used
};

struct RuleAdded {
  Rule rule;
  bool restored = false;
};

// Checks the rule, allocates its id (or takes the restore's), keeps the rules
// in id order, adds the AGENTS.md pointer once, and saves with a guarded write
// redone once when the file changed meanwhile. A refusal leaves rules.json as
// it was.
std::expected<RuleAdded, StoreRefusal> add_workspace_rule(const std::filesystem::path& root,
                                                         const RuleAdd& add,
                                                         std::string_view now);

namespace detail {
// Runs right before each guarded save of rules.json; for tests of the retry.
void set_before_rules_write(std::function<void()> hook);
}  // namespace detail

}  // namespace qb::workspace
