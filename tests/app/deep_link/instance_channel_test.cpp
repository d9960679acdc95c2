#include "app/deep_link/instance_channel.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::deep_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelperVariable = "QB_DEEP_LINK_TEST_SECOND_START";

// Helper mode: this test program started again is the second start. It hands
// its links to the instance listening in the run folder named by the variable.
[[maybe_unused]] const bool kHelperMode = [] {
  const char* run_dir = std::getenv(kHelperVariable);
  if (!run_dir) return false;
  auto sent = hand_over_to_running_instance(
      run_dir, {{"/usr/bin/quillbark", "quillbark://auth-callback?code=1"}, "/work"});
  std::_Exit(sent ? 0 : 7);
}();

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
  }
  std::vector<HandOver> received() {
    std::lock_guard lock(mutex);
    return got;
  }
  InstanceChannel::OnHandOver recorder() {
    return [this](HandOver h) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(h));
    };
  }

  test::TempDir tmp;
  fs::path run_dir = tmp / "run";
  std::mutex mutex;
  std::vector<HandOver> got;
  rt::Runtime rt{2};
};

TEST_F(InstanceChannelTest, ASecondProcessHandsItsLinksOverAndEndsWithinTwoSeconds) {
  auto channel = InstanceChannel::listen(run_dir, recorder());
  ASSERT_TRUE(channel) << channel.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((run_dir / "quillbark.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto self = fs::read_symlink("/proc/self/exe");
  const std::string command =
      fmt::format("{}='{}' '{}'", kHelperVariable, run_dir.string(), self.string());
  const auto started = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 2s);

  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (received().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].args,
            (std::vector<std::string>{"/usr/bin/quillbark", "quillbark://auth-callback?code=1"}));
  EXPECT_EQ(received()[0].working_folder, "/work");
  (*channel)->close();
}

TEST_F(InstanceChannelTest, WithoutAListenerTheSecondStartGivesUpInTime) {
  const auto started = std::chrono::steady_clock::now();
  auto sent = hand_over_to_running_instance(run_dir, {{"quillbark"}, "/"}, 300ms);
  EXPECT_FALSE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(InstanceChannelTest, AStaleSocketIsReplacedAndAnOpenRunFolderRefused) {
  auto first = InstanceChannel::listen(run_dir, recorder());
  ASSERT_TRUE(first);
  // A crashed instance leaves its socket file behind.
  auto second = InstanceChannel::listen(run_dir, recorder());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(hand_over_to_running_instance(run_dir, {{"quillbark", "quillbark://x"}, "/"}));

  ::chmod(run_dir.c_str(), 0755);
  EXPECT_FALSE(InstanceChannel::listen(run_dir, recorder()));
  fs::create_directories(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(InstanceChannel::listen(tmp / "link", recorder())) << "a linked run folder";
}

TEST(HandOverWire, RoundTripsAndRefusesOtherShapes) {
  HandOver h{{"quillbark", "quillbark://a?b=\"c\"", "ünï"}, "/tmp/x y"};
  auto back = decode_hand_over(encode_hand_over(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->working_folder, h.working_folder);
  for (const char* bad :
       {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"})
    EXPECT_FALSE(decode_hand_over(bad)) << bad;
}

}  // namespace
}  // namespace qb::deep_link
