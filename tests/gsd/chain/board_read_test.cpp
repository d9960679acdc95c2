/*
 * Feeds manager answers into the board and checks the resulting JSON, the revision sent to
 * subscribers and what the project's slot keeps. store_board_read turns an answer into a board,
 * stores it and publishes, while board_from_answer does the conversion alone with a given read
 * time.
 */
#include "gsd/chain/board_read.h"

#include <gtest/gtest.h>

namespace qb::gsd {
namespace {

TEST(GsdBoardRead, StoresRegularPhasesRaisesBoardRevAndPublishes) {
  auto registry = std::make_shared<ChainRegistry>(nullptr, std::make_shared<GsdAdmission>());
  std::vector<std::uint64_t> board_revs;
  subscribe_chain(*registry, "p1", ChainSubscriber{"s", [&](const ChainSnapshot& s) {
                                                     board_revs.push_back(s.board_rev);
                                                     return true;
                                                   }});
  ManagerAnswer answer;
  ManagerPhase backlog;
  // Left out of the board: the answer has two phases, the stored board only the one numbered 1.
  backlog.number = "999";
  ManagerPhase one;
  one.number = "1";
  one.name = "Movement";
  one.disk_status = "planned";
  one.plan_count = 2;
  // The phase's own status text. It is unrelated to the board's `stale` member, which stays false
  // in the JSON.
  one.verification_status = "stale";
  one.is_active = true;
  answer.phases = {backlog, one};
  answer.milestone_version = "v1";

  BoardPhasesDto board = store_board_read(*registry, "p1", answer);
  // Overwrites the read time, which differs from run to run, so the JSON can be compared as a
  // whole.
  board.read_at_ms = 0;
  EXPECT_EQ(
      json::to_string(board),
      R"({"phases":[{"number":"1","name":"Movement","goal":null,"diskStatus":"planned","planCount":2,)"
      R"("summaryCount":0,"isActive":true,"hasContext":false,"hasResearch":false,"verificationPassed":false,)"
      R"("verificationStatus":"stale","roadmapComplete":false}],"allComplete":false,"milestoneVersion":"v1",)"
      R"("milestoneName":null,"readAtMs":0,"stale":false,"error":null})");
  // The same answer a second time still raises the revision and publishes, so subscribers see 1
  // and then 2.
  store_board_read(*registry, "p1", answer);
  EXPECT_EQ(board_revs, (std::vector<std::uint64_t>{1, 2}));

  auto slot = project_gsd_slot(*registry, "p1");
  EXPECT_EQ(slot, project_gsd_slot(*registry, "p1"));
  // The board in the slot is guarded by its own mutex, to be held while its members are read.
  std::lock_guard lock(slot->board_mutex);
  EXPECT_EQ(slot->board.read_count, 2u);
  ASSERT_TRUE(slot->board.recent_read && slot->board.last_answer);
  EXPECT_EQ(slot->board.recent_read->phases.size(), 1u);
}

// A phase the kit gave no name and no verification status: the name is null
// and the status the empty text, as the board's members are typed.
TEST(GsdBoardRead, AbsentNameIsNullAndAbsentStatusIsEmptyText) {
  ManagerAnswer answer;
  ManagerPhase bare;
  bare.number = "2";
  bare.disk_status = "empty";
  answer.phases = {bare};
  EXPECT_EQ(
      json::to_string(board_from_answer(answer, 7)),
      R"({"phases":[{"number":"2","name":null,"goal":null,"diskStatus":"empty","planCount":0,)"
      R"("summaryCount":0,"isActive":false,"hasContext":false,"hasResearch":false,"verificationPassed":false,)"
      R"("verificationStatus":"","roadmapComplete":false}],"allComplete":false,"milestoneVersion":null,)"
      R"("milestoneName":null,"readAtMs":7,"stale":false,"error":null})");
}

}  // namespace
}  // namespace qb::gsd
