/*
 * Runs cancel_role_turn against a live session whose agent input is a real pipe. One coroutine
 * plays the turn and another reads what the agent would receive, while the test starts the cancel
 * and then compares what each of them saw. All of them work on one AgentState, which holds the
 * sessions, the parked permissions and the teardown marks. The coroutine for the turn has to be
 * running if the cancel is to finish early, because it is the one that sets the session's ended
 * flag; without it the cancel waits out its full time.
 */
#include "agents/turn_cancel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Reads the agent's side of its input to the end: what the cancel wrote,
// and proof that it closed the input.
rt::Task<std::string> read_to_end(std::shared_ptr<asio::readable_pipe> pipe) {
  std::string bytes;
  auto buffer = asio::dynamic_buffer(bytes);
  // The read has no size to stop at, so it ends only on an error, normally end of file once the
  // write end is closed. as_tuple hands that error back as a value; without it the await would
  // throw and the bytes would be lost.
  auto [ec, n] = co_await asio::async_read(*pipe, buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return bytes;
}

// What the turn saw when its cancel signal fired.
struct AtSignal {
  std::size_t parked_of_session = 0;
  std::chrono::steady_clock::time_point when;
};

class TurnCancelTest : public ::testing::Test {
 protected:
  struct Live {
    std::shared_ptr<LiveSession> entry;
    std::shared_ptr<asio::readable_pipe> agent_side;
  };

  // Enters a session under the given id the way a running turn would have it: the write end of the
  // pipe becomes the session's input, and the read end is returned so the test can play the agent.
  Live live(const std::string& id, const std::string& engine) {
    auto entry = std::make_shared<LiveSession>();
    entry->agent_id = engine;
    auto read_end = std::make_shared<asio::readable_pipe>(rt_.io());
    asio::writable_pipe write_end(rt_.io());
    asio::connect_pipe(*read_end, write_end);
    entry->input->pipe = std::make_shared<asio::writable_pipe>(std::move(write_end));
    state_->sessions->insert(id, entry);
    return Live{entry, read_end};
  }

  // Parks a permission request and returns the receiving half of its channel. The sending half
  // moves into the state, so the answer can come only from whoever takes the request out of there.
  rt::OneShot<std::uint8_t>::Receiver park(const std::string& request, const std::string& session) {
    auto [tx, rx] = rt::OneShot<std::uint8_t>::make();
    park_acp_permission(*state_, request, session, std::move(tx));
    // The move is needed because rx is a structured binding, which a return statement does not
    // move from by itself.
    return std::move(rx);
  }

  // Takes the lock because the turn's coroutine calls this on a runtime thread while the cancel
  // may be changing the same map.
  std::size_t parked_of(const std::string& session) {
    std::lock_guard lock(state_->parked_mutex);
    std::size_t n = 0;
    for (const auto& [id, p] : state_->parked) n += p.session_id == session ? 1 : 0;
    return n;
  }

  // The turn's own task: on its cancel signal it notes what it saw and ends.
  rt::Task<AtSignal> turn_ends_on_cancel(std::shared_ptr<LiveSession> entry, std::string id) {
    co_await entry->cancel->wait();
    // Braced initialisers are evaluated left to right, so the count is taken before the time.
    AtSignal seen{parked_of(id), std::chrono::steady_clock::now()};
    // Tells the cancel that the turn is over, which lets it go on before kCancelWait runs out.
    entry->ended->set();
    co_return seen;
  }

  rt::Runtime rt_{2};
  // Declared after the runtime and so destroyed before it: pipes still held by a session go before
  // the io context they were made on.
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
};

// Two requests of s1 and one of s2 are parked. By the time the turn hears its signal both of s1
// must be gone and answered with Release, with at least kCancelReleasePause in between, while the
// one of s2 stays parked.
TEST_F(TurnCancelTest, AClaudeTurnHearsEveryRefusalBeforeItsSignalThenOneInterruptLine) {
  auto [entry, agent_side] = live("s1", "claude");
  auto first = park("r1", "s1");
  auto second = park("r2", "s1");
  auto other = park("r3", "s2");
  auto turn = asio::co_spawn(rt_.new_strand(), turn_ends_on_cancel(entry, "s1"), asio::use_future);
  auto written = asio::co_spawn(rt_.new_strand(), read_to_end(agent_side), asio::use_future);

  const auto started = std::chrono::steady_clock::now();
  std::optional<TeardownMark> mark = rt::test::run_within(rt_, cancel_role_turn(state_, "s1"));
  ASSERT_TRUE(mark);
  AtSignal seen = turn.get();
  EXPECT_EQ(seen.parked_of_session, 0u);
  EXPECT_GE(seen.when - started, kCancelReleasePause);
  for (auto* rx : {&first, &second}) {
    auto decision = rt::test::run_within(rt_, rx->wait());
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, static_cast<std::uint8_t>(AcpDecision::Release));
  }
  EXPECT_EQ(parked_of("s2"), 1u);

  // Returns only when the pipe has reached its end, so getting here at all shows that the cancel
  // closed the input.
  const std::string line = written.get();
  ASSERT_TRUE(line.ends_with("\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto message = boost::json::parse(line).as_object();
  EXPECT_EQ(message.at("type").as_string(), "control_request");
  EXPECT_EQ(boost::json::serialize(message.at("request")), R"({"subtype":"interrupt"})");
  EXPECT_EQ(message.at("request_id").as_string().size(), 36u);

  EXPECT_EQ(state_->sessions->find("s1"), nullptr);
  EXPECT_EQ(entry->input->pipe, nullptr);
  EXPECT_EQ(mark->session_id(), "s1");
  // The mark counts for its session as long as it is held. Dropping it removes the session's key
  // altogether instead of leaving a count of zero.
  EXPECT_EQ(state_->teardowns->by_session.at("s1"), 1u);
  mark.reset();
  EXPECT_FALSE(state_->teardowns->by_session.contains("s1"));
  // A second cancel finds nothing.
  EXPECT_FALSE(rt::test::run_within(rt_, cancel_role_turn(state_, "s1")));
}

TEST_F(TurnCancelTest, OtherEnginesOnlyHaveTheirInputClosedAndUnknownIdsAreLeftAlone) {
  auto other = park("r9", "elsewhere");
  EXPECT_FALSE(rt::test::run_within(rt_, cancel_role_turn(state_, "nope")));
  EXPECT_EQ(parked_of("elsewhere"), 1u);
  for (const std::string engine : {"gemini", "codex", "copilot"}) {
    SCOPED_TRACE(engine);
    auto [entry, agent_side] = live(engine, engine);
    auto turn =
        asio::co_spawn(rt_.new_strand(), turn_ends_on_cancel(entry, engine), asio::use_future);
    auto written = asio::co_spawn(rt_.new_strand(), read_to_end(agent_side), asio::use_future);
    auto mark = rt::test::run_within(rt_, cancel_role_turn(state_, engine));
    ASSERT_TRUE(mark);
    turn.get();
    // These engines get no interrupt line, yet the read has ended: closing the input is all they
    // are told through the pipe.
    EXPECT_EQ(written.get(), "");
    EXPECT_EQ(state_->sessions->find(engine), nullptr);
  }
  // An input already taken away: nothing is written, the rest goes on.
  auto [entry, agent_side] = live("taken", "claude");
  entry->input->pipe.reset();
  auto turn =
      asio::co_spawn(rt_.new_strand(), turn_ends_on_cancel(entry, "taken"), asio::use_future);
  EXPECT_TRUE(rt::test::run_within(rt_, cancel_role_turn(state_, "taken")));
  turn.get();
  EXPECT_EQ(state_->sessions->find("taken"), nullptr);
}

// A turn that never ends by itself is waited for 2 s only; its record and
// its prompt pictures go anyway, pictures outside the images root stay.
TEST_F(TurnCancelTest, ATurnThatNeverEndsIsRemovedAfterTheWaitWithItsPictures) {
  test::TempDir dir;
  test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", dir.path().string());
  const auto root = dir.path() / "Quillbark" / "images" / "s1";
  std::filesystem::create_directories(root);
  const auto picture = root / "1.png";
  const auto outside = dir.path() / "keep.png";
  std::ofstream(picture) << "png";
  std::ofstream(outside) << "png";
  // No coroutine plays the turn here, so the ended flag is never set and the cancel has to run
  // into its time limit.
  auto [entry, agent_side] = live("s1", "claude");
  // Both pictures are listed as the session's own, but only the first lies under the images root
  // the override points to. The second must survive, and the clean-up leaves its error line in the
  // log.
  entry->info->image_files = {picture.string(), outside.string()};
  test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  auto mark = rt::test::run_within(rt_, cancel_role_turn(state_, "s1"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kCancelWait);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(entry->cancel->is_set());
  EXPECT_EQ(state_->sessions->find("s1"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_NE(log.text().find("cleanup_session_images on cancel path had errors"), std::string::npos);
}

}  // namespace
}  // namespace qb::agents
