/*
 * Checks that a store of shared objects keyed by type takes one per type and gives null for a type
 * it lacks.
 */
#include "core/managed_state.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

struct PoolRegistry {
  int size = 0;
};
struct AgentState {
  std::string name;
};

TEST(ManagedState, OneObjectPerTypeLookedUpByType) {
  ManagedState state;
  auto pools = std::make_shared<PoolRegistry>(PoolRegistry{64});
  EXPECT_TRUE(state.put(pools));
  EXPECT_FALSE(state.put(std::make_shared<PoolRegistry>(PoolRegistry{10})));
  // The refused second put leaves the first object in place: size stays 64, not 10.
  EXPECT_EQ(state.get<PoolRegistry>(), pools);
  EXPECT_EQ(state.get<PoolRegistry>()->size, 64);
  EXPECT_EQ(state.get<AgentState>(), nullptr);
}

}  // namespace
}  // namespace qb
