/*
 * Holds the command catalogue against the handlers that the areas really register, so that neither
 * can change alone. The first tests check the catalogue by itself: its size, names, kinds and
 * areas. The next ones register the areas in command tables and compare argument keys and record
 * members with the catalogue rows. The last dispatches each name through an empty table.
 */
#include "core/command/catalogue.h"
#include "commands/areas.h"
#include "core/command/table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qb::cmd {
namespace {

// Returns a pointer into the catalogue's own rows, so it relies on catalogue() handing out a view
// of lasting storage. Null means that the name has no row.
const CatalogueEntry* row_of(std::string_view name) {
  for (const CatalogueEntry& e : catalogue())
    if (e.name == name) return &e;
  return nullptr;
}

// Null means undeclared, which as_catalogue_writes turns into "unknown" and the record test skips.
const CatalogueRecord* record_of(std::string_view name) {
  for (const CatalogueRecord& r : catalogue_records())
    if (r.name == name) return &r;
  return nullptr;
}

// Splits at white space. Runs of spaces count as one, and an empty text gives no words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One handler key ("opts:SessionOptsPayload") as the catalogue may write it
// (`written`): a record the catalogue does not declare is unknown there, and
// a channel's messages are the catalogue's to type (the back end's channels
// carry any JSON).
std::string as_catalogue_writes(const std::string& key, const std::string& written) {
  // For opts:SessionOptsPayload the colon is at 4, so head is "opts:" and the rest is the type.
  const std::size_t colon = key.find(':');
  const std::string head = key.substr(0, colon + 1);
  // The untyped channel matches any channel type under the same argument name. Returning the
  // catalogue's own text makes the later comparison succeed.
  if (key.substr(colon + 1) == "Channel<unknown>" && written.starts_with(head + "Channel<") &&
      written.ends_with(">"))
    return written;
  std::string out = head;
  // Walks the type, treating letters and digits as names and copying everything else as it is. If
  // Foo is not declared, opts:Foo[] becomes opts:unknown[].
  for (std::size_t i = colon + 1; i < key.size();) {
    std::size_t end = i;
    while (end < key.size() && std::isalnum(static_cast<unsigned char>(key[end]))) ++end;
    const std::string name = key.substr(i, end - i);
    // No name starts here, so one character is copied. Without advancing i the loop would not end.
    if (name.empty()) {
      out += key[i++];
      continue;
    }
    // A capital first letter marks a record name, so lower-case types such as string pass through
    // unchanged.
    const bool undeclared =
        std::isupper(static_cast<unsigned char>(name[0])) && name != "Channel" && !record_of(name);
    out += undeclared ? "unknown" : name;
    i = end;
  }
  return out;
}

std::string as_catalogue_writes_keys(std::string_view handler_keys, std::string_view written) {
  // Keys are paired by position. A handler key with no partner stays as it is, so a differing
  // number of keys still shows up as a mismatch.
  const std::vector<std::string> keys = words(handler_keys), there = words(written);
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    out += (i ? " " : "") + (i < there.size() && keys[i].find(':') != std::string::npos
                                 ? as_catalogue_writes(keys[i], there[i])
                                 : keys[i]);
  return out;
}

TEST(CommandCatalogue, Holds623NamesOnceEachInSnakeCase) {
  auto list = catalogue();
  // A new command changes this number and also one of the three counts by kind below, which add up
  // to it: 589 + 16 + 18 = 623.
  ASSERT_EQ(list.size(), 623u);
  std::set<std::string_view> seen;
  for (const CatalogueEntry& e : list) {
    // insert reports false when the name is already in the set.
    EXPECT_TRUE(seen.insert(e.name).second) << e.name << " is listed twice";
    for (char c : e.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
  }
  // The first and last names pin down the ends of the list, so a row added at either end fails
  // here.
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
  // Comparing the whole sets also catches an area that has no rows, which the check inside the
  // loop cannot see.
  EXPECT_EQ(used, areas);
}

// Each area alone binds only rows of its own area, each with the argument
// keys its row lists; the rest stay answered as not available.
TEST(CommandCatalogue, EachAreaBindsOnlyItsOwnRowsWithTheirKeys) {
  std::vector<std::string_view> bound;
  for (const CommandArea& area : command_areas()) {
    // A fresh table for each area shows which area bound a command. One shared table would hide
    // that.
    CommandTable table;
    area.register_commands(table);
    EXPECT_TRUE(table.problems().empty()) << area.name << ": " << table.problems().front();
    for (std::string_view name : table.implemented()) {
      const CatalogueEntry* row = row_of(name);
      // A fatal check, because the lines after it read through the pointer.
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->area, area.name) << name << " is bound outside its area";
      EXPECT_NE(row->keys, kKeysUnknown) << name << " is bound, so its keys are known";
      // The handler's keys are first rewritten in the catalogue's terms, so only real differences
      // in name, type, order or number remain.
      EXPECT_EQ(as_catalogue_writes_keys(table.keys_of(name), row->keys), row->keys) << name;
      bound.push_back(name);
    }
  }
  // Without this, areas that bind nothing would pass the loop above unchecked.
  EXPECT_FALSE(bound.empty());

  CommandTable all;
  register_all_commands(all);
  EXPECT_TRUE(all.problems().empty()) << all.problems().front();
  // Kept in a variable because both iterators below must come from the same vector.
  const std::vector<std::string_view> implemented = all.implemented();
  // Registering all areas together must bind the same names as registering them one by one. Sets
  // are used because the order does not matter.
  EXPECT_EQ(std::set<std::string_view>(implemented.begin(), implemented.end()),
            std::set<std::string_view>(bound.begin(), bound.end()));
}

// A record the catalogue declares lists the members its handler's record
// reads, so that the front end's type of it is the one the back end decodes.
TEST(CommandCatalogue, DeclaredRecordsMatchTheRecordsTheirHandlersRead) {
  CommandTable all;
  register_all_commands(all);
  std::set<std::string_view> read;
  // Goes from the handlers to the catalogue. Records that the catalogue does not declare are
  // skipped, as there is nothing to compare them with.
  for (std::string_view name : all.implemented())
    for (const auto& [record, members] : all.records_of(name))
      if (const CatalogueRecord* declared = record_of(record)) {
        EXPECT_EQ(declared->members, members) << record << ", read by " << name;
        read.insert(declared->name);
      }
  // The other direction: a declared record that no handler reads fails, so unused declarations
  // cannot stay behind.
  for (const CatalogueRecord& r : catalogue_records())
    EXPECT_TRUE(read.contains(r.name)) << r.name << " is read by no bound command";
}

}  // namespace
}  // namespace qb::cmd

namespace qb::cmd {
namespace {

// Puts resolved and rejected replies in one list, so a size of one proves a single answer of
// either sort.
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
    // Read straight after dispatch without waiting, so the reply must already be there. The check
    // is fatal because the next line reads the first element.
    ASSERT_EQ(sink->replies.size(), 1u) << name;
    // The reply is a JSON string. The quotes are added by hand, which works as long as the text
    // has nothing to escape.
    EXPECT_EQ(sink->replies[0], "\"" + not_available_text(name) + "\"");
  }
}

}  // namespace
}  // namespace qb::cmd
