/*
 * Checks the mapping between role text and RoleId values in both directions: parsing, plain text,
 * quoted JSON, debug text and Boost.JSON conversion. Five lowercase words parse to built-in roles,
 * and other text becomes a custom role that holds it unchanged. A value made directly with
 * custom() skips that parsing, so it can spell a built-in name and still be a different value. The
 * last test covers a separate predicate that accepts the built-ins and one custom id.
 */
#include "core/role_id/role_id.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "core/role_id/role_id_json.h"

namespace qb {
namespace {

TEST(RoleId, BuiltInTextsReadAsBuiltInRolesAndWriteBack) {
  const std::vector<std::pair<std::string, RoleId>> cases = {
      {"lead", RoleId::lead()},         {"coder", RoleId::coder()},
      {"reviewer", RoleId::reviewer()}, {"researcher", RoleId::researcher()},
      {"tester", RoleId::tester()},
  };
  for (const auto& [text, role] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_role_id(text), role);
    EXPECT_EQ(builtin_str(role), text);
    EXPECT_EQ(to_string(role), text);
    EXPECT_EQ(serialize_role_id(role), "\"" + text + "\"");
  }
  EXPECT_EQ(debug_string(RoleId::lead()), "Lead");
  EXPECT_EQ(debug_string(RoleId::researcher()), "Researcher");
}

TEST(RoleId, AnyOtherTextIsACustomRoleKeptExactly) {
  // Near misses in case and spacing, the empty string and a two-byte UTF-8 character must all
  // survive as they are: parsing may not trim, fold case or reject.
  for (const std::string text : {"Lead", "LEAD", " lead", "lead ", "designer", "", "caf\xC3\xA9"}) {
    SCOPED_TRACE(text);
    const RoleId role = parse_role_id(text);
    EXPECT_TRUE(role.is_custom());
    EXPECT_EQ(builtin_str(role), std::nullopt);
    EXPECT_EQ(to_string(role), text);
    EXPECT_EQ(parse_role_id(to_string(role)), role);
  }
  EXPECT_EQ(serialize_role_id(parse_role_id("")), "\"\"");
  EXPECT_EQ(serialize_role_id(parse_role_id("say \"hi\"")), R"("say \"hi\"")");
}

TEST(RoleId, DebugFormQuotesAndEscapesTheCustomId) {
  EXPECT_EQ(debug_string(parse_role_id("designer")), "Custom(\"designer\")");
  EXPECT_EQ(debug_string(parse_role_id("")), "Custom(\"\")");
  EXPECT_EQ(debug_string(parse_role_id("a\"b\\c\nd\x01")), R"(Custom("a\"b\\c\nd\u{1}"))");
}

TEST(RoleId, JsonFieldsAreThePlainTextForm) {
  boost::json::object record;
  record["role"] = boost::json::value_from(RoleId::coder());
  record["other"] = boost::json::value_from(parse_role_id("designer"));
  EXPECT_EQ(boost::json::serialize(record), R"({"role":"coder","other":"designer"})");

  EXPECT_EQ(boost::json::value_to<RoleId>(boost::json::value("reviewer")), RoleId::reviewer());
  EXPECT_EQ(boost::json::value_to<RoleId>(boost::json::value("Reviewer")),
            parse_role_id("Reviewer"));
  // A JSON value that is not a string is refused, not turned into text: try_value_to reports it as
  // an error result and value_to throws.
  EXPECT_FALSE(boost::json::try_value_to<RoleId>(boost::json::value(3)).has_value());
  EXPECT_THROW(boost::json::value_to<RoleId>(boost::json::value(nullptr)), std::exception);
}

TEST(RoleId, CustomRoleSpellingABuiltInIsADifferentValue) {
  EXPECT_NE(RoleId::custom("lead"), RoleId::lead());
  // Equality and hashing must both keep the built-in and the custom "lead" apart, or the set would
  // hold two values instead of three.
  std::unordered_set<RoleId> seen = {RoleId::lead(), RoleId::custom("lead"), parse_role_id("x")};
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.contains(parse_role_id("lead")));
}

TEST(RoleId, OnlyBuiltInRolesAndTheExactDesignerPassTheBuiltInOrDesignerTest) {
  for (const RoleId& role : {RoleId::lead(), RoleId::coder(), RoleId::reviewer(),
                             RoleId::researcher(), RoleId::tester()})
    EXPECT_TRUE(role_is_builtin_or_designer(role)) << to_string(role);
  // The custom id is compared exactly, so a capital letter or one space on either side is enough
  // to fail.
  const std::pair<std::string_view, bool> customs[] = {
      {"designer", true},   {"Designer", false}, {"designer ", false},
      {" designer", false}, {"writer", false},   {"", false},
  };
  for (const auto& [id, expected] : customs)
    EXPECT_EQ(role_is_builtin_or_designer(RoleId::custom(std::string(id))), expected) << id;
}

}  // namespace
}  // namespace qb
