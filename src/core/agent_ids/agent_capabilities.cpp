/*
 * Maps an exact agent id to its fixed capability set. The values are positional, so they must
 * follow the field order of ShellCapabilities.
 */
#include "core/agent_ids/agent_capabilities.h"

namespace qb::agents {

ShellCapabilities effort_flag_support(std::string_view id) {
  if (id == "claude")
    return {true,  {"low", "medium", "high", "xhigh", "max"}, true, true,
            false, {"opus", "sonnet", "haiku", "fable"},      true};
  if (id == "codex")
    return {true, {"minimal", "low", "medium", "high", "xhigh"}, true, false, true, {}, false};
  if (id == "gemini" || id == "cursor" || id == "copilot")
    return {true, {}, true, false, true, {}, false};
  // An unknown id gets all flags false and both lists empty.
  return {};
}

}  // namespace qb::agents
