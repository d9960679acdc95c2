/*
 * Checks that the registry keeps one gate per tool use id, whether it arrives through
 * pending_prompt_upsert or raise_prompt, and that a lookup answers with the newest session id.
 */
#include "agents/input/prompt_registry.h"

#include <gtest/gtest.h>

namespace qb::agents {
namespace {

PendingGate gate_of(std::string tool_use_id, std::string session_id, std::uint64_t opened_at) {
  PendingGate gate;
  gate.tool_use_id = std::move(tool_use_id);
  gate.session_id = std::move(session_id);
  gate.opened_at_ms = opened_at;
  return gate;
}

TEST(PromptRegistry, AGateStoredAgainUnderItsIdReplacesTheOldOne) {
  PromptRegistry registry;
  pending_prompt_upsert(registry, gate_of("t1", "s1", 1));
  pending_prompt_upsert(registry, gate_of("t2", "s1", 2));
  pending_prompt_upsert(registry, gate_of("t1", "s2", 7));
  ASSERT_EQ(registry.gates.size(), 2u);
  EXPECT_EQ(registry.gates.at("t1").session_id, "s2");
  EXPECT_EQ(registry.gates.at("t1").opened_at_ms, 7u);

  RaisedPrompt raised;
  raised.tool_use_id = "t2";
  raised.session_id = "s3";
  // Takes the other way in: t2 already has a gate from s1, which the raise must overwrite with s3.
  raise_prompt(registry, std::move(raised));
  EXPECT_EQ(registry.gates.at("t2").session_id, "s3");
  EXPECT_EQ(pending_prompt_lookup(registry, "t2"), "s3");
}

}  // namespace
}  // namespace qb::agents
