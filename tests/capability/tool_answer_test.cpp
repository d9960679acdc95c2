/*
 * Fixes the refusal for a bad project name: ok is false on the answer and again in its JSON body,
 * whose wording and key order are compared as text.
 */
#include "capability/tool_answer.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace qb::capability {
namespace {

TEST(ToolAnswer, ABadProjectNameIsRefusedWithItsRule) {
  const CapabilityAnswer answer = project_name_refusal();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(
      boost::json::serialize(answer.result),
      R"({"error":"invalid:name","message":"Give name, the display name of the project: 1 to 80 characters on one line.","ok":false})");
}

}  // namespace
}  // namespace qb::capability
