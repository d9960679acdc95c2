#include "log/log.h"
#include "log/logging.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qb::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> micros =
      std::make_shared<std::atomic<std::int64_t>>(0);

  void set(sys_days day, microseconds time_of_day) {
    micros->store(duration_cast<microseconds>((day + time_of_day).time_since_epoch()).count());
  }
  Clock clock() const {
    return [m = micros] { return TimePoint(microseconds(m->load())); };
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogPipeline : public ::testing::Test {
 protected:
  test::TempDir tmp;
  ManualClock clock;

  PipelineOptions options() {
    PipelineOptions o;
    o.logs_dir = tmp / "logs";
    o.clock = clock.clock();
    return o;
  }
  fs::path daily(const char* date) { return tmp / "logs" / (std::string("quillbark.log.") + date); }
};

TEST_F(LogPipeline, WritesFilteredEventsAndAppendsAcrossStarts) {
  clock.set(2026y / 11 / 13, hours(3) + microseconds(5));
  {
    auto guards = init_logging_with(options());
    ASSERT_TRUE(guards.has_value()) << guards.error().message();
    QB_INFO("quillbark::test", "first", {"n", 1});
    QB_DEBUG("quillbark::test", "hidden by the default filter");
    QB_WARN(kDbPoolAcquireTarget, "acquire is slow");
    QB_ERROR(kDbPoolAcquireTarget, "acquire failed");
    Span outer("turn", {{"role", "coder"}});
    QB_INFO("quillbark::test", "inside");
  }
  EXPECT_FALSE(enabled(Level::Error, "x"));  // torn down with the guard
  {
    auto guards = init_logging_with(options());
    ASSERT_TRUE(guards.has_value());
    QB_INFO("quillbark::test", "second start");
  }
  EXPECT_EQ(read_file(daily("2026-11-13")),
            "2026-11-13T03:00:00.000005Z  INFO quillbark::test: first n=1\n"
            "2026-11-13T03:00:00.000005Z ERROR quillbark::db::pool::acquire: acquire failed\n"
            "2026-11-13T03:00:00.000005Z  INFO turn{role=coder}: quillbark::test: inside\n"
            "2026-11-13T03:00:00.000005Z  INFO quillbark::test: second start\n");
}

TEST_F(LogPipeline, RollsToANewFileAtUtcMidnightOnly) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local midnight must change nothing
  clock.set(2026y / 11 / 13, hours(23) + minutes(59) + seconds(59));
  auto guards = init_logging_with(options());
  ASSERT_TRUE(guards.has_value());
  QB_INFO("t", "before midnight");
  clock.set(2026y / 11 / 14, seconds(1));
  QB_INFO("t", "after midnight");
  clock.set(2026y / 11 / 14, hours(12));
  QB_INFO("t", "noon");
  guards = std::unexpected(Error(ErrorKind::Internal, "teardown"));

  EXPECT_EQ(lines_of(read_file(daily("2026-11-13"))),
            std::vector<std::string>{"2026-11-13T23:59:59.000000Z  INFO t: before midnight"});
  EXPECT_EQ(lines_of(read_file(daily("2026-11-14"))),
            (std::vector<std::string>{"2026-11-14T00:00:01.000000Z  INFO t: after midnight",
                                      "2026-11-14T12:00:00.000000Z  INFO t: noon"}));
}

TEST_F(LogPipeline, FullQueueDropsNewLinesWithoutBlocking) {
  clock.set(2026y / 1 / 1, {});
  auto o = options();
  o.start_writer_paused = true;
  auto guards = init_logging_with(std::move(o));
  ASSERT_TRUE(guards.has_value());

  const std::size_t extra = 50;
  const auto started = steady_clock::now();
  for (std::size_t i = 0; i < kQueueCapacity + extra; ++i) QB_INFO("t", "line", {"i", i});
  EXPECT_LT(steady_clock::now() - started, seconds(20));  // a blocked call would never return
  EXPECT_EQ(guards->writer.dropped_lines(), extra);

  guards->writer.resume();
  guards = std::unexpected(Error(ErrorKind::Internal, "teardown"));
  const auto lines = lines_of(read_file(daily("2026-01-01")));
  ASSERT_EQ(lines.size(), kQueueCapacity);
  EXPECT_EQ(lines.front(), "2026-01-01T00:00:00.000000Z  INFO t: line i=0");
  EXPECT_EQ(lines.back(), "2026-01-01T00:00:00.000000Z  INFO t: line i=127999");
}

TEST_F(LogPipeline, ASecretNeverReachesTheFile) {
  clock.set(2026y / 1 / 1, {});
  auto guards = init_logging_with(options());
  ASSERT_TRUE(guards.has_value());
  const std::string key = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz";
  QB_WARN("t", "agent failed", {"token", key}, {"header", "Bearer abcdefghijklmnopqrstuvwxyz"});
  QB_INFO("t", "key " + key);
  guards = std::unexpected(Error(ErrorKind::Internal, "teardown"));

  const std::string text = read_file(daily("2026-01-01"));
  EXPECT_EQ(text.find("AbCdEfGh"), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << text;
  EXPECT_NE(text.find("token=[REDACTED] header=[REDACTED]"), std::string::npos) << text;
  EXPECT_NE(text.find("key [REDACTED]"), std::string::npos) << text;
}

TEST_F(LogPipeline, ASecretAfterALineBreakIsRedactedBeforeTheBreakIsEscaped) {
  clock.set(2026y / 1 / 1, {});
  auto guards = init_logging_with(options());
  ASSERT_TRUE(guards.has_value());
  QB_WARN("t", "request failed",
          {"headers", "Accept: */*\r\nAuthorization: Bearer\nab.cd_ef-gh+ij/kl0123"});
  guards = std::unexpected(Error(ErrorKind::Internal, "teardown"));

  const auto lines = lines_of(read_file(daily("2026-01-01")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "2026-01-01T00:00:00.000000Z  WARN t: request failed "
            "headers=Accept: */*\\r\\nAuthorization: [REDACTED]");
}

TEST_F(LogPipeline, EmptyFilterWritesNothingAndDebugWritesEverything) {
  clock.set(2026y / 1 / 1, {});
  {
    auto o = options();
    o.filter = *LevelFilter::parse("");
    auto guards = init_logging_with(std::move(o));
    ASSERT_TRUE(guards.has_value());
    QB_ERROR("t", "not written");
  }
  EXPECT_EQ(read_file(daily("2026-01-01")), "");
  {
    auto o = options();
    o.filter = *LevelFilter::parse("debug");
    auto guards = init_logging_with(std::move(o));
    ASSERT_TRUE(guards.has_value());
    QB_DEBUG("t", "debug line");
    QB_DEBUG(kDbPoolAcquireTarget, "acquire debug");
  }
  EXPECT_EQ(lines_of(read_file(daily("2026-01-01"))).size(), 2u);
}

TEST_F(LogPipeline, ConsentWithoutAnAddressWarnsOnceInTheFile) {
  clock.set(2026y / 1 / 1, {});
  for (std::optional<std::string> dsn :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto o = options();
    o.consent = true;
    o.dsn = dsn;
    auto guards = init_logging_with(std::move(o));
    ASSERT_TRUE(guards.has_value());
    EXPECT_FALSE(guards->reporter.has_value());
  }
  {
    // No consent: no client and no warning, whatever the address.
    auto o = options();
    o.dsn = "https://key@127.0.0.1:9/1";
    auto guards = init_logging_with(std::move(o));
    ASSERT_TRUE(guards.has_value());
    EXPECT_FALSE(guards->reporter.has_value());
  }
  const auto lines = lines_of(read_file(daily("2026-01-01")));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("2026-01-01T00:00:00.000000Z  WARN quillbark_lib::log: "));
    EXPECT_NE(line.find("SENTRY_DSN is not set"), std::string::npos);
  }
}

TEST_F(LogPipeline, FailsWhenTheFolderCannotBeMadeOrIsTakenTwice) {
  std::ofstream(tmp / "logs") << "a file in the way";
  auto failed = init_logging_with(options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("create log dir: ")) << failed.error().message();
  EXPECT_FALSE(enabled(Level::Error, "t"));

  fs::remove(tmp / "logs");
  auto first = init_logging_with(options());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(init_logging_with(options()).has_value());
  EXPECT_TRUE(enabled(Level::Info, "t"));
}

TEST(LogFacade, DropsEventsBeforeInitialisation) {
  EXPECT_FALSE(enabled(Level::Error, "t"));
  QB_ERROR("t", "lost");
}

}  // namespace
}  // namespace qb::log
