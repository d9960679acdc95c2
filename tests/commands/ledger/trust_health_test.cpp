/*
 * Runs the ledger commands for trust and health against a database file in a temporary folder, and
 * the save command against a fake dialog. SetUp migrates the file, adds two projects, puts the
 * pool registry and the dialog into the shell and binds the commands. A call parses its arguments,
 * dispatches them through the table and blocks until a sink receives the reply, which rows_of and
 * error_of decode as success or failure. Tests write ledger rows straight through the pool and
 * then compare ids, JSON or error texts.
 */
#include "commands/ledger/trust_health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/db/migrate.h"
#include "lib/command/table.h"
#include "support/temp_dir.h"

namespace qb::ledger {
namespace {

using namespace std::chrono_literals;

// Holds one reply. The json member is the result when ok is true and the JSON form of the error
// otherwise.
struct Answer {
  bool ok = false;
  std::string json;
};

// Collects the reply to one dispatched command, which may arrive on another thread. The first
// resolve or reject is kept and later ones are ignored.
class OneReplySink final : public cmd::ReplySink {
 public:
  void resolve(std::string json) override { add({true, std::move(json)}); }
  void reject(std::string json) override { add({false, std::move(json)}); }

  std::optional<Answer> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a reply that came before the wait began as well as spurious wakeups.
    // After 10 s the result is nullopt, so a command that never replies fails the test instead of
    // hanging it.
    if (!cv_.wait_for(lock, 10s, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
  }

 private:
  void add(Answer a) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

class TestShell final : public cmd::Shell {
 public:
  ManagedState managed;
  const ManagedState& state() const override { return managed; }
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t) override { return nullptr; }
};

// One ledger row to insert. The payload is stored as raw text, so a test can also store something
// that is not JSON.
struct Row {
  std::string id, project, type, recorded_at, payload;
};

// Stands in for the save dialog. An empty answer means the user cancelled; asked keeps the latest
// request and stays empty until pick is called; breaks makes pick throw after it has recorded the
// request.
class FakeDialog final : public SaveFileDialog {
 public:
  std::optional<std::string> answer;
  std::optional<Request> asked;
  bool breaks = false;
  std::optional<std::string> pick(const Request& r) override {
    asked = r;
    if (breaks) throw std::runtime_error("the dialog went away");
    return answer;
  }
};

class TrustHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migration has to come first, because it creates the tables that the insert below and the
    // commands use.
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
      return c.exec(
          "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
          "('p2', 'Two', '/tmp/two')");
    }));
    // Commands find their pool through this key, so a test can change what they get by installing
    // another pool under it or by clearing the registry.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    // The explicit type registers the fake as a SaveFileDialog rather than as a FakeDialog.
    ASSERT_TRUE(shell_->managed.put<SaveFileDialog>(dialog_));
    bind_trust_health_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // Each call gets a fresh sink, so replies cannot mix. A missing reply is recorded as a failure
  // and yields a default Answer with ok false, since ASSERT cannot be used in a function that
  // returns a value.
  Answer call(const std::string& name, std::string_view args) {
    auto doc = json::parse_document(args);
    EXPECT_TRUE(doc) << args;
    auto sink = std::make_shared<OneReplySink>();
    EXPECT_TRUE(table_.dispatch(
        cmd::Invocation{cmd::Message{name, std::move(*doc), shell_}, cmd::Reply(sink, name), {}}));
    auto answer = sink->wait();
    EXPECT_TRUE(answer) << name << " never replied";
    return answer.value_or(Answer{});
  }
  std::vector<LedgerRow> rows_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    auto rows = json::from_value<std::vector<LedgerRow>>(json::parse(a.json).value());
    EXPECT_TRUE(rows) << a.json;
    return rows.value_or(std::vector<LedgerRow>{});
  }
  // Decodes the error from its JSON string, so tests can compare the plain text without quotes or
  // escapes.
  std::string error_of(const std::string& name, std::string_view args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    auto text = json::from_value<std::string>(json::parse(a.json).value());
    EXPECT_TRUE(text) << a.json;
    return text.value_or("");
  }

  // Writes the rows in one transaction and in the given order. A failing bind or run returns
  // before the commit. The order matters to tests that give several rows the same recorded_at.
  void insert(const std::vector<Row>& rows) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(c));
      for (const Row& r : rows) {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("INSERT INTO planning_ledger (id, project_id, event_type, "
                                   "actor, recorded_at, payload_json) VALUES (?1, ?2, ?3, "
                                   "'system', ?4, ?5)"));
        TRY(s.bind(1, r.id));
        TRY(s.bind(2, r.project));
        TRY(s.bind(3, r.type));
        TRY(s.bind(4, r.recorded_at));
        TRY(s.bind(5, r.payload));
        TRY(s.run());
      }
      return tx.commit();
    }));
  }
  std::int64_t count() {
    return **pool_.run_sync(
        [](db::Connection& c) { return c.query_int64("SELECT count(*) FROM planning_ledger"); });
  }

  // Keeps the order of the rows, so comparing ids checks the sorting too.
  static std::vector<std::string> ids(const std::vector<LedgerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  test::TempDir dir_;
  // Members are initialized in the order of declaration: the path needs dir_, and the pool below
  // needs the path.
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  std::shared_ptr<FakeDialog> dialog_ = std::make_shared<FakeDialog>();
  cmd::CommandTable table_;
};

TEST_F(TrustHealthTest, TrustClaimsCountDecisionsWithAVerdictAfterTheNewestRunStart) {
  // A project without a run start is no error: the reply has nulls and an empty list.
  Answer none = call("ledger_trust_claims", R"({"projectId":"p1"})");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, R"({"run_started_at":null,"run_id":null,"rows":[]})");

  // The newest run start is "run" at 10:00:00. Two decisions share that second, and only the one
  // inserted after it counts, so insertion order settles the tie. A decision also needs a JSON
  // payload with a verdict that is not null; false is a verdict, so "later" stays. The wedge row
  // and the row of p2 drop out by type and project.
  insert({{"old-run", "p1", "run_started", "2024-01-01 09:00:00", R"({"run_id":"r1"})"},
          {"before-new", "p1", "decision", "2024-01-01 09:30:00", R"({"verdict":"pass"})"},
          {"same-second-before", "p1", "decision", "2024-01-01 10:00:00", R"({"verdict":"ok"})"},
          {"run", "p1", "run_started", "2024-01-01 10:00:00", R"({"run_id":7})"},
          {"same-second-after", "p1", "decision", "2024-01-01 10:00:00", R"({"verdict":"ok"})"},
          {"null-verdict", "p1", "decision", "2024-01-01 11:00:00", R"({"verdict":null})"},
          {"no-verdict", "p1", "decision", "2024-01-01 11:00:00", R"({"x":1})"},
          {"not-json", "p1", "decision", "2024-01-01 11:00:00", "verdict"},
          {"wedge", "p1", "wedge", "2024-01-01 11:00:00", R"({"verdict":"x"})"},
          {"later", "p1", "decision", "2024-01-01 12:00:00", R"({"verdict":false})"},
          {"elsewhere", "p2", "decision", "2024-01-01 12:00:00", R"({"verdict":"x"})"}});
  Answer a = call("ledger_trust_claims", R"({"projectId":"p1"})");
  ASSERT_TRUE(a.ok) << a.json;
  auto env = json::from_value<TrustClaimsEnvelope>(json::parse(a.json).value());
  ASSERT_TRUE(env) << a.json;
  EXPECT_EQ(env->run_started_at, "2024-01-01 10:00:00");
  // The payload holds the number 7, but the id comes back as text.
  EXPECT_EQ(env->run_id, "7");
  EXPECT_EQ(ids(env->rows), (std::vector<std::string>{"same-second-after", "later"}));

  // A run start with an unreadable payload still moves the boundary. Its run id is null, and the
  // decisions of the day before now lie ahead of it, so no rows remain.
  insert({{"bad-payload-run", "p1", "run_started", "2024-01-02 00:00:00", "not json"}});
  Answer b = call("ledger_trust_claims", R"({"projectId":"p1"})");
  EXPECT_EQ(b.json, R"({"run_started_at":"2024-01-02 00:00:00","run_id":null,"rows":[]})");
}

TEST_F(TrustHealthTest, HealthActivityLeavesOutOnlyTheBookkeepingShapes) {
  // Of the twelve rows, four match a bookkeeping shape: provenance, seam-committed,
  // ladder-deferred and held-repair. For history-never-advanced the case member decides: committed
  // is hidden without a case and deferred with one, so their counterparts stay. Rows without an
  // arm, without a needed state or without valid JSON match no shape and are listed. With the
  // stall row and the p2 row also gone, six are left, newest first.
  insert({{"provenance", "p1", "system", "2024-01-01 10:00:01",
           R"({"arm":"turn-provenance","state":"x"})"},
          {"seam-committed", "p1", "system", "2024-01-01 10:00:02",
           R"({"arm":"history-never-advanced","state":"committed"})"},
          {"seam-refused", "p1", "system", "2024-01-01 10:00:03",
           R"({"arm":"history-never-advanced","state":"refused"})"},
          {"ladder-committed", "p1", "system", "2024-01-01 10:00:04",
           R"({"arm":"history-never-advanced","state":"committed","case":"c"})"},
          {"ladder-deferred", "p1", "system", "2024-01-01 10:00:05",
           R"({"arm":"history-never-advanced","state":"deferred","case":"c"})"},
          {"deferred-no-case", "p1", "system", "2024-01-01 10:00:06",
           R"({"arm":"history-never-advanced","state":"deferred"})"},
          {"held-repair", "p1", "wedge", "2024-01-01 10:00:07",
           R"({"arm":"verification-view-held","state":"repair-intent"})"},
          {"ordered-no-state", "p1", "wedge", "2024-01-01 10:00:08",
           R"({"arm":"ordered-integration-defer"})"},
          {"no-arm", "p1", "wedge", "2024-01-01 10:00:09", R"({"state":"deferred"})"},
          {"not-json", "p1", "wedge", "2024-01-01 10:00:10", "arm"},
          {"other-type", "p1", "stall", "2024-01-01 10:00:11", "{}"},
          {"other-project", "p2", "wedge", "2024-01-01 10:00:12", "{}"}});
  EXPECT_EQ(ids(rows_of("ledger_list_health_activity",
                        R"({"projectId":"p1","eventTypes":["system","wedge"]})")),
            (std::vector<std::string>{"not-json", "no-arm", "ordered-no-state", "deferred-no-case",
                                      "ladder-committed", "seam-refused"}));
  // Paging starts from the newest listed row: offset 1 skips "not-json" and limit 2 takes the next
  // two.
  EXPECT_EQ(
      ids(rows_of("ledger_list_health_activity",
                  R"({"projectId":"p1","eventTypes":["system","wedge"],"limit":2,"offset":1})")),
      (std::vector<std::string>{"no-arm", "ordered-no-state"}));
  // An empty list of types is a valid request that matches nothing, whereas a missing list is an
  // argument error.
  Answer empty = call("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":[]})");
  EXPECT_EQ(empty.json, "[]");
  EXPECT_TRUE(error_of("ledger_list_health_activity", R"({"projectId":"p1"})")
                  .starts_with("invalid args `eventTypes`"));
}

TEST_F(TrustHealthTest, LedgerCommandsReportFailuresUnderTheirPrefixes) {
  // Without the table the first query of each command fails. For the trust claims that is the
  // search for the run start, which is why its prefix names the run boundary.
  ASSERT_TRUE(
      pool_.run_sync([](db::Connection& c) { return c.exec("DROP TABLE planning_ledger"); }));
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "resolve run boundary: no such table: planning_ledger");
  EXPECT_EQ(error_of("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":["wedge"]})"),
            "list health activity: no such table: planning_ledger");
  // With no pool registered the command fails before its first query, so the message has no step
  // prefix.
  registry_->pools.clear();
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "quillbark.db connection not initialized");
}

TEST_F(TrustHealthTest, ASaturatedPoolFailsWithThePrefixAndTheTimeOutText) {
  // Replaces the fixture's pool with one that has a single connection. As long as held keeps that
  // connection, a command waits 50 ms for it and then fails, so held has to outlive both calls.
  db::PoolHandle tight{
      db::PoolOptions{.path = path_, .max_connections = 1, .acquire_timeout = 50ms}};
  registry_->install(db::kAppDbKey, tight);
  auto held = tight.acquire_blocking();
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "resolve run boundary: pool timed out while waiting for an open connection");
  EXPECT_EQ(error_of("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":["wedge"]})"),
            "list health activity: pool timed out while waiting for an open connection");
}

TEST(BookkeepingShapes, TheBuiltInTableParsesInOrderAndABrokenOneIsRefused) {
  const auto& shapes = health_bookkeeping_shapes();
  // ASSERT stops the test here when the size is wrong, because the checks below index up to 6.
  ASSERT_EQ(shapes.size(), 7u);
  EXPECT_EQ(shapes[0].arm, "turn-provenance");
  // A shape without a state matches on its arm alone, whatever state the row has.
  EXPECT_FALSE(shapes[0].state);
  EXPECT_EQ(shapes[3].case_test, "present");
  EXPECT_EQ(shapes[6].state, "repair-intent");
  // One entry with an arm of the wrong type is enough to refuse the whole table.
  EXPECT_EQ(parse_bookkeeping_shapes(R"([{"arm":1}])").error().message(), kShapesInvalidText);
}

TEST_F(TrustHealthTest, SaveMarkdownWritesOnlyMarkdownFilesAtFullPaths) {
  // Doubled braces are literal ones for fmt. The values go into the JSON unescaped, so they must
  // not contain quotes or backslashes.
  auto save = [&](std::string_view contents, std::string_view name) {
    return call("health_save_markdown",
                fmt::format(R"({{"contents":"{}","suggestedName":"{}"}})", contents, name));
  };
  // The fake has no answer yet, which means cancelled: the command succeeds with null instead of
  // reporting an error.
  Answer cancelled = save("# hi", "health.md");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  ASSERT_TRUE(dialog_->asked);
  EXPECT_EQ(dialog_->asked->filter_name, "Markdown");
  EXPECT_EQ(dialog_->asked->extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_EQ(dialog_->asked->suggested_name, "health.md");

  // The upper-case ending is accepted as markdown, and the space in the name matters for the file
  // URL below.
  const auto target = dir_ / "Health Report.MD";
  dialog_->answer = target.string();
  Answer ok = save("# one", "x.md");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(json::from_value<std::string>(json::parse(ok.json).value()).value(), target.string());
  // The same target written as a file URL: %20 is decoded to the space, so this save hits the
  // existing file. Reading back just "# two" shows that the content is replaced, not appended.
  dialog_->answer = "file://" + (dir_ / "Health%20Report.MD").string();
  ASSERT_TRUE(save("# two", "x.md").ok);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# two");

  // The ending is checked for a name with another extension and for one with none. A relative path
  // and a scheme other than file are refused although both end in .md. The last row passes those
  // checks and fails in the write itself, as the missing folder is not created.
  const std::pair<std::string, std::string> refused[] = {
      {(dir_ / "notes.txt").string(), "Only a markdown file can be saved there."},
      {(dir_ / "notes").string(), "Only a markdown file can be saved there."},
      {"notes.md", "The chosen location is not a full path."},
      {"https://example.com/a.md",
       "The dialog returned an unusable location: the scheme https is not a file"},
      {(dir_ / "missing" / "a.md").string(),
       fmt::format("write {}: No such file or directory", (dir_ / "missing" / "a.md").string())},
  };
  for (const auto& [location, text] : refused) {
    dialog_->answer = location;
    EXPECT_EQ(error_of("health_save_markdown", R"({"contents":"x","suggestedName":"a.md"})"), text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "notes.txt"));

  // An exception from the dialog becomes an ordinary error reply with a fixed text; the message of
  // the exception is not passed on.
  dialog_->breaks = true;
  EXPECT_EQ(error_of("health_save_markdown", R"({"contents":"x","suggestedName":"a.md"})"),
            "The save dialog closed unexpectedly.");
}

TEST_F(TrustHealthTest, SaveMarkdownRefusesMoreThanFiveMebibytesBeforeTheDialog) {
  dialog_->answer = (dir_ / "big.md").string();
  // The limit is inclusive: exactly kMaxMarkdownBytes is saved, and the single "a" added further
  // down makes the contents one byte too long.
  std::string exact(kMaxMarkdownBytes, 'a');
  Answer ok = call("health_save_markdown",
                   fmt::format(R"({{"contents":"{}","suggestedName":"big.md"}})", exact));
  ASSERT_TRUE(ok.ok) << ok.json.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big.md"), kMaxMarkdownBytes);
  // Clears the request left by the accepted save, so a value found at the end could only come from
  // the refused one.
  dialog_->asked.reset();
  EXPECT_EQ(error_of("health_save_markdown",
                     fmt::format(R"({{"contents":"{}a","suggestedName":"big.md"}})", exact)),
            "The ledger is too large to save.");
  EXPECT_FALSE(dialog_->asked);
}

}  // namespace
}  // namespace qb::ledger
