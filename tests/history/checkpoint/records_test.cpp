/*
 * Checks how turn and checkpoint records are kept as JSON files under a checkpoint root, with one
 * folder per project and the sequence number in the file name. Most cases write a started pair
 * through the fixture, run one operation, then look at the parsed record or at the raw bytes on
 * disk. The bytes show that a repeated finish, a start-up sweep or a failed write left a file as
 * it was. The last case needs no files: it registers pending finishes under a session and takes
 * them back.
 */
#include "history/checkpoint/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so two results can be compared to show that a file was
// not rewritten. A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Places text that the record writer would not produce, such as broken JSON. The folder is made
// first because an ofstream does not create one, and the unnamed stream is closed at the end of
// its statement, so the text is on disk when this returns.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 2026-12-16T11:05:47.123Z
bool looks_like_stamp(std::string_view s) {
  // A 'd' stands for one digit and any other character must match itself. Ranges are not checked:
  // a month of 99 would pass.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // The sizes must agree before the loop, which indexes both strings with the same i.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so the tests share no record files.
class RecordsTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it. The folder itself is not created here;
  // write_both() or put() does that.
  fs::path root_ = dir_ / "checkpoints";

  // Leaves state and finished_at at their defaults, which the tests rely on to mean started and
  // not yet finished.
  TurnRecord turn(std::uint64_t seq = 7) {
    return TurnRecord{.project_id = "p1",
                      .seq = seq,
                      .session_id = "s1",
                      .checkpoint_sha = "abc",
                      .first_line = "make the jump higher",
                      .started_at = "2026-12-16T11:05:47.123Z"};
  }
  // The refname ends in 7 whatever seq is passed, so write_both(1) stores seq 1 beside a refname
  // ending in 7. The one test that compares the refname uses the default number.
  CheckpointRecord checkpoint(std::uint64_t seq = 7) {
    return CheckpointRecord{.project_id = "p1",
                            .seq = seq,
                            .refname = "refs/quillbark/checkpoints/p1/7",
                            .checkpoint_sha = "abc",
                            .started_at = "2026-12-16T11:05:47.123Z"};
  }
  // The project folder has to exist first, since writing a record does not create it. A failed
  // ASSERT here leaves this helper but not the test that called it.
  void write_both(std::uint64_t seq = 7) {
    fs::create_directories(root_ / "p1");
    ASSERT_TRUE(write_turn_record(turn_record_path(root_, "p1", seq), turn(seq)));
    ASSERT_TRUE(write_checkpoint_record(checkpoint_record_path(root_, "p1", seq), checkpoint(seq)));
  }
};

TEST_F(RecordsTest, RecordsAreWrittenCompactlyInKeyOrderWithNullWhileStarted) {
  write_both();
  // The whole text is compared, so a reordered key, an added space or a left-out null finished_at
  // fails the test.
  EXPECT_EQ(slurp(root_ / "p1" / "turn-7.json"),
            R"({"kind":"turn","project_id":"p1","seq":7,"session_id":"s1","checkpoint_sha":"abc",)"
            R"("first_line":"make the jump higher","started_at":"2026-12-16T11:05:47.123Z",)"
            R"("state":"started","finished_at":null})");
  EXPECT_EQ(slurp(root_ / "p1" / "checkpoint-7.json"),
            R"({"kind":"checkpoint","project_id":"p1","seq":7,)"
            R"("refname":"refs/quillbark/checkpoints/p1/7","checkpoint_sha":"abc",)"
            R"("started_at":"2026-12-16T11:05:47.123Z","state":"started","finished_at":null})");
  // The answer has two layers: the outer one says whether reading worked, the inner one whether
  // there was a record.
  auto back = read_turn_record(root_, "p1", 7);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, turn());
  for (const auto& entry : fs::directory_iterator(root_ / "p1"))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(RecordsTest, ReadingAcceptsAnyOrderExtraKeysAndTheArrayFormAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    // Text the message must contain. An empty string is found in any message, so for the broken
    // JSON just the prefix with the path is checked.
    std::string error_part;
  } cases[] = {
      {R"({"extra":1,"finished_at":null,"state":"started","started_at":"t","first_line":"",)"
       R"("checkpoint_sha":"c","session_id":"s","seq":3,"project_id":"p1","kind":"turn"})",
       true, ""},
      {R"(["turn","p1",3,"s","c","","t","finished","u"])", true, ""},
      {R"({"kind":"turn","project_id":"p1","seq":3,"session_id":"s","checkpoint_sha":"c",)"
       R"("first_line":"","started_at":"t","state":"paused","finished_at":null})",
       false, "paused"},
      {R"({"kind":"turn","project_id":"p1","seq":3,"session_id":"s","checkpoint_sha":"c",)"
       R"("first_line":"","started_at":"t","state":"started"})",
       false, "missing field `finished_at`"},
      {R"({"kind":"turn","kind":"turn","project_id":"p1","seq":3,"session_id":"s",)"
       R"("checkpoint_sha":"c","first_line":"","started_at":"t","state":"started","finished_at":null})",
       false, "duplicate field `kind`"},
      {"{not json", false, ""},
  };
  for (const auto& c : cases) {
    // The cases reuse one path, each replacing the text of the case before. In the array form the
    // values go by position, in the order in which the keys are written: kind, project, seq 3, and
    // so on up to finished_at "u".
    put(root_ / "p1" / "turn-3.json", c.text);
    auto read = read_turn_record(root_, "p1", 3);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!read) {
      std::string prefix = "read record " + (root_ / "p1" / "turn-3.json").string() + ": ";
      EXPECT_TRUE(read.error().message().starts_with(prefix)) << read.error().message();
      EXPECT_TRUE(read.error().message().contains(c.error_part)) << read.error().message();
    }
  }
  // A file that is not there is a successful read without a record, unlike a damaged one, which is
  // an error.
  auto missing = read_turn_record(root_, "p1", 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RecordsTest, FinishingMarksBothOnceAndKeepsTheFirstStamps) {
  write_both();
  PendingTurnFinish pending{.checkpoint_root = root_, .project_id = "p1", .seq = 7};
  finish_turn_records(pending, "s1");
  auto turn_after = read_turn_record(root_, "p1", 7);
  auto checkpoint_after = read_checkpoint_record(root_, "p1", 7);
  ASSERT_TRUE(turn_after && *turn_after && checkpoint_after && *checkpoint_after);
  EXPECT_EQ((*turn_after)->state, RecordState::Finished);
  EXPECT_EQ((*checkpoint_after)->state, RecordState::Finished);
  ASSERT_TRUE((*turn_after)->finished_at);
  EXPECT_TRUE(looks_like_stamp(*(*turn_after)->finished_at)) << *(*turn_after)->finished_at;
  // Two separate readings of the clock could differ by a millisecond, so both records need to get
  // the same stamp.
  EXPECT_EQ((*turn_after)->finished_at, (*checkpoint_after)->finished_at);

  // Taken after the first finish. If the second one wrote a new time, the milliseconds in the text
  // would normally differ.
  std::string turn_text = slurp(root_ / "p1" / "turn-7.json");
  std::string checkpoint_text = slurp(root_ / "p1" / "checkpoint-7.json");
  finish_turn_records(pending, "s1");
  EXPECT_EQ(slurp(root_ / "p1" / "turn-7.json"), turn_text);
  EXPECT_EQ(slurp(root_ / "p1" / "checkpoint-7.json"), checkpoint_text);
}

// At start-up: turns an earlier run left started are marked interrupted; a
// finished turn, one of this run and a damaged file are left as they are.
TEST_F(RecordsTest, TurnsAnEarlierRunLeftStartedAreMarkedInterrupted) {
  write_both(1);
  write_both(2);
  PendingTurnFinish done{.checkpoint_root = root_, .project_id = "p1", .seq = 2};
  finish_turn_records(done, "s1");
  const std::string finished = slurp(root_ / "p1" / "turn-2.json");
  fs::create_directories(root_ / "p2");
  TurnRecord ours = turn(5);
  ours.project_id = "p2";
  ours.started_at = "2026-12-17T09:00:00.000Z";
  ASSERT_TRUE(write_turn_record(turn_record_path(root_, "p2", 5), ours));
  put(root_ / "p2" / "turn-6.json", "{damaged");

  // The time given is the dividing line. Turn 1 of p1 began on the 16th, before it, and is marked;
  // turn 5 of p2 began at 09:00, an hour after it, and stays started. Turn 2 is also older but
  // already finished. The result counts turns, not files: it is 1 although the checkpoint record
  // of turn 1 changes too.
  EXPECT_EQ(mark_interrupted_turn_records(root_, "2026-12-17T08:00:00.000Z"), 1u);
  auto marked = read_turn_record(root_, "p1", 1);
  auto its_checkpoint = read_checkpoint_record(root_, "p1", 1);
  ASSERT_TRUE(marked && *marked && its_checkpoint && *its_checkpoint);
  EXPECT_EQ((*marked)->state, RecordState::Interrupted);
  ASSERT_TRUE((*marked)->finished_at);
  EXPECT_TRUE(looks_like_stamp(*(*marked)->finished_at));
  EXPECT_TRUE(slurp(root_ / "p1" / "turn-1.json").contains(R"("state":"interrupted")"));
  EXPECT_EQ((*its_checkpoint)->state, RecordState::Interrupted);
  EXPECT_EQ(slurp(root_ / "p1" / "turn-2.json"), finished);
  auto still = read_turn_record(root_, "p2", 5);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->state, RecordState::Started);
  EXPECT_EQ(slurp(root_ / "p2" / "turn-6.json"), "{damaged");
  // A second start finds nothing more to mark; a missing root is no error.
  EXPECT_EQ(mark_interrupted_turn_records(root_, "2026-12-17T08:00:00.000Z"), 0u);
  EXPECT_EQ(mark_interrupted_turn_records(dir_ / "none", "2026-12-17T08:00:00.000Z"), 0u);
}

TEST_F(RecordsTest, FinishingWithoutTheTurnFileStillFinishesTheCheckpoint) {
  write_both();
  fs::remove(root_ / "p1" / "turn-7.json");
  finish_turn_records({.checkpoint_root = root_, .project_id = "p1", .seq = 7}, "s1");
  auto checkpoint_after = read_checkpoint_record(root_, "p1", 7);
  ASSERT_TRUE(checkpoint_after && *checkpoint_after);
  EXPECT_EQ((*checkpoint_after)->state, RecordState::Finished);
  // The missing turn record must not be created anew by the finish.
  EXPECT_FALSE(fs::exists(root_ / "p1" / "turn-7.json"));

  // Neither file: nothing to do, nothing created.
  finish_turn_records({.checkpoint_root = root_, .project_id = "p1", .seq = 8}, "s1");
  EXPECT_FALSE(fs::exists(root_ / "p1" / "turn-8.json"));
  EXPECT_FALSE(fs::exists(root_ / "p1" / "checkpoint-8.json"));
}

TEST_F(RecordsTest, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  write_both();
  std::string before = slurp(root_ / "p1" / "turn-7.json");

  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(root_ / "p1" / "turn-8.json" / "inside");
  // The error comes from the rename, when the temporary file has already been written, so the
  // search for .tmp files at the end shows that it was removed.
  auto blocked = write_turn_record(turn_record_path(root_, "p1", 8), turn(8));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("rename ")) << blocked.error().message();
  EXPECT_TRUE(blocked.error().message().contains(" over " +
                                                 (root_ / "p1" / "turn-8.json").string() + ": "));

  // Here the temporary file itself cannot be made. The message shows its name: the target's name,
  // then the process id, in the target's own folder, so the rename stays within one folder.
  auto no_folder = write_turn_record(root_ / "missing" / "turn-7.json", turn());
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message().starts_with(
      "write " + (root_ / "missing").string() + "/turn-7.json." + std::to_string(::getpid()) + "."))
      << no_folder.error().message();

  // A path that ends in a separator has an empty file name, leaving nothing to name a temporary
  // file after.
  auto nameless = write_record_atomically(root_ / "p1" / "", "{}");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(),
            "record path " + (root_ / "p1" / "").string() + " has no file name");

  EXPECT_EQ(slurp(root_ / "p1" / "turn-7.json"), before);
  for (const auto& entry : fs::directory_iterator(root_ / "p1"))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(RecordsTest, PendingFinishesAreTakenOnceAndASecondTurnReplacesTheFirst) {
  register_pending_turn_finish("session-a",
                               {.checkpoint_root = root_, .project_id = "p1", .seq = 1});
  register_pending_turn_finish("session-a",
                               {.checkpoint_root = root_, .project_id = "p1", .seq = 2});
  // One entry is held per session: the second registration replaced seq 1, and taking seq 2
  // removes it, so the next take finds nothing.
  auto taken = take_pending_turn_finish("session-a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->seq, 2u);
  EXPECT_FALSE(take_pending_turn_finish("session-a"));
}

}  // namespace
}  // namespace qb::time_machine
