/*
 * Checks that a seat key gives the role named before its first colon, or by the whole key without
 * one. That word is matched exactly: "lead:a:b" is the lead, "Coder" is custom and ":coder" has an
 * empty id.
 */
#include "core/role_id/seat_key.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::agents {
namespace {

TEST(SeatKey, TheRoleIsTheWordBeforeTheFirstColon) {
  struct Case {
    std::string key;
    RoleId role;
  } cases[] = {
      {"coder", RoleId::coder()},
      {"coder:lane-2", RoleId::coder()},
      {"lead:a:b", RoleId::lead()},
      {"reviewer", RoleId::reviewer()},
      {"researcher:x", RoleId::researcher()},
      {"tester:", RoleId::tester()},
      {"Coder", RoleId::custom("Coder")},
      {":coder", RoleId::custom("")},
      {"", RoleId::custom("")},
      {"designer:claude", RoleId::custom("designer")},
      {" lead", RoleId::custom(" lead")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(role_id_from_seat_key(c.key), c.role) << "'" << c.key << "'";
}

}  // namespace
}  // namespace qb::agents
