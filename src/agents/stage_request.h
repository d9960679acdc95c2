#pragma once
// What the stage chain hands the agent session start when it starts a stage
// turn, and the rule that keeps a stage's prompt alone: a start carries
// either the stage's prompt or an ordinary first message, never both.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agents {

inline constexpr std::string_view kStagePromptAloneText =
    "a GSD stage start carries no other prompt";

struct GsdStageRequest {
  std::string project_id;
  std::string stage_id;
  // The stage command, for the programs that take it at launch.
  std::optional<std::string> prompt;
};

// No prompt without a stage or its prompt; the refusal when the start also
// carries an ordinary first message; else the stage's prompt.
std::expected<std::optional<std::string>, std::string> stage_start_prompt(
    const std::optional<std::string>& first_message, const std::optional<GsdStageRequest>& stage);

}  // namespace qb::agents
