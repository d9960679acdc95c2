/*
 * Checks that agent ids keep their value between the enum, the wire text and JSON, and that bad
 * input is refused with an exact message. Plain text and JSON strings share the same wording for
 * unknown ids, so one constant supplies the list of allowed names for both.
 */
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "core/agent_ids/agent_id.h"
#include "core/agent_ids/agent_id_json.h"

namespace qb {
namespace {

// The shared tail of the "unknown variant" messages. It names the ids in a fixed order, so adding
// or moving an id means changing this text too.
constexpr std::string_view kAllowed =
    "expected one of `claude`, `codex`, `gemini`, `local`, `anthropic-compat`, `openai-compat`, "
    "`cursor`, `copilot`, `droid`, `muse`";

TEST(AgentIdText, ReadsEachWireIdExactlyAndWritesItBack) {
  for (std::size_t i = 0; i < kAgentIdWire.size(); ++i) {
    auto id = parse_agent_id(kAgentIdWire[i]);
    ASSERT_TRUE(id.has_value()) << kAgentIdWire[i];
    // The position in the wire table must equal the enumerator's numeric value. Inserting an id in
    // only one of the two shifts those after it and fails here.
    EXPECT_EQ(static_cast<std::size_t>(*id), i);
    EXPECT_EQ(to_wire(*id), kAgentIdWire[i]);
  }
  EXPECT_EQ(display_name(AgentId::AnthropicCompat), "Anthropic compatible");
  EXPECT_EQ(display_name(AgentId::Muse), "Muse Code");
}

TEST(AgentIdText, RefusesEveryOtherSpellingListingTheIdsInOrder) {
  // Near misses: wrong case, a space on either side, a longer word, underscores for hyphens, and
  // nothing at all.
  for (std::string_view text :
       {"Claude", " claude", "claude ", "claudex", "anthropic_compat", "openai_compat", ""}) {
    auto id = parse_agent_id(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().message(),
              "unknown variant `" + std::string(text) + "`, " + std::string(kAllowed));
  }
}

TEST(AgentIdText, ReadsAndWritesTheWireIdInRecords) {
  auto seat = json::from_value<AgentId>(json::Value("openai-compat"));
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ(*seat, AgentId::OpenaiCompat);
  EXPECT_EQ(json::to_string(AgentId::AnthropicCompat), "\"anthropic-compat\"");
  auto refused = json::from_value<AgentId>(json::Value("gpt"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unknown variant `gpt`, " + std::string(kAllowed));
}

TEST(AgentIdText, ReadsTheWireIdAlsoAsTheSingleKeyOfAnObjectHoldingNull) {
  auto id = json::from_value<AgentId>(boost::json::parse(R"({"codex":null})"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, AgentId::Codex);

  // The number of keys is refused on its own, even when both keys are valid ids. With one key, an
  // unknown id is reported by name, and a known id must hold null.
  const std::pair<std::string_view, std::string> refused[] = {
      {R"({"gpt":null})", "unknown variant `gpt`, " + std::string(kAllowed)},
      {R"({"codex":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"codex":null,"claude":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& [text, error] : refused) {
    auto read = json::from_value<AgentId>(boost::json::parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), error) << text;
  }
}

}  // namespace
}  // namespace qb
