/*
 * Sends page calls to a PluginHost and compares the answers as text. A Call object stands in for
 * the page: the host answers it, possibly from another thread, and wait() blocks the test until
 * then. The SQL tests swap pools in the shared registry between calls to see which database a
 * statement reaches. The store test writes to the settings file behind the host's back, between
 * its load and its save, and checks how the two sets of changes are merged.
 */
#include "app/plugins/plugin_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/context/permissions.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/temp_dir.h"
#include "util/rt/task.h"
#include "workspace/git/footer_sync.h"

namespace qb::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One page call whose answer the test waits for.
class Call final : public shell::PageCall {
 public:
  Call(std::string cmd, std::string args) : cmd_(std::move(cmd)), args_(std::move(args)) {}
  std::string_view command() const noexcept override { return cmd_; }
  std::string_view args_json() const noexcept override { return args_; }
  // Answers get an "ok " or "error " prefix, so a single string comparison checks both the outcome
  // and its text.
  void resolve(std::string value) override { answer("ok " + value); }
  void reject(std::string message) override { answer("error " + message); }
  // The two further strings are dropped, so a coded rejection reads the same as a plain one.
  void reject_coded(std::string message, std::string, std::string) override {
    answer("error " + message);
  }
  void send_channel(std::uint64_t, std::string) override {}

  std::string wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an answer that came before wait() is not
    // missed. The limit of 20 s turns a lost answer into a failed comparison instead of a hanging
    // test.
    if (!cv_.wait_for(lock, 20s, [&] { return answer_.has_value(); })) return "no answer";
    return *answer_;
  }

 private:
  // The answer is set under the mutex that wait() holds while testing it, so the wake-up cannot
  // fall between that test and the sleep.
  void answer(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    cv_.notify_all();
  }
  std::string cmd_, args_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

std::string run(PluginHost& host, std::string op, std::string args) {
  // The command text is built from op before op is moved into the call on the next line, so the
  // order matters. The shared pointer keeps the Call alive for an answer from another thread.
  auto call = std::make_shared<Call>("plugin:sql|" + op, std::move(args));
  host.call("sql", std::move(op), context::CallScope{}, call);
  return call->wait();
}

// Creates the schema and the project p1, which the conversations inserted later name as their
// project_id.
std::string migrated(const fs::path& file) {
  EXPECT_TRUE(db::migrate_database(file));
  auto conn = db::Connection::open_app(file);
  EXPECT_TRUE(conn && conn->exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/g', 'G')"));
  return file.string();
}

// Opens its own connection to the file, so the count does not depend on which pool the registry
// holds.
std::int64_t conversations_in(const fs::path& file) {
  auto conn = db::Connection::open_app(file);
  return conn->query_int64("SELECT count(*) FROM conversations")->value_or(-1);
}

constexpr const char* kInsert =
    R"JSON({"db":"sqlite:quillbark.db","query":"INSERT INTO conversations (id, project_id, agent_id) VALUES (?, 'p1', 'claude')","values":["%s"]})JSON";

std::string insert(const char* id) {
  std::string text = kInsert;
  // Replaces the placeholder as plain text with no JSON escaping, so the id must not contain
  // quotes or backslashes.
  text.replace(text.find("%s"), 2, id);
  return text;
}

class SqlPluginTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  rt::Runtime runtime_{2};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
};

// The start-up pool serves the page until the application's own pool takes
// its place in the map; from then on the page's statements reach that one.
TEST_F(SqlPluginTest, StatementsGoToWhicheverPoolTheMapHoldsAtTheTimeOfTheCall) {
  const fs::path first = dir_ / "first.db";
  const fs::path second = dir_ / "second.db";
  migrated(first);
  migrated(second);
  registry_->install(db::kAppDbKey, db::PoolHandle(db::PoolOptions{.path = first}));
  // No pool is passed to the host itself, just the registry, which is what lets a later install
  // redirect its statements.
  auto host = PluginHost::make({.pools = registry_});

  EXPECT_EQ(
      run(*host, "execute", insert("c0")),
      "error The database sqlite:quillbark.db is not loaded. Load it first; nothing was run.");
  EXPECT_EQ(run(*host, "load", R"({"db":"sqlite:quillbark.db"})"), R"(ok "sqlite:quillbark.db")");
  EXPECT_EQ(run(*host, "execute", insert("c1")), R"(ok {"rowsAffected":1,"lastInsertId":1})");
  registry_->install(db::kAppDbKey, db::PoolHandle(db::PoolOptions{.path = second}));
  // No second load is needed after the swap. The insert id is 1 again because this is the first
  // conversation in the second file.
  EXPECT_EQ(run(*host, "execute", insert("c2")), R"(ok {"rowsAffected":1,"lastInsertId":1})");
  EXPECT_EQ(conversations_in(first), 1);
  EXPECT_EQ(conversations_in(second), 1);
  // After the close a statement is refused although the registry still holds a pool: being loaded
  // is a state of the host, separate from the pool being there.
  EXPECT_EQ(run(*host, "close", R"({"db":"sqlite:quillbark.db"})"), "ok true");
  EXPECT_EQ(
      run(*host, "execute", insert("c3")),
      "error The database sqlite:quillbark.db is not loaded. Load it first; nothing was run.");
}

TEST_F(SqlPluginTest, ALoadBeforeTheDatabaseIsOpenWaitsForIt) {
  const fs::path file = dir_ / "quillbark.db";
  migrated(file);
  auto host = PluginHost::make({.pools = registry_});
  auto call = std::make_shared<Call>("plugin:sql|load", R"({"db":"sqlite:quillbark.db"})");
  // The call has to return while its answer is still pending, because the install that lets the
  // load finish comes later on this same thread.
  host->call("sql", "load", context::CallScope{}, call);
  // Leaves the load time to find the registry empty, so that the test covers the waiting and not
  // just a load with the pool in place.
  std::this_thread::sleep_for(300ms);
  registry_->install(db::kAppDbKey, db::PoolHandle(db::PoolOptions{.path = file}));
  EXPECT_EQ(call->wait(), R"(ok "sqlite:quillbark.db")");
  EXPECT_EQ(run(*host, "select",
                R"({"db":"sqlite:quillbark.db","query":"SELECT id FROM conversations"})"),
            "ok []");
}


// Works as run() does, but addresses the store plugin.
std::string store_op(PluginHost& host, std::string op, std::string args) {
  auto call = std::make_shared<Call>("plugin:store|" + op, std::move(args));
  host.call("store", std::move(op), context::CallScope{}, call);
  return call->wait();
}

// A file that cannot be opened gives an empty string.
std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The back end stores a project's repository binding in the page's settings
// file while the page holds it open: the page's next save lays its own
// changes over the file and keeps the binding.
TEST(StorePluginTest, APageSaveKeepsWhatTheBackEndStoredMeanwhile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> page_ops;  // after the back end's write
    const char* file_after_save;
  };
  // In the second case the page's loaded copy lacks the binding, yet saving must not remove it. In
  // the first the page's delete takes out "old", its set adds "theme", and "keep" and the binding
  // come from the file.
  const std::vector<Case> cases = {
      {"set and delete",
       {{"set", R"("key":"theme","value":"dark")"}, {"delete", R"("key":"old")"}},
       R"({"keep":1,"theme":"dark","workspace.gitRepoBinding":{"p1":"octo/game"}})"},
      {"nothing changed", {}, R"({"keep":1,"old":2,"workspace.gitRepoBinding":{"p1":"octo/game"}})"},
      // Clearing is the page's own choice: everything, the binding with it.
      {"clear then set", {{"clear", ""}, {"set", R"("key":"theme","value":"light")"}},
       R"({"theme":"light"})"},
  };
  rt::Runtime runtime{2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "quillbark.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // host loads it.
    std::ofstream(file) << R"({"keep":1,"old":2})";
    const fs::path folder = dir.path();
    auto host = PluginHost::make({.store_dir = [folder]() -> Result<fs::path> { return folder; }});
    const std::string loaded = store_op(*host, "load", R"({"path":"quillbark.json"})");
    ASSERT_EQ(loaded.rfind("ok ", 0), 0U) << loaded;
    // Cuts off the three characters "ok " and keeps the resource id as JSON text, ready to be
    // pasted into later arguments.
    const std::string rid = loaded.substr(3);
    // Takes the inside of a JSON object without braces. With rid 7 and "key":"old" it gives
    // {"rid":7,"key":"old"}, and with an empty rest just {"rid":7}.
    const auto with_rid = [&](const std::string& rest) {
      return "{\"rid\":" + rid + (rest.empty() ? "" : "," + rest) + "}";
    };

    // Must come after the load and before the save: earlier, the page would simply load the
    // binding and there would be nothing to merge.
    ASSERT_TRUE(workspace_git::store_binding_file(file, "p1", "octo/game"));
    for (const auto& [op, rest] : c.page_ops)
      ASSERT_EQ(store_op(*host, op, with_rid(rest)).rfind("ok ", 0), 0U) << op;
    EXPECT_EQ(store_op(*host, "save", with_rid("")), "ok null");
    // Both sides are parsed, so key order and spacing in the saved file do not matter.
    EXPECT_EQ(boost::json::parse(file_text(file)), boost::json::parse(c.file_after_save))
        << file_text(file);
    // The page now reads the file as saved.
    EXPECT_EQ(store_op(*host, "has", with_rid(R"("key":"workspace.gitRepoBinding")")),
              std::string("ok ") + (std::string(c.file_after_save).find("octo") != std::string::npos
                                        ? "true"
                                        : "false"));
  }
}

}  // namespace
}  // namespace qb::plugins
