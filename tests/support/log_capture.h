#pragma once
// Captures what the code under test logs: installs the logging pipeline into
// a temporary folder for the life of the object; text() flushes it and gives
// every line written so far.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace qb::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") {
    log::PipelineOptions o;
    o.logs_dir = dir_ / "logs";
    o.filter = *log::LevelFilter::parse(filter);
    auto guards = log::init_logging_with(std::move(o));
    EXPECT_TRUE(guards.has_value()) << (guards ? "" : guards.error().message());
    if (guards) guards_.emplace(std::move(*guards));
  }

  // Stops the pipeline (writing every queued line) and reads the files.
  std::string text() {
    guards_.reset();
    return written();
  }

  // How often `needle` occurs in what the writer has written so far; logging
  // goes on, so a test can wait for a line a detached task writes later.
  std::size_t count_so_far(std::string_view needle) { return count(written(), needle); }

  // How often `needle` occurs in the log; logging stops here.
  std::size_t count(const std::string& needle) { return count(text(), needle); }

  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    return count(text, needle);
  }

  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string written() {
    std::string all;
    if (!std::filesystem::exists(dir_ / "logs")) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  TempDir dir_;
  std::optional<log::LogGuards> guards_;
};

}  // namespace qb::test
