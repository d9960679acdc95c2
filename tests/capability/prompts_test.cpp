/*
 * Checks how a capability prompt lives and ends: a wait makes it pending and shows it to the host,
 * then a decision, a timeout or the lack of a host ends it. PromptTest holds the state and the
 * recording host that the waiting coroutines and the test thread share. Tests compare the outcome
 * from the future with the host's list of settled prompts and the number still pending. The rest
 * covers host counts per project, client display names and the JSON form of a prompt.
 */
#include "capability/prompts.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <thread>

#include "capability_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qb::capability {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingHost;

PromptSpec spec_for(std::string id) {
  PromptSpec spec;
  spec.prompt_id = std::move(id);
  spec.tool = "git_pull";
  spec.tier = agents::CapabilityTier::Confirm;
  return spec;
}

class PromptTest : public ::testing::Test {
 protected:
  PromptTest() { state_->app.set(host_); }

  // Starts the wait on the runtime; the prompt is registered once the host saw it.
  std::future<CapabilityOutcome> start(std::string id) {
    // spec_for takes its own copy of the id, so the polling below can still compare against it.
    auto future = boost::asio::co_spawn(
        rt_.new_strand(), wait_capability_decision(spec_for(id), state_), boost::asio::use_future);
    // EXPECT is used because ASSERT needs a function that returns void. If the prompt never shows
    // up, the failure is recorded and the caller still gets the future.
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& p : host_->prompts())
        if (p.prompt_id == id) return true;
      return false;
    }));
    return future;
  }

  std::size_t pending_count() const {
    return state_->pending.with([](const auto& pending) { return pending.size(); });
  }

  rt::Runtime rt_{2};
  std::shared_ptr<CapabilityState> state_ = std::make_shared<CapabilityState>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(PromptTest, OnlyTheThreeAllowTextsAllowAndEachPromptIsSettledWithItsOutcome) {
  // Texts are compared exactly: a different case, a trailing space or an empty text counts as a
  // denial, not as an error.
  const std::pair<std::string, CapabilityOutcome> table[] = {
      {"allow", CapabilityOutcome::Allow},        {"allow_once", CapabilityOutcome::Allow},
      {"allow_always", CapabilityOutcome::Allow}, {"deny", CapabilityOutcome::Deny},
      {"reject_once", CapabilityOutcome::Deny},   {"", CapabilityOutcome::Deny},
      {"ALLOW", CapabilityOutcome::Deny},         {"allow ", CapabilityOutcome::Deny},
  };
  int n = 0;
  for (const auto& [decision, outcome] : table) {
    // Each row gets its own id, because the host's settled list grows over the loop and its last
    // entry has to belong to this row.
    const std::string id = "prompt-" + std::to_string(n++);
    auto waiting = start(id);
    // Success here means that a pending prompt took the decision, not that it was allowed; the
    // denying rows succeed too.
    ASSERT_TRUE(deliver_capability_decision(*state_, id, decision)) << decision;
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), outcome) << "'" << decision << "'";
    EXPECT_EQ(host_->settled().back(), std::make_pair(id, std::string(outcome_text(outcome))));
  }
  EXPECT_TRUE(pending_count() == 0);
}

TEST_F(PromptTest, ATimedOutPromptIsSettledOnceAndALateDecisionIsRefused) {
  // With 40 ms the wait ends by itself, well inside the 5 s given to the future.
  state_->decision_timeout_override.set(40ms);
  auto waiting = start("late");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CapabilityOutcome::TimedOut);
  auto late = deliver_capability_decision(*state_, "late", "allow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "no pending capability prompt owns id late (already settled, timed out, or unknown)");
  // The whole list is compared, so a second entry added by the refused late decision would fail
  // the test.
  EXPECT_EQ(host_->settled(),
            (std::vector<std::pair<std::string, std::string>>{{"late", "timed_out"}}));
}

// Covers two ways of not being delivered. With no host set, the wait ends with no settled entry at
// all; with a host that does not show the prompt, the id is settled as not_delivered.
TEST_F(PromptTest, WithoutAHostNothingIsShownOrSettledAndTheCallIsNotDelivered) {
  state_->app.set(nullptr);
  auto outcome = rt::block_on(wait_capability_decision(spec_for("x"), state_));
  EXPECT_EQ(outcome, CapabilityOutcome::NotDelivered);
  EXPECT_TRUE(host_->settled().empty());
  EXPECT_TRUE(pending_count() == 0);

  state_->app.set(host_);
  host_->shows = false;
  EXPECT_TRUE(rt::block_on(capability_prompt_declined(spec_for("y"), state_)));
  EXPECT_EQ(host_->settled().back(),
            std::make_pair(std::string("y"), std::string("not_delivered")));
}

TEST_F(PromptTest, TwoHundredConcurrentPromptsAreEachSettledExactlyOnce) {
  constexpr int kPrompts = 200;
  std::vector<std::future<CapabilityOutcome>> waits;
  for (int i = 0; i < kPrompts; ++i)
    waits.push_back(boost::asio::co_spawn(
        rt_.new_strand(), wait_capability_decision(spec_for(std::to_string(i)), state_),
        boost::asio::use_future));
  // Deciders try each id just once per thread, so a prompt that was not yet pending could miss its
  // decisions. All 200 must be registered before the threads start.
  ASSERT_TRUE(test::eventually([&] { return pending_count() == kPrompts; }));
  // Every prompt gets two racing decisions; exactly one of them is taken.
  std::atomic<int> accepted{0};
  std::vector<std::thread> deciders;
  for (int t = 0; t < 4; ++t)
    deciders.emplace_back([&, t] {
      // The parity of i + t mixes the answers: for prompt 0, threads 0 and 2 send deny while 1 and
      // 3 send allow. Whichever arrives first takes the prompt and the others are refused.
      for (int i = 0; i < kPrompts; ++i)
        if (deliver_capability_decision(*state_, std::to_string(i), (i + t) % 2 ? "allow" : "deny"))
          ++accepted;
    });
  for (auto& d : deciders) d.join();
  for (auto& w : waits) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(accepted.load(), kPrompts);
  // The accepted total covers the deciding side only. Counting per id on the host's side also
  // catches one prompt settled twice while another is missed.
  std::map<std::string, int> settled;
  for (const auto& [id, outcome] : host_->settled()) ++settled[id];
  EXPECT_EQ(settled.size(), static_cast<std::size_t>(kPrompts));
  for (const auto& [id, count] : settled) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(pending_count() == 0);
}

TEST_F(PromptTest, HostCountsSayWhichProjectsCanBeAskedAbout) {
  test::LogCapture logs;
  constexpr std::string_view kUnmatched =
      "capability host unregister for a project with no registered host";
  // Registrations are counted per project: two raise p1 to 2, the first unregister leaves 1 and
  // the project stays hosted, the second leaves 0. A third has nothing to take away, so it logs
  // the unmatched message and p1 remains unhosted.
  capability_host_register(*state_, "p1");
  capability_host_register(*state_, "p1");
  capability_host_unregister(*state_, "p1");
  EXPECT_TRUE(project_hosted(*state_, "p1"));
  capability_host_unregister(*state_, "p1");
  EXPECT_FALSE(project_hosted(*state_, "p1"));
  EXPECT_EQ(logs.count_so_far(kUnmatched), 0u);
  capability_host_unregister(*state_, "p1");
  EXPECT_FALSE(project_hosted(*state_, "p1"));
  EXPECT_FALSE(project_hosted(*state_, "p2"));
  EXPECT_EQ(logs.count(std::string(kUnmatched)), 1u);
}

TEST(PromptDisplayNames, KnownClientsByNameOthersCleanedAndCut) {
  // Known client ids map to fixed names. Others lose control characters, text direction marks and
  // outer spaces, are cut to 40 characters, and become "unknown" when nothing is left. In the last
  // row the cut after 40 characters leaves 39 x and a space, and that space is trimmed as well,
  // giving 39.
  const std::pair<std::string, std::string> table[] = {
      {"claude-code", "Claude Code"},
      {"codex-mcp-client", "Codex"},
      {"gemini-cli-mcp-client", "Gemini"},
      {"copilot-cli", "Copilot"},
      {"  my tool  ", "my tool"},
      {"\x01\x1b\x7f", "unknown"},
      {"", "unknown"},
      {"evil\u202Egnp.exe", "evilgnp.exe"},
      {"a\u200Eb\u2066c\u2069d\u200F", "abcd"},
      {std::string(100, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " y", std::string(39, 'x')},
  };
  for (const auto& [client, shown] : table)
    EXPECT_EQ(mcp_client_display_name(client), shown) << client;
  // Characters, not bytes, are counted.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Each accented letter takes two bytes in UTF-8, so the 50 letters are 100 bytes and the 40 that
  // are kept are 80 bytes.
  EXPECT_EQ(mcp_client_display_name(accented), accented.substr(0, 80));
}

TEST(PromptSpecJson, KeepsTheFieldOrderAndLeavesOutWhatIsAbsent) {
  PromptSpec spec;
  spec.prompt_id = "id";
  spec.tool = "audio_generate";
  spec.tier = agents::CapabilityTier::AlwaysConfirm;
  spec.high_risk = true;
  spec.detail = std::vector<std::string>{"Estimate: 120 credits", "Left: 3000"};
  // Comparing text instead of parsed values makes a changed key order fail, and also a null
  // written for a member that was left unset.
  EXPECT_EQ(prompt_spec_json(spec),
            R"({"promptId":"id","tool":"audio_generate","tier":"AlwaysConfirm","highRisk":true,)"
            R"("detail":["Estimate: 120 credits","Left: 3000"]})");
}

}  // namespace
}  // namespace qb::capability
