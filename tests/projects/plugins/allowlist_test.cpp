// The plug-in allowlist: its file format, and the load that holds the
// installed rows of a real migrated database against a real file and real
// executables in a temporary folder.

#include "projects/plugins/allowlist.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/migrate.h"
#include "db/pool.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::plugins {
namespace {

namespace fs = std::filesystem;

// Both entry forms end in the same type: an object with named fields, or an array of three strings
// in the order plug-in, agent, path. Unknown fields such as note are skipped.
TEST(AllowlistFormat, ReadsBothEntryFormsAndRefusesTheWholeFileOnAnyBreak) {
  auto good = parse_allowlist(
      R"([{"pluginId":"p","agentId":"claude","executablePath":"/x","args":["-v"],)"
      R"("env":{"B":"2","A":"1"},"note":"ignored"},)"
      R"(["q","codex","/y"],{"pluginId":"r","agentId":"","executablePath":"","env":null}])");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 3u);
  EXPECT_EQ((*good)[0],
            (AllowListEntry{"p",
                            "claude",
                            "/x",
                            {"-v"},
                            std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}}));
  // An absent env stays distinct from a given one: the short form and an explicit null both yield
  // nullopt, while an object yields a map. Missing args become an empty list.
  EXPECT_EQ((*good)[1], (AllowListEntry{"q", "codex", "/y", {}, std::nullopt}));
  // Empty strings pass the parser. It checks that the fields are present and of the right type,
  // not that they name something.
  EXPECT_EQ((*good)[2], (AllowListEntry{"r", "", "", {}, std::nullopt}));
  // An empty list is a valid file with no entries, which is not the same result as a file that
  // fails to parse.
  EXPECT_EQ(parse_allowlist("[]")->size(), 0u);

  // The last text begins with a sound entry and is still refused as a whole, so a damaged file
  // cannot yield a partial list.
  const char* broken[] = {
      R"({"pluginId":"p","agentId":"a","executablePath":"/x"})",                  // not an array
      R"([{"pluginId":"p","executablePath":"/x"}])",                              // agentId missing
      R"([{"pluginId":"p","agentId":"a","agentId":"b","executablePath":"/x"}])",  // a key twice
      R"([{"pluginId":"p","agentId":"a","executablePath":7}])",                   // wrong type
      R"([{"pluginId":"p","agentId":"a","executablePath":"/x","args":[1]}])",     // wrong type
      R"([{"pluginId":"p","agentId":"a","executablePath":"/x","env":{"A":1}}])",  // wrong type
      R"([{"pluginId":"p","agentId":"a","executablePath":"/x"}] [])",             // text after
      R"([["p","a"]])",                                                           // short array
      R"([{"pluginId":"p","agentId":"a","executablePath":"/x"},3])",              // one bad entry
  };
  for (const char* text : broken) EXPECT_FALSE(parse_allowlist(text)) << text;
}

// Gives the tests a migrated database, three small files to act as executables, and a path for the
// allowlist. The allowlist itself does not exist until a test writes it, so a test that skips this
// step runs the load without a file.
class AllowlistLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    fs::create_directories(dir_ / "bin");
    // Two of the names differ in case alone. Both have to exist, so that the row naming Srv is
    // refused for its spelling and not for a missing file. This needs a file system that tells the
    // two apart.
    for (const char* name : {"srv", "other", "Srv"})
      std::ofstream(dir_ / "bin" / name) << "#!/bin/sh\n";
  }
  // A fatal assertion in a helper ends the helper, not the test that called it, so a test goes on
  // after a failed statement.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  // The values are pasted into the SQL text, so none may contain an apostrophe. The row id joins
  // plug-in, agent and kind, which lets one plug-in be installed for several agents without a
  // clash of ids. The fixed version 1.2.0 comes back in the expected results.
  void install(const std::string& id, const std::string& agent, const std::string& path,
               const std::string& manifest = "{}", const std::string& kind = "mcp_server") {
    exec(
        "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, plugin_version, "
        "executable_path, manifest_json, kind) VALUES ('" +
        id + agent + kind + "', '" + agent + "', '" + id + "', 'x', '1.2.0', '" + path + "', '" +
        manifest + "', '" + kind + "')");
  }
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // text is on disk before the load reads it.
  void write_allowlist(const std::string& text) { std::ofstream(file_) << text; }
  // Blocks the test's own thread until the asynchronous load has finished.
  AllowedPlugins load(const std::string& agent) {
    return rt::block_on(load_allowed_plugins(pool_, agent, file_));
  }
  std::string bin(const std::string& name) { return (dir_ / "bin" / name).string(); }

  // The order of these members matters: the pool and the allowlist path are built from the folder,
  // so it is declared first and destroyed last. The pool is constructed before SetUp migrates the
  // database, so no query may run earlier than that.
  test::TempDir dir_;
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}};
  fs::path file_ = dir_ / "allowlist.json";
};

// The installed rows drive the load, not the file. The file lists p for claude, but the row
// belongs to codex, so claude gets neither an accepted plug-in nor a failure.
TEST_F(AllowlistLoad, AnAgentWithoutRowsGetsNothingWhateverTheFileHolds) {
  write_allowlist(R"([{"pluginId":"p","agentId":"claude","executablePath":"/x"}])");
  install("p", "codex", bin("srv"));
  auto got = load("claude");
  EXPECT_TRUE(got.allowed.empty());
  EXPECT_TRUE(got.failed.empty());
}

// Seven rows are judged against one file. Both result lists are compared in order, which here is
// the order of installation.
TEST_F(AllowlistLoad, EveryRowIsAcceptedOrRefusedWithItsReason) {
  install("ok", "claude", bin("srv"), R"({"executable":{"args":["--stdio"],"env":{"K":"m"}}})");
  install("fromfile", "claude", bin("other"), R"({"executable":{"args":["a"]}})");
  install("unlisted", "claude", bin("srv"));
  install("bundle", "claude", "", "{}", "tool_bundle");
  install("gone", "claude", bin("deleted"));
  install("case", "claude", bin("Srv"));
  install("twice", "claude", bin("srv"));
  // The temporary paths are known only at run time, so the JSON is put together from pieces. They
  // go in unescaped and must hold no quotes or backslashes. The entry for unlisted names codex,
  // and twice is listed with two different paths.
  write_allowlist(
      "[" + std::string(R"({"pluginId":"ok","agentId":"claude","executablePath":")") + bin("srv") +
      R"(","env":{"K":"file"}},)" +
      R"({"pluginId":"fromfile","agentId":"claude","executablePath":")" + bin("other") +
      R"(","env":{"E":"file"}},)" +
      R"({"pluginId":"unlisted","agentId":"codex","executablePath":")" + bin("srv") +
      R"("},{"pluginId":"gone","agentId":"claude","executablePath":")" + bin("deleted") +
      R"("},{"pluginId":"case","agentId":"claude","executablePath":")" + bin("srv") +
      R"("},{"pluginId":"twice","agentId":"claude","executablePath":")" + bin("srv") +
      R"("},{"pluginId":"twice","agentId":"claude","executablePath":")" + bin("other") + R"("}])");
  auto got = load("claude");
  // Arguments come from the manifest. For ok both sides set K and the manifest's value "m" wins
  // over "file"; fromfile has no env in its manifest, so the file's env is used.
  std::vector<AllowedPlugin> want{
      {"ok", "1.2.0", "claude", bin("srv"), {"--stdio"}, {{"K", "m"}}},
      {"fromfile", "1.2.0", "claude", bin("other"), {"a"}, {{"E", "file"}}},
  };
  EXPECT_EQ(got.allowed, want);
  // The executable is looked for before the list is consulted: bundle is not in the file either,
  // yet its reason is the missing path. For twice the later entry counts, so the row is refused
  // although the first entry matches it.
  std::vector<AllowListFailure> failed{
      {"unlisted", bin("srv"),
       "plugin 'unlisted' not in allow-list for agent 'claude' (run plugin reinstall to refresh "
       "allowlist.json)"},
      {"bundle", "", "executable not found at "},
      {"gone", bin("deleted"), "executable not found at " + bin("deleted")},
      {"case", bin("Srv"),
       "executable_path mismatch: allowlist has '" + bin("srv") + "' but DB has '" + bin("Srv") +
           "'"},
      {"twice", bin("srv"),
       "executable_path mismatch: allowlist has '" + bin("other") + "' but DB has '" + bin("srv") +
           "'"},
  };
  EXPECT_EQ(got.failed, failed);
}

TEST_F(AllowlistLoad, AMissingOrDamagedFileRefusesEveryRowAsNotListed) {
  install("p", "claude", bin("srv"));
  const std::string reason =
      "plugin 'p' not in allow-list for agent 'claude' (run plugin reinstall to refresh "
      "allowlist.json)";
  // The empty text stands for no file at all, the second lacks required fields, and the third
  // holds a byte that is not valid UTF-8. The reason is the same for the three, so it does not
  // reveal which problem the file had.
  for (const std::string& text :
       {std::string(), std::string("[{\"pluginId\":\"p\"}]"), std::string("[\"\xff\"]")}) {
    fs::remove(file_);
    if (!text.empty()) write_allowlist(text);
    auto got = load("claude");
    EXPECT_TRUE(got.allowed.empty()) << text;
    ASSERT_EQ(got.failed.size(), 1u) << text;
    EXPECT_EQ(got.failed[0].reason, reason) << text;
  }
  // A folder in the file's place reads as no file.
  fs::remove(file_);
  // The last round's file has to be removed first, because a folder cannot be created over it.
  fs::create_directories(file_);
  EXPECT_EQ(load("claude").failed.at(0).reason, reason);
}

// The load has no separate error result, so a query that fails is reported as an entry in the
// failed list. No row was read, which is why id and path are empty, and the reason starts with the
// name of the query.
TEST_F(AllowlistLoad, AFailedQueryIsOneFailureWithoutIdOrPath) {
  exec("DROP TABLE plugin_installs");
  auto got = load("claude");
  EXPECT_TRUE(got.allowed.empty());
  ASSERT_EQ(got.failed.size(), 1u);
  EXPECT_EQ(got.failed[0].plugin_id, "");
  EXPECT_EQ(got.failed[0].executable_path, "");
  EXPECT_TRUE(got.failed[0].reason.starts_with("SELECT plugin_installs: ")) << got.failed[0].reason;
}

}  // namespace
}  // namespace qb::plugins
