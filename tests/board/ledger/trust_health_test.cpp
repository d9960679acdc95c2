/*
 * Drives the trust, health activity and markdown save commands by name with JSON arguments, as a
 * caller of the command table would, and checks the JSON or error text that comes back. The ledger
 * tests insert rows with fixed ids and times, so that order and boundaries can be stated exactly.
 * The save tests replace the file dialog with a fake that is registered as shared state, then
 * steer it between calls. One test stands apart and reads the table of bookkeeping shapes that the
 * activity command leaves out.
 */
#include "board/ledger/trust_health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/command/table.h"
#include "db/migrate.h"
#include "ledger_command_fixture.h"
#include "support/temp_dir.h"

namespace qb::ledger {
namespace {

using namespace std::chrono_literals;

using test_support::Answer;
using test_support::OneReplySink;
using test_support::Row;
using test_support::TestShell;

// Stands in for the user: an empty answer is a cancelled dialog, a string is the chosen location,
// and breaks makes pick throw.
class FakeDialog final : public SaveFileDialog {
 public:
  std::optional<std::string> answer;
  // Empty until pick is called, so it also tells whether a command got as far as the dialog.
  std::optional<Request> asked;
  bool breaks = false;
  std::optional<std::string> pick(const Request& r) override {
    // Stored before the throw, so the request is on record even when the dialog breaks.
    asked = r;
    if (breaks) throw std::runtime_error("the dialog went away");
    return answer;
  }
};

class TrustHealthTest : public test_support::LedgerCommandFixture {
 protected:
  // Registers the same object that the test holds, which lets a test change the answer after the
  // command table is set up.
  void register_state(ManagedState& state) override {
    ASSERT_TRUE(state.put<SaveFileDialog>(dialog_));
  }
  std::shared_ptr<FakeDialog> dialog_ = std::make_shared<FakeDialog>();
};

TEST_F(TrustHealthTest, TrustClaimsCountDecisionsWithAVerdictAfterTheNewestRunStart) {
  // With no run started there is no boundary, and the answer is nulls and an empty list, not an
  // error.
  Answer none = call("ledger_trust_claims", R"({"projectId":"p1"})");
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, R"({"run_started_at":null,"run_id":null,"rows":[]})");

  // The boundary is the row "run". Three rows share its second, 10:00:00, so time alone can't
  // split them: "same-second-before" was inserted earlier and is out, "same-second-after" later
  // and is in. The order of this list is therefore part of the test.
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
  // The payload holds the number 7, and the envelope gives it as text.
  EXPECT_EQ(env->run_id, "7");
  // A verdict of false counts as a verdict, while null, a missing key and unreadable JSON do not.
  // Unlike the activity list, the rows come oldest first.
  EXPECT_EQ(ids(env->rows), (std::vector<std::string>{"same-second-after", "later"}));

  // A run start with an unreadable payload still moves the boundary. Its run_id is null, and the
  // earlier decisions all fall before it.
  insert({{"bad-payload-run", "p1", "run_started", "2024-01-02 00:00:00", "not json"}});
  Answer b = call("ledger_trust_claims", R"({"projectId":"p1"})");
  EXPECT_EQ(b.json, R"({"run_started_at":"2024-01-02 00:00:00","run_id":null,"rows":[]})");
}

TEST_F(TrustHealthTest, HealthActivityLeavesOutOnlyTheBookkeepingShapes) {
  // The rows come in near pairs that differ in one field. For "history-never-advanced",
  // "committed" is left out without a case but kept with one, and "deferred" is the reverse: left
  // out with a case, kept without. Rows lacking an arm, a state or valid JSON match no shape and
  // stay in.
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
  // From the list above, offset 1 skips "not-json" and limit 2 takes the next two.
  EXPECT_EQ(
      ids(rows_of("ledger_list_health_activity",
                  R"({"projectId":"p1","eventTypes":["system","wedge"],"limit":2,"offset":1})")),
      (std::vector<std::string>{"no-arm", "ordered-no-state"}));
  // An empty type list is a valid request that matches nothing, whereas a missing one is an
  // argument error.
  Answer empty = call("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":[]})");
  EXPECT_EQ(empty.json, "[]");
  EXPECT_TRUE(error_of("ledger_list_health_activity", R"({"projectId":"p1"})")
                  .starts_with("invalid args `eventTypes`"));
}

TEST_F(TrustHealthTest, LedgerCommandsReportFailuresUnderTheirPrefixes) {
  // Without its table each query fails inside SQLite, which shows the prefix each command puts
  // before the database's message.
  ASSERT_TRUE(
      pool_.run_sync([](db::Connection& c) { return c.exec("DROP TABLE planning_ledger"); }));
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "resolve run boundary: no such table: planning_ledger");
  EXPECT_EQ(error_of("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":["wedge"]})"),
            "list health activity: no such table: planning_ledger");
  // With no pool registered the command fails before any ledger step, so this text carries no
  // prefix.
  registry_->pools.clear();
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "quillbark.db connection not initialized");
}

TEST_F(TrustHealthTest, ASaturatedPoolFailsWithThePrefixAndTheTimeOutText) {
  db::PoolHandle tight{
      db::PoolOptions{.path = path_, .max_connections = 1, .acquire_timeout = 50ms}};
  // Takes the place of the fixture's pool under the key the commands look up. With its one
  // connection held, each call waits 50 ms and gives up.
  registry_->install(db::kAppDbKey, tight);
  auto held = tight.acquire_blocking();
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of("ledger_trust_claims", R"({"projectId":"p1"})"),
            "resolve run boundary: pool timed out while waiting for an open connection");
  EXPECT_EQ(error_of("ledger_list_health_activity", R"({"projectId":"p1","eventTypes":["wedge"]})"),
            "list health activity: pool timed out while waiting for an open connection");
}

// Positions are checked as well as values. The first shape sets no state, which is why the
// "turn-provenance" row with state "x" is left out above.
TEST(BookkeepingShapes, TheBuiltInTableParsesInOrderAndABrokenOneIsRefused) {
  const auto& shapes = health_bookkeeping_shapes();
  ASSERT_EQ(shapes.size(), 7u);
  EXPECT_EQ(shapes[0].arm, "turn-provenance");
  EXPECT_FALSE(shapes[0].state);
  EXPECT_EQ(shapes[3].case_test, "present");
  EXPECT_EQ(shapes[6].state, "repair-intent");
  // An arm that is a number is refused with the fixed text; the parser does not skip the entry.
  EXPECT_EQ(parse_bookkeeping_shapes(R"([{"arm":1}])").error().message(), kShapesInvalidText);
}

TEST_F(TrustHealthTest, SaveMarkdownWritesOnlyMarkdownFilesAtFullPaths) {
  // Contents and name are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. Doubled braces are how fmt writes a literal one.
  auto save = [&](std::string_view contents, std::string_view name) {
    return call("health_save_markdown",
                fmt::format(R"({{"contents":"{}","suggestedName":"{}"}})", contents, name));
  };
  // The dialog has no answer yet, which counts as a cancel: the command succeeds with null.
  Answer cancelled = save("# hi", "health.md");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  ASSERT_TRUE(dialog_->asked);
  EXPECT_EQ(dialog_->asked->filter_name, "Markdown");
  EXPECT_EQ(dialog_->asked->extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_EQ(dialog_->asked->suggested_name, "health.md");

  // The space and the capital extension are deliberate: the extension check ignores letter case,
  // and the space is needed for the encoded form below.
  const auto target = dir_ / "Health Report.MD";
  dialog_->answer = target.string();
  Answer ok = save("# one", "x.md");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(json::from_value<std::string>(json::parse(ok.json).value()).value(), target.string());
  // The same file as a file URL. %20 has to be decoded to a space, or the text would land in
  // another file and target would still read "# one".
  dialog_->answer = "file://" + (dir_ / "Health%20Report.MD").string();
  ASSERT_TRUE(save("# two", "x.md").ok);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "# two");

  // Each location fails a different check or the same check in another way: wrong extension, no
  // extension, a relative path, a scheme other than file, and a directory that does not exist and
  // is not created.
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
  // The refusal comes before the file is opened, so not even an empty one is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "notes.txt"));

  // The exception does not escape the command; its own text is replaced by a fixed message.
  dialog_->breaks = true;
  EXPECT_EQ(error_of("health_save_markdown", R"({"contents":"x","suggestedName":"a.md"})"),
            "The save dialog closed unexpectedly.");
}

TEST_F(TrustHealthTest, SaveMarkdownRefusesMoreThanFiveMebibytesBeforeTheDialog) {
  dialog_->answer = (dir_ / "big.md").string();
  // The limit is inclusive: exactly this many bytes are saved, and one more "a" is refused.
  std::string exact(kMaxMarkdownBytes, 'a');
  Answer ok = call("health_save_markdown",
                   fmt::format(R"({{"contents":"{}","suggestedName":"big.md"}})", exact));
  // Cut to 200 characters so that a failure does not print megabytes.
  ASSERT_TRUE(ok.ok) << ok.json.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big.md"), kMaxMarkdownBytes);
  // Clears the request left by the first save; otherwise the last check could not tell whether the
  // dialog was shown again.
  dialog_->asked.reset();
  EXPECT_EQ(error_of("health_save_markdown",
                     fmt::format(R"({{"contents":"{}a","suggestedName":"big.md"}})", exact)),
            "The ledger is too large to save.");
  EXPECT_FALSE(dialog_->asked);
}

}  // namespace
}  // namespace qb::ledger
