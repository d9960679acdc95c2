#include "core/command/reply_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/areas.h"
#include "core/command/catalogue.h"
#include "core/command/table.h"
#include "util/json/record.h"

namespace qb::cmd {
namespace {

enum class Mood { Calm, Busy };
QB_JSON_ENUM(Mood, {Mood::Calm, "calm"}, {Mood::Busy, "busy-now"})

struct Leaf {
  std::string id;
  std::optional<std::int64_t> size;
  std::optional<std::string> note;
};
QB_JSON_RECORD(Leaf, field("id", &Leaf::id), field("size", &Leaf::size),
               field("note", &Leaf::note).omit_if_none())

struct Tree {
  std::vector<Leaf> leaves;
  std::map<std::string, Mood> moods;
  std::vector<std::optional<double>> weights;
  bool kind_of = false;
};
QB_JSON_RECORD(Tree, field("leaves", &Tree::leaves), field("moods", &Tree::moods),
               field("weights", &Tree::weights), field("kind-of", &Tree::kind_of))

// A type the front end declares in a file of its own.
struct Outside {};
[[maybe_unused]] constexpr std::pair<std::string_view, std::string_view> qb_ts_import(
    json::Tag<Outside>) {
  return {"Outside", "./outside.gen"};
}

namespace other {
struct Leaf {
  int x = 0;
};
QB_JSON_RECORD(Leaf, field("x", &Leaf::x))
}  // namespace other

TEST(ReplyTypes, DescribeRecordsEnumsAndContainersAsTheWriterWritesThem) {
  TsTypes types;
  EXPECT_EQ(ts_type<void>(types), "null");
  EXPECT_EQ(ts_type<std::optional<std::vector<std::string>>>(types), "string[] | null");
  EXPECT_EQ(ts_type<Tree>(types), "Tree");
  ASSERT_EQ(types.interfaces.size(), 2u);
  EXPECT_EQ(
      types.interfaces["Leaf"].text,
      "export interface Leaf {\n  id: string;\n  size: number | null;\n  note?: string;\n}\n");
  EXPECT_EQ(types.interfaces["Tree"].text,
            "export interface Tree {\n"
            "  leaves: Leaf[];\n"
            "  moods: Record<string, \"calm\" | \"busy-now\">;\n"
            "  weights: (number | null)[];\n"
            "  \"kind-of\": boolean;\n"
            "}\n");
  EXPECT_TRUE(types.conflicts.empty());
  EXPECT_TRUE(types.imports.empty());

  EXPECT_EQ(ts_type<std::vector<std::optional<Outside>>>(types), "(Outside | null)[]");
  EXPECT_EQ(
      types.imports,
      (std::map<std::string, std::set<std::string>, std::less<>>{{"./outside.gen", {"Outside"}}}));
  EXPECT_EQ(types.interfaces.size(), 2u);

  ts_type<other::Leaf>(types);
  EXPECT_EQ(types.conflicts, std::vector<std::string>{"Leaf"});
}

// The reply types of the bound commands as the front end reads them, in
// catalogue order, after the interfaces of every record they hold.
std::string render(const CommandTable& table, TsTypes& types) {
  std::string replies;
  for (const CatalogueEntry& e : catalogue())
    if (ReplyTypeFn reply = table.reply_type_of(e.name))
      replies += "  " + std::string(e.name) + ": " + reply(types) + ";\n";
  std::string out =
      "// Written from the back end's reply records; do not edit. The back end's test\n"
      "// ReplyTypes.MatchTheFrontEndsFile checks this file, and rewrites it when run\n"
      "// with QUILLBARK_TEST_WRITE_REPLY_TYPES=1.\n";
  for (const auto& [file, names] : types.imports) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    out += "import type { " + list + " } from \"" + file + "\";\n";
  }
  for (const auto& [name, interface] : types.interfaces) out += "\n" + interface.text;
  out += "\nexport interface CommandReplies {\n" + replies + "}\n";
  return out;
}

TEST(ReplyTypes, MatchTheFrontEndsFile) {
  CommandTable table;
  register_all_commands(table);
  TsTypes types;
  const std::string expected = render(table, types);
  EXPECT_TRUE(types.conflicts.empty()) << "two records are named " << types.conflicts.front();

  const std::filesystem::path path =
      std::filesystem::path(QB_SOURCE_DIR) / "frontend" / "src" / "replies.gen.ts";
  if (const char* write = std::getenv("QUILLBARK_TEST_WRITE_REPLY_TYPES");
      write && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << expected;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string actual{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(actual, expected) << path << " is out of date: run this test with "
                              << "QUILLBARK_TEST_WRITE_REPLY_TYPES=1 to rewrite it";
}

}  // namespace
}  // namespace qb::cmd
