#pragma once
// What a workspace decision carries outward, and where its effects may write.
//
//   auto effects = decision_effects("send-back", "code");   // {code-send-back, send}
//   if (auto refusal = effect_fence_check(root, "docs/assets/assets.json", true)) ...
//
// decision_effects is pure. effect_fence_check reads only the file system
// (metadata and canonical paths); run it on a blocking thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::workspace {

inline constexpr std::string_view kFenceSentence =
    "Quillbark does not write there, because another tool owns that place.";

struct PlannedEffect {
  std::string effect;  // "art-approve", "art-request", "code-send-back"
  std::string klass;   // "T" or "send"

  friend bool operator==(const PlannedEffect&, const PlannedEffect&) = default;
};

struct DecisionRefusal {
  std::string code;
  std::string message;

  friend bool operator==(const DecisionRefusal&, const DecisionRefusal&) = default;
};

// The kind is judged before the tool.
std::expected<std::vector<PlannedEffect>, DecisionRefusal> decision_effects(std::string_view kind,
                                                                            std::string_view tool);

// Nothing when the studio may write `rel` (either separator) in the project;
// else kFenceSentence. `strict` also requires the path to be the asset list.
std::optional<std::string> effect_fence_check(const std::filesystem::path& root,
                                              std::string_view rel, bool strict);

}  // namespace qb::workspace
