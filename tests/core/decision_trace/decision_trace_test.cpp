#include "core/decision_trace/decision_trace.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace qb::decision_trace {
namespace {

using namespace std::chrono;

const system_clock::time_point kWholeMillis =
    sys_days(2026y / 12 / 17) + hours(21) + minutes(4) + seconds(5) + milliseconds(120);

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DecisionRecord, SortsEveryKeyCleansOnlyCommandAndArgvTextsAndLetsDetailsReplaceItsOwnKeys) {
  constexpr std::string_view kHead = R"("subtype":"s","ts":"2026-12-17T21:04:05.120+00:00")";
  struct Case {
    const char* name;
    std::string details;
    std::optional<std::string_view> session;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"no details", "null", std::nullopt,
       "{" + std::string(kHead) + R"(,"type":"quillbark_decision"})"},
      {"details that are not an object", R"([1,"x"])", std::nullopt,
       "{" + std::string(kHead) + R"(,"type":"quillbark_decision"})"},
      {"a command holding a token",
       R"({"command":"deploy --key sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123 now","other":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123"})",
       std::nullopt,
       R"({"command":"deploy --key [REDACTED] now","other":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123",)" +
           std::string(kHead) + R"(,"type":"quillbark_decision"})"},
      {"argv with a text, a number and an object",
       R"({"argv":["sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123",7,{"k":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123"}]})",
       std::nullopt,
       R"({"argv":["[REDACTED]",7,{"k":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123"}],)" +
           std::string(kHead) + R"(,"type":"quillbark_decision"})"},
      {"argv as a text", R"({"argv":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123"})", std::nullopt,
       R"({"argv":"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123",)" + std::string(kHead) +
           R"(,"type":"quillbark_decision"})"},
      {"a detail type replaces the record's", R"({"type":"other"})", std::nullopt,
       "{" + std::string(kHead) + R"(,"type":"other"})"},
      {"keys in byte order at every depth",
       R"({"project_id":"p","agent":{"z":1,"a":[{"d":1,"c":2}]}})", std::nullopt,
       R"({"agent":{"a":[{"c":2,"d":1}],"z":1},"project_id":"p",)" + std::string(kHead) +
           R"(,"type":"quillbark_decision"})"},
      {"a session record", R"({"agent":"codex"})", "sess-1",
       R"({"agent":"codex","session_id":"sess-1",)" + std::string(kHead) +
           R"(,"type":"quillbark_decision"})"},
  };
  for (const Case& c : cases) {
    auto record =
        build_decision_record("s", c.session, boost::json::parse(c.details), kWholeMillis);
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(*record, c.record) << c.name;
  }
}

TEST(DecisionRecord, StampsTheFewestFractionDigitsThatHoldTheTime) {
  const auto second = sys_days(2026y / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(format_decision_ts(second), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(format_decision_ts(second + milliseconds(7)), "2026-01-02T03:04:05.007+00:00");
  EXPECT_EQ(format_decision_ts(second + microseconds(7'010)), "2026-01-02T03:04:05.007010+00:00");
  EXPECT_EQ(format_decision_ts(second + nanoseconds(7'010'001)),
            "2026-01-02T03:04:05.007010001+00:00");
}

TEST(DecisionTrace, WritesTheRecordAsTheWholeMessageOfOneInfoEvent) {
  test::TempDir tmp;
  {
    log::PipelineOptions options;
    options.logs_dir = tmp / "logs";
    auto guards = log::init_logging_with(options);
    ASSERT_TRUE(guards.has_value());
    record_decision_trace("card_flip", boost::json::parse(R"({"card":"c1"})"));
  }
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs"))
    for (auto& line : lines_of(read_file(entry.path()))) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const std::string marker = " INFO quillbark::decision: ";
  auto at = line.find(marker);
  ASSERT_NE(at, std::string::npos) << line;
  auto record = boost::json::parse(line.substr(at + marker.size()));
  EXPECT_EQ(record.at("card"), "c1");
  EXPECT_EQ(record.at("subtype"), "card_flip");
  EXPECT_EQ(record.at("type"), "quillbark_decision");
  EXPECT_FALSE(record.as_object().contains("session_id"));
}

TEST(SessionDecisions, ConcurrentWritersLeaveWholeLinesInEachWritersOrder) {
  test::TempDir tmp;
  auto log = SessionLog::open(tmp / "s.log");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  constexpr int kWriters = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        boost::json::object details{{"writer", t}, {"i", i}, {"pad", std::string(300, 'x')}};
        append_session_decision(**log, "sess-9", "spawn", std::move(details));
      }
    });
  }
  for (auto& w : writers) w.join();

  auto lines = lines_of(read_file(tmp / "s.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const auto& line : lines) {
    auto record = boost::json::parse(line).as_object();
    EXPECT_EQ(record.at("session_id"), "sess-9");
    int t = static_cast<int>(record.at("writer").as_int64());
    EXPECT_EQ(record.at("i").as_int64(), next[t]++);
  }
}

TEST(SessionDecisions, RefusesASessionIdThatIsNoPlainFileName) {
  for (std::string_view id : {"", "../x", "a/b", "a b"}) {
    auto log = SessionLog::open_for_session(id);
    ASSERT_FALSE(log.has_value()) << id;
    EXPECT_EQ(log.error().kind(), ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace qb::decision_trace
