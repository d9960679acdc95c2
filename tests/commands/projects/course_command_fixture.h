#pragma once
// The board's front-end commands bound as the program binds them, in a real
// command table over a real migrated database holding projects p1 and p2
// (each with a real folder), with a recording window.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_fixture.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "util/json/codec.h"
#include "util/json/parse.h"

namespace qb::course::test_support {

class CourseCommandFixture : public CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_projects_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  test::Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }
  // The reply of a command that must succeed.
  std::string ok(const std::string& name, std::string_view args) {
    test::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.json;
    return a.json;
  }
  // The error text of a command that must fail.
  std::string error_of(const std::string& name, std::string_view args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    auto text = json::from_value<std::string>(json::parse(a.json).value());
    return text.value_or(a.json);
  }
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& [name, body] : sink_->snapshot())
      if (name == event) out.push_back(body);
    return out;
  }

  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

}  // namespace qb::course::test_support
