#include "app/deep_link/instance_channel.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "log/logging.h"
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

// A connected client socket of the listener in `run_dir`.
int connect_to(const fs::path& run_dir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (run_dir / kSocketFileName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(InstanceChannelTest, HandOversReachTheCallbackOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, entered = 0;
  bool overlapped = false;
  auto channel = InstanceChannel::listen(run_dir, [&](HandOver) {
    std::unique_lock lock(m);
    overlapped = overlapped || inside > 0;
    ++inside;
    ++entered;
    cv.notify_all();
    // The first waits for a second to come in beside it, which must not happen.
    cv.wait_for(lock, 1s, [&] { return entered >= 2; });
    --inside;
    cv.notify_all();
  });
  ASSERT_TRUE(channel) << channel.error().message();
  std::thread a([&] { EXPECT_TRUE(hand_over_to_running_instance(run_dir, {{"q", "a"}, "/"})); });
  std::thread b([&] { EXPECT_TRUE(hand_over_to_running_instance(run_dir, {{"q", "b"}, "/"})); });
  a.join();
  b.join();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered == 2 && inside == 0; }));
  EXPECT_FALSE(overlapped);
  lock.unlock();
  (*channel)->close();
}

TEST_F(InstanceChannelTest, FailingAcceptsNeitherSpinNorEndTheListener) {
  auto channel = InstanceChannel::listen(run_dir, recorder());
  ASSERT_TRUE(channel) << channel.error().message();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int client = connect_to(run_dir);
  ASSERT_GE(client, 0);
  // With no descriptor left, every accept of the waiting connection fails.
  const int lowest_free = ::dup(client);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto cpu_before = cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  // Measures the listener while its accepts fail; nothing here waits on it.
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, wall / 5) << "the listener spun on its failing accepts";

  const std::string message = encode_hand_over({{"q", "late"}, "/"});
  ASSERT_EQ(::write(client, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  char ack[4] = {};
  EXPECT_EQ(::read(client, ack, 3), 3) << "the waiting connection is served once it can be";
  ::close(client);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (received().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].args.back(), "late");
  (*channel)->close();
}

TEST_F(InstanceChannelTest, BadConnectionsAreLoggedOnlyAFewTimesAMinute) {
  {
    log::PipelineOptions options;
    options.logs_dir = tmp / "logs";
    auto guards = log::init_logging_with(std::move(options));
    ASSERT_TRUE(guards) << guards.error().message();
    auto channel = InstanceChannel::listen(run_dir, recorder());
    ASSERT_TRUE(channel) << channel.error().message();
    for (int i = 0; i < 40; ++i) {
      const int fd = connect_to(run_dir);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "not json\n", 9), 9);
      char byte = 0;
      // The listener closes the connection once it has dropped the message.
      EXPECT_EQ(::read(fd, &byte, 1), 0);
      ::close(fd);
    }
    EXPECT_TRUE(hand_over_to_running_instance(run_dir, {{"q", "good"}, "/"}))
        << "a good hand-over still goes through";
    (*channel)->close();
  }
  std::string log;
  for (const auto& entry : fs::directory_iterator(tmp / "logs")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t lines = 0;
  for (std::size_t at = log.find("hand-over dropped"); at != std::string::npos;
       at = log.find("hand-over dropped", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << log;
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
