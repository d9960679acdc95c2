/*
 * Answers a request for one engine's four switches. The agent name is matched to a position in the
 * engine table, and that position picks a cache slot filled from the environment on the first
 * request. Later requests read the slot, and a name outside the table is refused before any slot
 * is touched.
 */
#include "core/agent_ids/feature_flags.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/env/env.h"
#include "util/text.h"

namespace qb::agents {

namespace {

struct Flags {
  bool broadcast, diff, one_shot, interactive;
};

constexpr std::array<std::string_view, 4> kEngines = {"claude", "codex", "gemini", "local"};

// Off only for exactly "false" in valid UTF-8; anything else, unset included,
// leaves the switch on.
bool flag_on(std::string_view engine, std::string_view key) {
  // "claude" with "one_shot" reads QUILLBARK_FEATURE_CLAUDE_ONE_SHOT.
  const std::string name = "QUILLBARK_FEATURE_" + ascii_upper(engine) + "_" + ascii_upper(key);
  const auto value = env::get(name);
  return !(value && is_valid_utf8(*value) && *value == "false");
}

const Flags& flags_of(std::size_t engine) {
  // One once_flag per slot: concurrent first callers for an engine wait until its slot is filled,
  // and asking for one engine leaves the others' variables unread.
  static std::array<std::once_flag, kEngines.size()> once;
  static std::array<Flags, kEngines.size()> slots{};
  std::call_once(once[engine], [engine] {
    const std::string_view e = kEngines[engine];
    slots[engine] = {flag_on(e, "broadcast"), flag_on(e, "diff"), flag_on(e, "one_shot"),
                     flag_on(e, "interactive")};
  });
  return slots[engine];
}

}  // namespace

Result<FeatureFlagsResponse> feature_flags_get(FeatureFlagsArgs args) {
  for (std::size_t i = 0; i < kEngines.size(); ++i) {
    if (args.agent != kEngines[i]) continue;
    const Flags& f = flags_of(i);
    return FeatureFlagsResponse{std::move(args.agent), f.broadcast, f.diff, f.one_shot,
                                f.interactive};
  }
  return fail(ErrorKind::InvalidInput, "unknown agent: " + args.agent);
}

}  // namespace qb::agents
