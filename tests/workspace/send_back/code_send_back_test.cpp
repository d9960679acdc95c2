// The send-back's target check and ports; deliveries into real chats are in
// the interop tests.

#include "workspace/send_back/code_send_back.h"

#include <gtest/gtest.h>

#include "agents/agent_state.h"
#include "util/rt/runtime.h"

namespace qb::workspace {
namespace {

// Checks which chats may receive a send-back and how delivery ends when ports stand in for real
// chats. The first test calls the target check directly; the second runs the whole delivery
// coroutine with block_on, using one shared request and ports whose lookup returns a fixed view. A
// counter bumped by the delivery override shows whether control got past the target check.
SendBackRequest request() {
  return {std::nullopt, "p1", "/games/one/", "s1", "e-1", "D-1", "notes"};
}

// The view is copied into the lookup, but the counter is captured by reference, so it must outlive
// the port. Without the override, delivery_override keeps its default value.
SendBackPort port_with(std::optional<ChatView> view, bool with_override, int& overridden) {
  SendBackPort port;
  port.view_lookup = [view](std::string) -> rt::Task<std::optional<ChatView>> { co_return view; };
  if (with_override)
    port.delivery_override = [&overridden](
                                 std::string, std::string, std::string,
                                 std::optional<std::string>) -> rt::Task<SendBackOutcome> {
      ++overridden;
      co_return SendBackOutcome::Delivered;
    };
  return port;
}

TEST(SendBackTargetCheck, MatchesProjectAndFolderThenOneShotPrograms) {
  struct Case {
    std::optional<ChatView> view;
    std::uint8_t want;
  };
  // Expected codes: 0 accepts the chat, 1 means no view or a different project or folder, 2 a
  // one-shot program. Trailing slashes don't count: "/games/one" and "/games/one///" both match
  // "/games/one/".
  const Case cases[] = {
      {std::nullopt, 1},
      {ChatView{"p2", "/games/one", "claude", false}, 1},
      {ChatView{"p1", "/games/two", "claude", false}, 1},
      {ChatView{"p1", "/games/one", "claude", false}, 0},
      {ChatView{"p1", "/games/one///", "claude", true}, 0},
      {ChatView{"p1", "/games/one", "codex", false}, 2},
      {ChatView{"p1", "/games/one", "gemini", false}, 2},
      {ChatView{"p1", "/games/one", "cursor", true}, 2},
      {ChatView{"p1", "/games/one", "copilot", false}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send_back_target_check(c.view, "p1", "/games/one/"), c.want)
        << (c.view ? c.view->agent_id + " " + c.view->project_path : "none");
}

TEST(DeliverCodeSendBack, PortsAndMissingStateDecideBeforeAnyDelivery) {
  rt::Runtime runtime{1};
  int overridden = 0;
  const ChatView claude{"p1", "/games/one", "claude", false};
  auto app = std::make_shared<ManagedState>();

  EXPECT_EQ(rt::block_on(deliver_code_send_back(nullptr, request(), std::nullopt)),
            SendBackOutcome::ChatGone);
  EXPECT_EQ(rt::block_on(deliver_code_send_back(
                app, request(),
                port_with(ChatView{"p1", "/games/one", "codex", false}, true, overridden))),
            SendBackOutcome::OneShotChat);
  // Still zero: the codex chat was refused before the override could run.
  EXPECT_EQ(overridden, 0);
  // With both ports supplied, a null app is no obstacle.
  EXPECT_EQ(
      rt::block_on(deliver_code_send_back(nullptr, request(), port_with(claude, true, overridden))),
      SendBackOutcome::Delivered);
  EXPECT_EQ(overridden, 1);
  // A view of the chat but no agent state to deliver with.
  EXPECT_EQ(
      rt::block_on(deliver_code_send_back(app, request(), port_with(claude, false, overridden))),
      SendBackOutcome::NotSent);
  // The default port reads the live sessions: none here.
  ASSERT_TRUE(app->put(std::make_shared<agents::AgentState>()));
  // Agent state is now present, so ChatGone here comes from the lookup finding no session.
  EXPECT_EQ(rt::block_on(deliver_code_send_back(app, request(), std::nullopt)),
            SendBackOutcome::ChatGone);
}

}  // namespace
}  // namespace qb::workspace
