/*
 * Checks that permission_level_from_text takes just the three lower-case words, and gives no level
 * for a capital letter, a leading space, JSON quotes left on, or empty text.
 */
#include "core/permission/permission_level.h"

#include <gtest/gtest.h>

namespace qb::agents {
namespace {

TEST(PermissionLevel, OnlyTheThreeExactWordsAreLevels) {
  struct Case {
    std::string_view text;
    std::optional<PermissionLevel> level;
  };
  for (const Case& c :
       {Case{"careful", PermissionLevel::Careful}, Case{"balanced", PermissionLevel::Balanced},
        Case{"autonomous", PermissionLevel::Autonomous}, Case{"Autonomous", {}},
        Case{" autonomous", {}}, Case{"\"balanced\"", {}}, Case{"", {}}})
    EXPECT_EQ(permission_level_from_text(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace qb::agents
