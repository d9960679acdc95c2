#include "log/log_trim.h"
#include "log/log_trim_task.h"

#include "support/temp_dir.h"
#include "util/rt/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qb::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t k64MiB = 67'108'864;

// Sets the modification time of the entry itself (a link is not followed).
void set_mtime(const fs::path& path, fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A sparse file of `size` bytes (zeros, no line feed) with `head` at its start
// and `tail` at its end.
void make_big(const fs::path& path, std::uintmax_t size, const std::string& head,
              const std::string& tail = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  if (!tail.empty()) {
    const auto at = static_cast<off_t>(size - tail.size());
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  }
  ::close(fd);
}

std::string read_range(const fs::path& path, std::uintmax_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string data(length, '\0');
  in.read(data.data(), static_cast<std::streamsize>(length));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

class LogTrim : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path logs = tmp / "logs";
  fs::path sessions = logs / "sessions";
  fs::file_time_type now = fs::file_time_type::clock::now();

  void SetUp() override { fs::create_directories(sessions); }

  fs::path file(const fs::path& path, std::chrono::nanoseconds age,
                const std::string& text = "x\n") {
    write_file(path, text);
    set_mtime(path, now - age);
    return path;
  }
};

TEST_F(LogTrim, PrunesDailyFilesOlderThanSevenDaysOnly) {
  const auto week = std::chrono::seconds(604'800);
  const auto exactly = file(logs / "quillbark.log.2026-01-01", week);
  const auto just_over = file(logs / "quillbark.log.2026-01-02", week + 100ns);
  const auto bare = file(logs / "quillbark.log", week + 1s);
  const auto other_ending = file(logs / "quillbark.log.old.txt", week + 1s);
  const auto panic = file(logs / "backend-panic.log", week * 4);
  const auto fresh = file(logs / "quillbark.log.2026-01-09", 1s);
  const auto future = file(logs / "quillbark.log.2099-01-01", -week * 10);
  const auto dir = logs / "quillbark.log.dir";
  fs::create_directory(dir);
  set_mtime(dir, now - week * 2);
  // An old link is judged by its own time: the link goes, its fresh target stays.
  const auto target = file(tmp / "quillbark.log.target", 1s);
  const auto link = logs / "quillbark.log.link";
  fs::create_symlink(target, link);
  set_mtime(link, now - week * 2);

  prune_daily_logs(logs, now);

  EXPECT_TRUE(fs::exists(exactly));
  EXPECT_FALSE(fs::exists(just_over));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_FALSE(fs::exists(other_ending));
  EXPECT_TRUE(fs::exists(panic));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(LogTrim, CutsOversizedQuietSessionLogsToTheirLastWholeLines) {
  const auto quiet = std::chrono::seconds(600);
  const auto at_limit = sessions / "at-limit.log";
  make_big(at_limit, k64MiB, "ab\ncd");
  const auto over = sessions / "over.log";
  make_big(over, k64MiB + 1, "a\nbc\nd", "\nTAIL\n");
  const auto busy = sessions / "busy.log";
  make_big(busy, k64MiB + 1, "a\nb");
  const auto no_line_feed = sessions / "nolf.log";
  make_big(no_line_feed, k64MiB + 10, "ab\n");  // its only line feed is before the cut
  const auto daily = logs / "quillbark.log.2026-01-01";
  make_big(daily, k64MiB + 1, "a\nb");
  const auto link = sessions / "link.log";
  fs::create_symlink(over, link);
  for (const auto& path : {at_limit, over, no_line_feed, daily}) set_mtime(path, now - quiet);
  set_mtime(busy, now - quiet + 1s);
  set_mtime(link, now - quiet * 2);

  trim_session_logs(logs, now);

  EXPECT_EQ(fs::file_size(at_limit), k64MiB);
  EXPECT_EQ(fs::file_size(busy), k64MiB + 1);
  EXPECT_EQ(fs::file_size(daily), k64MiB + 1);
  // The cut starts at byte 1; the partial line "\n" there ends at once.
  EXPECT_EQ(fs::file_size(over), k64MiB - 1);
  EXPECT_EQ(read_range(over, 0, 4), "bc\nd");
  EXPECT_EQ(read_range(over, k64MiB - 7, 6), "\nTAIL\n");
  EXPECT_EQ(fs::file_size(no_line_feed), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(sessions / "over.log.trim.tmp"));
  for (const auto& entry : fs::directory_iterator(sessions)) {
    EXPECT_EQ(entry.path().string().find("trim.tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(LogTrim, KeepsTheNewestFiftySessionLogs) {
  for (int i = 0; i < 60; ++i)
    file(sessions / (std::to_string(i) + ".log"), std::chrono::seconds(i + 1));
  const auto link = sessions / "link.log";
  fs::create_symlink(sessions / "0.log", link);

  cap_session_logs(logs);

  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(fs::exists(sessions / (std::to_string(i) + ".log")), i < 50) << i;
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(LogTrim, KeepsSessionLogsWithinTheTotalSize) {
  const struct {
    const char* name;
    std::uintmax_t size;
    int age_s;
    bool kept;
  } logs_by_age[] = {{"newest.log", 60 * 1'048'576, 1, true},
                     {"middle.log", 50 * 1'048'576, 2, false},
                     {"oldest.log", 1'048'576, 3, true}};
  for (const auto& log : logs_by_age) {
    make_big(sessions / log.name, log.size, "x");
    set_mtime(sessions / log.name, now - std::chrono::seconds(log.age_s));
  }
  cap_session_logs(logs);
  for (const auto& log : logs_by_age)
    EXPECT_EQ(fs::exists(sessions / log.name), log.kept) << log.name;
}

TEST_F(LogTrim, MissingFoldersAreIgnored) {
  prune_daily_logs(tmp / "absent", now);
  trim_session_logs(tmp / "absent", now);
  cap_session_logs(tmp / "absent");
  EXPECT_FALSE(fs::exists(tmp / "absent")) << "a missing logs folder is not created";

  // Without its sessions folder the daily files are still pruned, and the
  // sessions folder is not made again.
  fs::remove(sessions);
  const auto week = std::chrono::hours(24 * 8);
  const auto old_daily = file(logs / "quillbark.log.2020-01-01", week);
  const auto fresh_daily = file(logs / "quillbark.log.2020-01-09", 1s);
  trim_session_logs(logs, now);
  cap_session_logs(logs);
  prune_daily_logs(logs, now);
  EXPECT_FALSE(fs::exists(sessions));
  EXPECT_FALSE(fs::exists(old_daily));
  EXPECT_TRUE(fs::exists(fresh_daily));
}

TEST_F(LogTrim, TaskRunsAPassAtOnceAndThenHourly) {
  rt::Runtime runtime(1, 4);
  auto clock = std::make_shared<rt::ManualClock>();
  const auto week = std::chrono::hours(24 * 8);
  const auto first = file(logs / "quillbark.log.2020-01-01", week);
  rt::spawn_detached(
      "log trim",
      trim_logs({.logs_dir = [dir = logs]() -> Result<fs::path> { return dir; }, .clock = clock}));

  auto wait_until = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  };
  ASSERT_TRUE(wait_until([&] { return !fs::exists(first); }));
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 1; }));

  const auto second = file(logs / "quillbark.log.2020-01-02", week);
  clock->advance(std::chrono::minutes(59));
  ASSERT_TRUE(wait_until([&] { return clock->last_look() == clock->now(); }));
  EXPECT_EQ(clock->sleepers(), 1);
  EXPECT_TRUE(fs::exists(second));
  clock->advance(std::chrono::minutes(1));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(second); }));
  runtime.stop_and_join();
}

}  // namespace
}  // namespace qb::log
