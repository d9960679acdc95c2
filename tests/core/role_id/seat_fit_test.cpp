/*
 * Checks which agents may hold a read-only seat and the sentence a user gets when one may not.
 * Lead, reviewer and researcher count as read-only, while coder, tester and custom roles pass on
 * any agent unless the caller's own flag says otherwise. Agent ids are trimmed and lowercased
 * before they are looked up, and a refusal carries that normalized id beside its message. The last
 * test starts one step earlier, reading the agent id out of a JSON config before the same check is
 * applied.
 */
#include "core/role_id/seat_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/seat_agent.h"

namespace qb::agents {
namespace {

constexpr const char* kCopilotReviewer =
    "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let Quillbark "
    "stop it from editing your files. Seat the Reviewer on Claude, Codex or Muse Code or keep "
    "Copilot for the Coder.";

TEST(SeatFit, ReadOnlyRolesRefuseCopilotAndUnknownAgentsWithTheirSentences) {
  struct Case {
    std::string agent;
    RoleId role;
    std::optional<std::string> message;
    // This field and the next have defaults, so a row that expects no refusal can end at its
    // message.
    bool unknown = false;
    std::string normalized{};
  };
  // The last row shows how an id is cleaned for display: double quotes become single quotes, the
  // long dash becomes a hyphen and each control character becomes a space. The refusal's agent_id
  // keeps those characters and is only lowercased.
  const std::vector<Case> cases = {
      {"claude", RoleId::lead(), std::nullopt},
      {" Codex ", RoleId::reviewer(), std::nullopt},
      {"MUSE", RoleId::researcher(), std::nullopt},
      {"gemini", RoleId::lead(), std::nullopt},
      {"droid", RoleId::reviewer(), std::nullopt},
      {"copilot", RoleId::coder(), std::nullopt},
      {"copilot", RoleId::tester(), std::nullopt},
      {"made-up", RoleId::custom("designer"), std::nullopt},
      {"made-up", RoleId::coder(), std::nullopt},
      {"copilot", RoleId::reviewer(), kCopilotReviewer, false, "copilot"},
      {"\tCoPilot ", RoleId::reviewer(), kCopilotReviewer, false, "copilot"},
      {"gpt", RoleId::lead(),
       "A read-only role can only be seated on an agent Quillbark recognizes. This seat names the "
       "agent gpt, which this build does not know. Seat the Lead on Claude, Codex or Muse Code "
       "instead.",
       true, "gpt"},
      {"\"Odd\"\u2014x\x01y\u0085z", RoleId::researcher(),
       "A read-only role can only be seated on an agent Quillbark recognizes. This seat names the "
       "agent 'odd'-x y z, which this build does not know. Seat the Researcher on Claude, Codex "
       "or Muse Code instead.",
       true, "\"odd\"\u2014x\x01y\u0085z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " as " + to_string(c.role));
    auto refusal = read_only_seat_refusal(c.agent, c.role);
    // Once both sides agree on whether there is a refusal, the early continue makes the later
    // reads of refusal and c.message valid.
    ASSERT_EQ(refusal.has_value(), c.message.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->message, *c.message);
    EXPECT_EQ(refusal->unknown, c.unknown);
    EXPECT_EQ(refusal->agent_id, c.normalized);
  }
  // A long id is shown by its first 64 characters, not bytes.
  std::string long_id(70, 'q');
  long_id += "\u00e9";
  auto cut = read_only_seat_refusal(long_id, RoleId::lead());
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->message.find("names the agent " + std::string(64, 'q') + ", which"),
            std::string::npos);
  // Only the displayed text is cut. The id itself keeps all 71 characters, which are 72 bytes
  // because the last one takes two.
  EXPECT_EQ(cut->agent_id, long_id);
}

TEST(SeatFit, AProbeLetsCopilotHoldAReadOnlySeat) {
  // A result that tests true is a refusal, so EXPECT_FALSE marks a seat that is allowed. The third
  // argument says the seat is read-only and the fourth that a probe vouches for Copilot.
  EXPECT_FALSE(read_only_seat_fit("copilot", RoleId::reviewer(), true, true));
  EXPECT_TRUE(read_only_seat_fit("copilot", RoleId::reviewer(), true, false));
  EXPECT_TRUE(seat_fit_check("copilot", RoleId::reviewer(), true));
  // The caller's flag decides, not the role: a custom read-only role is held to it too.
  EXPECT_TRUE(seat_fit_check("copilot", RoleId::custom("auditor"), true));
  EXPECT_FALSE(seat_fit_check("copilot", RoleId::reviewer(), false));
  // A probe does not make an unknown agent known.
  EXPECT_TRUE(read_only_seat_fit("gpt", RoleId::lead(), true, true));
}

TEST(SeatFit, TheParkingRefusalIsTheReadOnlyCheckWithoutAnOverride) {
  auto refused = seat_fit_refusal("copilot", RoleId::reviewer());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, kCopilotReviewer);
  EXPECT_FALSE(seat_fit_refusal("codex", RoleId::reviewer()));
  EXPECT_FALSE(seat_fit_refusal("copilot", RoleId::coder()));
  // A custom role is never read-only here, whatever agent it sits on.
  EXPECT_FALSE(seat_fit_refusal("gpt", RoleId::custom("auditor")));
}

TEST(SeatFit, TheSeatAgentFallsBackToClaude) {
  // A string agent is returned as written, leading space included. A number, an entry that is not
  // an object, a missing role and text that is not JSON all fall back to claude.
  const std::string config = R"({"reviewer":{"agent":" Copilot"},"lead":{"agent":7},"coder":[]})";
  EXPECT_EQ(role_seat_agent_id(config, "reviewer"), " Copilot");
  EXPECT_EQ(role_seat_agent_id(config, "lead"), "claude");
  EXPECT_EQ(role_seat_agent_id(config, "coder"), "claude");
  EXPECT_EQ(role_seat_agent_id(config, "researcher"), "claude");
  EXPECT_EQ(role_seat_agent_id("not json", "reviewer"), "claude");
  // The untrimmed " Copilot" is still refused, so normalizing belongs to the check and not to the
  // config lookup.
  EXPECT_TRUE(seat_is_refused(config, "reviewer", RoleId::reviewer()));
  EXPECT_FALSE(seat_is_refused(config, "lead", RoleId::lead()));
  EXPECT_EQ(recommended_agent_list(), "Claude, Codex or Muse Code");
  EXPECT_EQ(role_phrase(RoleId::custom("designer")), "this role");
}

}  // namespace
}  // namespace qb::agents
