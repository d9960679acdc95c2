#pragma once
// How often a line occurs in a capture, read whole (text() ends the capture).

#include <string>
#include <string_view>

#include "support/log_capture.h"

namespace qb::pipeline::test_lines {

inline std::size_t count_lines(test::LogCapture& logs, std::string_view needle) {
  const std::string text = logs.text();
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qb::pipeline::test_lines
