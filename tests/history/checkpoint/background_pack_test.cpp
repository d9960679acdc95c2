#include "history/checkpoint/background_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/records.h"
#include "history/time_machine/restore.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;
using rt::test::run_within;

class BackgroundPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    // The checkpoint's objects are the loose ones a pack would take.
    repo_.write("a.txt", "two\n");
    repo_.write("big.bin", std::string(200000, 'x'));
    checkpoint_ = turn_checkpoint();
  }
  void TearDown() override { (void)take_pending_turn_finish("s1"); }

  std::string turn_checkpoint() {
    auto made = run_within(rt_, checkpoint_before_turn("p1", repo_.root(), "s1", "go"),
                           std::chrono::seconds(40));
    EXPECT_TRUE(made) << made.error().message();
    (void)take_pending_turn_finish("s1");
    return made ? made->checkpoint_sha : std::string();
  }
  PackStart start(CheckpointContext ctx, PackGuards guards, std::uint64_t threshold) {
    return run_within(rt_, start_background_pack(ctx, repo_.root(), std::move(guards), threshold),
                      std::chrono::seconds(40));
  }
  void settle() {
    run_within(rt_, background_pack_settled(repo_ / ".git"), std::chrono::seconds(40));
  }
  std::uint64_t loose() const { return loose_object_bytes(repo_ / ".git" / "objects"); }

  rt::Runtime rt_{2};
  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  CheckpointContext ctx_{.root = data_ / "Quillbark" / "checkpoints"};
  test::GitRepo repo_;
  std::string checkpoint_;
};

// Only past the threshold, with no turn running and the lease free; the pack
// then leaves no loose object, reached by a ref or not, and every checkpoint
// whole.
TEST_F(BackgroundPackTest, PacksOnlyPastTheThresholdWhileNothingWorksOnTheProject) {
  struct Case {
    const char* name;
    bool turn_running;
    bool lease_free;
    std::uint64_t threshold;
    PackStart expected;
  };
  const std::vector<Case> cases = {
      {"a turn runs", true, true, 1, PackStart::Busy},
      {"the lease is held", false, false, 1, PackStart::Busy},
      {"below the threshold", false, true, std::uint64_t{1} << 40, PackStart::BelowThreshold},
      {"free and past it", false, true, 1, PackStart::Started},
  };
  // An object no ref reaches, as the snapshots of pruned checkpoints are.
  repo_.write("stray.txt", "no ref reaches this\n");
  const std::string stray = repo_.git({"hash-object", "-w", "stray.txt"});
  fs::remove(repo_ / "stray.txt");
  const std::uint64_t before = loose();
  ASSERT_GT(before, 200000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackGuards guards{.lease_free = [&] { return c.lease_free; },
                      .turn_running = [&] { return c.turn_running; }};
    EXPECT_EQ(start(ctx_, guards, c.threshold), c.expected);
    settle();
    if (c.expected != PackStart::Started) {
      EXPECT_EQ(loose(), before);
    }
  }
  EXPECT_EQ(loose(), 0u);
  EXPECT_EQ(repo_.git({"cat-file", "blob", stray}), "no ref reaches this");
  EXPECT_EQ(repo_.git({"show", checkpoint_ + ":a.txt"}), "two");
  EXPECT_EQ(repo_.git({"show", checkpoint_ + ":big.bin"}).size(), 200000u);
  EXPECT_EQ(repo_.git_status({"fsck", "--connectivity-only", "--no-dangling"}).status, 0);
}

// A pack never starts into a turn checkpoint or restore under way, nor
// into work that begins while its guards are asked.
TEST_F(BackgroundPackTest, APackCheckMeetingWorkOnTheRepositoryDoesNotStart) {
  const std::uint64_t before = loose();
  {
    auto held = checkpoint_lock().try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(start(ctx_, {}, 1), PackStart::Busy);
  }
  PackGuards stopping{.lease_free = [this] {
    stop_background_pack(repo_ / ".git");
    return true;
  }};
  EXPECT_EQ(start(ctx_, stopping, 1), PackStart::Busy);
  settle();
  EXPECT_EQ(loose(), before);
}

// A restore that begins stops a pack under way, held on a pipe as below.
TEST_F(BackgroundPackTest, ARestoreStopsAPackUnderWay) {
  repo_.git({"repack", "-q"});
  repo_.write("a.txt", "three\n");
  (void)turn_checkpoint();
  const std::uint64_t before = loose();
  const fs::path fifo = data_ / "pack-access";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CheckpointContext waiting = ctx_;
  waiting.extra_env = {{"GIT_TRACE_PACK_ACCESS", fifo.string()}};
  ASSERT_EQ(start(waiting, {}, 1), PackStart::Started);

  auto restored = run_within(
      rt_, restore_to_checkpoint(std::nullopt, ctx_, "p1", repo_.root(), {}, {}, false),
      std::chrono::seconds(40));
  ASSERT_TRUE(restored) << restored.error().error.message();
  settle();
  EXPECT_GE(loose(), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(repo_ / ".git" / "objects" / "pack"))
    if (entry.path().filename().string().starts_with("tmp_")) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A turn checkpoint that begins stops a pack under way, which keeps every
// object where it was. The pack here waits on a pipe nobody reads, as soon as
// it reads an object of the repository's pack.
TEST_F(BackgroundPackTest, ATurnCheckpointStopsAPackUnderWay) {
  repo_.git({"repack", "-q"});  // the first commit into a pack the walk reads
  repo_.write("a.txt", "three\n");
  const std::string second = turn_checkpoint();
  const std::uint64_t before = loose();
  ASSERT_GT(before, 0u);
  const fs::path fifo = data_ / "pack-access";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CheckpointContext waiting = ctx_;
  waiting.extra_env = {{"GIT_TRACE_PACK_ACCESS", fifo.string()}};
  ASSERT_EQ(start(waiting, {}, 1), PackStart::Started);
  EXPECT_EQ(start(ctx_, {}, 1), PackStart::AlreadyRunning);

  repo_.write("a.txt", "four\n");
  const std::string third = turn_checkpoint();
  settle();
  EXPECT_GE(loose(), before);
  EXPECT_EQ(repo_.git({"show", second + ":a.txt"}), "three");
  EXPECT_EQ(repo_.git({"show", third + ":a.txt"}), "four");
  // Nothing runs any more: the next pack may start.
  EXPECT_EQ(start(ctx_, {}, 1), PackStart::Started);
  settle();
  EXPECT_EQ(loose(), 0u);
}

}  // namespace
}  // namespace qb::time_machine
