#include "core/command/catalogue.h"
#include "commands/areas.h"
#include "core/command/table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cmd {
namespace {

const CatalogueEntry* row_of(std::string_view name) {
  for (const CatalogueEntry& e : catalogue())
    if (e.name == name) return &e;
  return nullptr;
}

TEST(CommandCatalogue, Holds623NamesOnceEachInSnakeCase) {
  auto list = catalogue();
  ASSERT_EQ(list.size(), 623u);
  std::set<std::string_view> seen;
  for (const CatalogueEntry& e : list) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name << " is listed twice";
    for (char c : e.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
  }
  EXPECT_EQ(list.front().name, "start_agent_session");
  EXPECT_EQ(list.back().name, "capability_host_unregister");
}

TEST(CommandCatalogue, KindsSplit589TasksWithMessage16Without18Synchronous) {
  std::map<Kind, std::size_t> count;
  for (const CatalogueEntry& e : catalogue()) {
    ++count[e.kind];
    if (e.kind == Kind::NoMessage) {
      EXPECT_EQ(e.keys, kNoKeys) << e.name << " takes no argument";
    }
  }
  EXPECT_EQ(count[Kind::WithMessage], 589u);
  EXPECT_EQ(count[Kind::NoMessage], 16u);
  EXPECT_EQ(count[Kind::Sync], 18u);
}

TEST(CommandCatalogue, EveryRowNamesAnAreaAndEveryAreaHasRows) {
  std::set<std::string_view> areas, used;
  for (const CommandArea& a : command_areas()) areas.insert(a.name);
  for (const CatalogueEntry& e : catalogue()) {
    EXPECT_TRUE(areas.contains(e.area)) << e.name << " names the unknown area " << e.area;
    used.insert(e.area);
  }
  EXPECT_EQ(used, areas);
}

// Each area alone binds only rows of its own area, each with the argument
// keys its row lists; the rest stay answered as not available.
TEST(CommandCatalogue, EachAreaBindsOnlyItsOwnRowsWithTheirKeys) {
  std::vector<std::string_view> bound;
  for (const CommandArea& area : command_areas()) {
    CommandTable table;
    area.register_commands(table);
    EXPECT_TRUE(table.problems().empty()) << area.name << ": " << table.problems().front();
    for (std::string_view name : table.implemented()) {
      const CatalogueEntry* row = row_of(name);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->area, area.name) << name << " is bound outside its area";
      EXPECT_NE(row->keys, kKeysUnknown) << name << " is bound, so its keys are known";
      EXPECT_EQ(table.keys_of(name), row->keys) << name;
      bound.push_back(name);
    }
  }
  EXPECT_FALSE(bound.empty());

  CommandTable all;
  register_all_commands(all);
  EXPECT_TRUE(all.problems().empty()) << all.problems().front();
  const std::vector<std::string_view> implemented = all.implemented();
  EXPECT_EQ(std::set<std::string_view>(implemented.begin(), implemented.end()),
            std::set<std::string_view>(bound.begin(), bound.end()));
}

}  // namespace
}  // namespace qb::cmd

namespace qb::cmd {
namespace {

class CollectingSink final : public ReplySink {
 public:
  void resolve(std::string json) override { replies.push_back(std::move(json)); }
  void reject(std::string json) override { replies.push_back(std::move(json)); }
  std::vector<std::string> replies;
};

// An unbound table answers every catalogue name with that command's own
// not-available reply, at once and exactly once.
TEST(CommandCatalogue, EveryNameDispatchesToItsOwnEntry) {
  CommandTable table;
  for (const CatalogueEntry& e : catalogue()) {
    const std::string_view name = e.name;
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_TRUE(table.dispatch(Invocation{Message{std::string(name), json::Document{}, nullptr},
                                          Reply(sink, std::string(name)),
                                          {}}));
    ASSERT_EQ(sink->replies.size(), 1u) << name;
    EXPECT_EQ(sink->replies[0], "\"" + not_available_text(name) + "\"");
  }
}

}  // namespace
}  // namespace qb::cmd
