#include "log/log_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::log {
namespace {

namespace fs = std::filesystem;

void write_tail_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string lines_of(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width, 'x');
    text += line + "\n";
  }
  return text;
}

// What the tail gives: the number of lines, the first and the last.
struct Tail {
  std::size_t count = 0;
  std::string first, last;
  bool operator==(const Tail&) const = default;
};
Tail summary(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  return {lines.size(), lines.front(), lines.back()};
}

TEST(LogTail, ReadsTheNewestLogWithinItsBounds) {
  const std::string x999(994, 'x');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Tail expected;
  };
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<Case> cases = {
      {"no logs folder", [](const fs::path&) {}, {}},
      {"only the panic log",
       [](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "backend-panic.log", "boom\n");
       },
       {}},
      {"a newer folder and link of the name are passed over",
       [&](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "quillbark.log.2026-12-18", "old one\n");
         fs::last_write_time(d / "quillbark.log.2026-12-18", older);
         fs::create_directories(d / "quillbark.log.dir");
         write_tail_file(d.parent_path() / "elsewhere", "secret elsewhere\n");
         fs::create_symlink(d.parent_path() / "elsewhere", d / "quillbark.log.link");
       },
       {1, "old one", "old one"}},
      {"the newest of two",
       [&](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "quillbark.log.2026-12-18", "old\n");
         fs::last_write_time(d / "quillbark.log.2026-12-18", older);
         write_tail_file(d / "quillbark.log.2026-12-19", "new\r\nlast without end");
       },
       {2, "new", "last without end"}},
      // A key as long as the file redacts to a few bytes, so that the budget
      // keeps what the slice held.
      {"exactly the read limit keeps its first line",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::string text = "first\nsk-ant-" + std::string(kLogTailReadBytes - 14, 'y') + "\n";
         write_tail_file(d / "quillbark.log", text);
       },
       {2, "first", "[REDACTED]"}},
      {"one byte more drops the first line of the slice",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::string text = "0first\nsk-ant-" + std::string(kLogTailReadBytes - 14, 'y') + "\n";
         write_tail_file(d / "quillbark.log", text);
       },
       {1, "[REDACTED]", "[REDACTED]"}},
      {"250 short lines keep the last 200",
       [](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "quillbark.log", lines_of(250, 10));
       },
       {200, "line 50 xx", "line 249 x"}},
      {"twenty lines of 1000 bytes keep 12",
       [](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "quillbark.log", lines_of(20, 1000));
       },
       {12, "line 8 " + std::string(993, 'x'), "line 19 " + std::string(992, 'x')}},
      {"a line longer than the whole budget leaves nothing",
       [](const fs::path& d) {
         fs::create_directories(d);
         write_tail_file(d / "quillbark.log", std::string(kLogTailBytes, 'q') + "\n");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path logs = dir / "logs";
    c.make(logs);
    EXPECT_EQ(summary(read_log_tail(logs)), c.expected);
  }
}

// Secrets are gone before the lines are measured, and bad bytes are replaced.
TEST(LogTail, LinesAreRedactedBeforeTheyAreMeasured) {
  test::TempDir dir;
  const std::string key = "sk-ant-api03-" + std::string(80, 'A');
  // Twelve lines of 1030 bytes hold 12372 bytes with their ends, more than the
  // budget, until their keys are redacted.
  std::string text = "bad \xFF byte\n";
  for (int i = 0; i < 12; ++i) text += "key " + key + " " + std::string(932, 'k') + "\n";
  write_tail_file(dir / "quillbark.log", text);
  const auto lines = read_log_tail(dir.path());
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines.front(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(lines.back().find("AAAAAAAA"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace qb::log
