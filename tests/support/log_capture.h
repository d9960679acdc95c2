#pragma once
// Captures what the code under test logs: installs the logging pipeline into a
// temporary folder for the life of the object; text() stops it (writing every
// queued line) and answers everything written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace qb::test {

class LogCapture {
 public:
  LogCapture() {
    log::PipelineOptions options;
    options.logs_dir = dir_ / "logs";
    options.filter = *log::LevelFilter::parse("info");
    auto guards = log::init_logging_with(std::move(options));
    EXPECT_TRUE(guards) << guards.error().message();
    if (guards) guards_.emplace(std::move(*guards));
  }

  // Everything logged so far; logging stops here.
  std::string text() {
    guards_.reset();
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs", ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // How often `needle` occurs in the log; logging stops here.
  std::size_t count(const std::string& needle) { return occurrences(text(), needle); }

  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::optional<log::LogGuards> guards_;
};

}  // namespace qb::test
