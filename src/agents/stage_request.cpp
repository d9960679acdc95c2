/*
 * Picks the prompt of a stage start. The stage is checked first, so a first message without a
 * stage prompt is no refusal.
 */
#include "agents/stage_request.h"

namespace qb::agents {

std::expected<std::optional<std::string>, std::string> stage_start_prompt(
    const std::optional<std::string>& first_message, const std::optional<GsdStageRequest>& stage) {
  if (!stage || !stage->prompt) return std::optional<std::string>();
  if (first_message) return std::unexpected(std::string(kStagePromptAloneText));
  return stage->prompt;
}

}  // namespace qb::agents
