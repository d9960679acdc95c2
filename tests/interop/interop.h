#pragma once
// Shared by the tests that run the real agent programs against our fake model
// server: running one to its end and reading its JSON-lines output.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_cli.h"
#include "support/fake_models/fake_model_server.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::test::interop {

using namespace std::chrono_literals;
namespace json = boost::json;

class AgentCliTest : public ::testing::Test {
 protected:
  // Runs the program to its end; its output whatever the exit code.
  process::RunOutput run(process::Command command) {
    auto output = rt::test::run_within(
        rt_, process::run_to_completion(std::move(command), {.limit = 45s}), 50s);
    if (!output) ADD_FAILURE() << output.error().message();
    return output ? std::move(*output) : process::RunOutput{};
  }

  rt::Runtime rt_{2};
  fake::FakeModelServer server_;
  AgentSandbox sandbox_;
};

// Each line of `out` that is a JSON object, in order; other lines are skipped.
inline std::vector<json::object> json_lines(std::string_view out) {
  std::vector<json::object> lines;
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    if (!ec && value.is_object()) lines.push_back(std::move(value.as_object()));
  }
  return lines;
}

// The first line for which `match` holds, or null.
inline const json::object* find_line(const std::vector<json::object>& lines,
                                     const std::function<bool(const json::object&)>& match) {
  for (const auto& line : lines)
    if (match(line)) return &line;
  return nullptr;
}

// A member's string, "" when it is missing or not a string.
inline std::string text_at(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* found = value.find_pointer(pointer, ec);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

}  // namespace qb::test::interop
