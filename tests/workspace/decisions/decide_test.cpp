/*
 * Runs decisions against a real database and project folder, and checks the answer, the rows and
 * the decision file together. A decision is first stored as a prepared row with its effects and
 * note claims, then written as a file, then published. When a step fails or the process dies, the
 * row ends as aborted or stays prepared until settle_prepared_decision or a click with the same
 * request key settles it. The Decide fixture records wakes and traces through hooks; Settle builds
 * on it and inserts prepared rows by hand to start from a chosen point.
 */
#include "workspace/decisions/decide.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/migrations.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "workspace/decisions/decision_files.h"
#include "workspace/decisions/decision_record.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// The expected file name, the "at" text and the records built in Settle spell out this same
// instant, so they must change together.
constexpr std::int64_t kStart = 1741064767000;  // 2025-03-04T05:06:07Z
constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A file that cannot be opened reads as empty text, so the caller's comparison is what fails.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Decide : ::testing::Test {
  test::TempDir tmp;
  fs::path root;
  db::Connection conn;
  // Each clock read is one millisecond later than the one before, so two answers can be told apart
  // by their now_ms.
  std::int64_t ticks = 0;
  std::vector<std::pair<std::string, boost::json::object>> traces;
  int wakes = 0;
  // Declared last and so destroyed first, while the members its lambdas reach through this still
  // exist.
  std::unique_ptr<DecideContext> ctx;

  void SetUp() override {
    root = tmp.path() / "game";
    fs::create_directories(root);
    auto opened = db::Connection::open_app(tmp.path() / "app.db");
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    test::migrate_to(conn, db::newest_known_migration());
    // The window is set by a free function, outside the fixture, and one test shortens it, so it
    // is set again for each test.
    set_undo_window_ms(10000);
    // The fields are filled by position. The empty sixth one is kind_checks, which tests set
    // themselves when a decision needs it.
    ctx = std::make_unique<DecideContext>(DecideContext{
        root, conn, [this] { return kStart + ticks++; }, "balanced", [this] { ++wakes; }, {},
        [this](std::string_view w, const boost::json::object& f) {
          traces.emplace_back(std::string(w), f);
        },
        {}, {}, {}});
  }

  static DecideInput not_now(std::string key = kKey) {
    DecideInput in;
    in.project_id = "p1";
    in.request_key = std::move(key);
    in.tool = "art";
    in.item = "hero";
    in.round = 2;
    in.kind = "not-now";
    in.via = "item-page";
    return in;
  }

  static DecideInput art_send_back(std::string key) {
    DecideInput in = not_now(std::move(key));
    in.kind = "send-back";
    // The notes are out of order on purpose. They must be stored as 2, then 10; sorting the ids as
    // text would put "10" first.
    in.notes = std::vector<NotePair>{{"10", "fp10"}, {"2", "fp2"}};
    return in;
  }

  // A query that yields no value counts as -1, which matches none of the expected totals.
  std::int64_t count(const std::string& sql) { return conn.query_int64(sql).value().value_or(-1); }

  std::size_t files() const {
    const auto dir = root / kDecisionsFolder;
    // The folder may not exist before the first decision is written, and iterating over a missing
    // folder would throw.
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }

  std::size_t written_traces() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        traces, [](const auto& t) { return t.first == "workspace-decision-written"; }));
  }
};

TEST_F(Decide, TheSameRequestKeyTwiceIsOneDecision) {
  auto first = decide_in_project(*ctx, not_now());
  ASSERT_TRUE(first) << first.error().reason;
  auto second = decide_in_project(*ctx, not_now());
  ASSERT_TRUE(second) << second.error().reason;

  EXPECT_EQ(first->decision_id, second->decision_id);
  EXPECT_EQ(first->due_at_ms, second->due_at_ms);
  // No tick is added to kStart, so the due time rests on the first clock read plus the 10000 ms
  // window. The second click gets the stored due time, not a new one.
  EXPECT_EQ(first->due_at_ms, kStart + 10000);
  EXPECT_GT(second->now_ms, first->now_ms);
  EXPECT_TRUE(first->held.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE phase = 'published'"), 1);
  EXPECT_EQ(files(), 1U);
  EXPECT_EQ(written_traces(), 1U);
  // The repeated click finds the decision already published and wakes nothing a second time.
  EXPECT_EQ(wakes, 1);

  const std::string name = "20250304T050607Z-" + first->decision_id + ".json";
  const std::string text = read_text(root / kDecisionsFolder / name);
  // The text is compared byte for byte, down to the key order and the last newline, because
  // settling takes a file with different text as not belonging to the decision.
  EXPECT_EQ(text,
            "{\n  \"schema\": \"quillbark.decision/1\",\n  \"id\": \"" + first->decision_id +
                "\",\n  \"at\": \"2025-03-04T05:06:07Z\",\n  \"kind\": \"not-now\",\n"
                "  \"tool\": \"art\",\n  \"item\": \"hero\",\n  \"round\": 2,\n"
                "  \"via\": \"item-page\",\n  \"safetyMode\": \"balanced\",\n"
                "  \"effects\": []\n}\n");
  const auto& fields = traces[0].second;
  EXPECT_EQ(fields.at("decision").as_string(), "not-now");
  EXPECT_EQ(fields.at("file_name").as_string(), name);
  // 32 bytes of hash in hex, two digits each.
  EXPECT_EQ(fields.at("sha256").as_string().size(), 64U);
}

TEST_F(Decide, RefusalsComeInPairs) {
  struct Case {
    const char* what;
    std::function<void(DecideInput&)> change;
    const char* code;
    const char* sentence;
  };
  // Each case starts from a not-now that would be accepted and changes just what it names. The
  // last one is refused because the fixture leaves kind_checks unset, and an approve needs it.
  const std::vector<Case> cases{
      {"key not a uuid", [](DecideInput& in) { in.request_key = "click-1"; },
       "invalid-request-key", "This click has a key that Quillbark does not accept."},
      {"key too long", [](DecideInput& in) { in.request_key = std::string(65, 'a'); },
       "invalid-request-key", "This click has a key that Quillbark does not accept."},
      {"no project", [](DecideInput& in) { in.project_id.clear(); }, "no-project",
       "Quillbark could not find the project folder."},
      {"undo", [](DecideInput& in) { in.kind = "undo"; }, "invalid-kind",
       "This decision has a kind that Quillbark does not know."},
      {"tool", [](DecideInput& in) { in.tool = "playtest"; }, "invalid-tool",
       "Decisions can be made for 2D Art and Code items only."},
      {"choose on code",
       [](DecideInput& in) {
         in.kind = "choose";
         in.tool = "code";
       },
       "no-set-choice", "Code work has no set choices. Approve it or send it back."},
      {"go back on code",
       [](DecideInput& in) {
         in.kind = "go-back";
         in.tool = "code";
       },
       "not-runnable", "Going back to an older version is not available for Code work yet."},
      {"item", [](DecideInput& in) { in.item = "a/b"; }, "invalid-item",
       "This item has a name that cannot be a file name, so the decision was not saved."},
      {"round 0", [](DecideInput& in) { in.round = 0; }, "invalid-round",
       "A decision must name a version of the item."},
      {"round high", [](DecideInput& in) { in.round = 1000000000; }, "invalid-round",
       "A decision must name a version of the item."},
      {"rule through the command", [](DecideInput& in) { in.via = "list"; }, "invalid-via",
       "The decision names a way to decide that Quillbark does not know."},
      {"approve without its checks", [](DecideInput& in) { in.kind = "approve"; },
       "not-available", "This decision is not available in this build."},
  };
  for (const auto& c : cases) {
    DecideInput in = not_now();
    c.change(in);
    auto got = decide_in_project(*ctx, in);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), (StoreRefusal{c.code, c.sentence})) << c.what;
  }
  // A refusal comes before anything is stored: no row, no file and no wake.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log"), 0);
  EXPECT_EQ(files(), 0U);
  EXPECT_EQ(wakes, 0);

  DecideInput top = not_now();
  // The highest round accepted, one below the refused 1000000000. It also shows that the unchanged
  // input of the cases above does pass.
  top.round = 999999999;
  EXPECT_TRUE(decide_in_project(*ctx, top));
}

TEST_F(Decide, EffectsWaitForTheWindowAndNotesAreClaimedInOrder) {
  // An empty optional means the check has no objection to the decision.
  ctx->kind_checks = [](const DecideInput&) { return std::optional<StoreRefusal>{}; };
  set_undo_window_ms(2500);
  auto sent = decide_in_project(*ctx, art_send_back(kKey));
  ASSERT_TRUE(sent) << sent.error().reason;
  EXPECT_EQ(sent->held, std::vector<std::string>{"art-request"});
  // The window is read when the decision is made, so the change to 2500 applies here, both to the
  // answer and to the stored effect.
  EXPECT_EQ(sent->due_at_ms, kStart + 2500);
  auto effects = decision_effect_rows(conn, sent->decision_id).value();
  ASSERT_EQ(effects.size(), 1U);
  EXPECT_EQ(effects[0].state, "pending");
  EXPECT_EQ(effects[0].due_at, kStart + 2500);
  EXPECT_EQ(effects[0].payload_json,
            R"({"asset":"hero","item":"hero","round":2,"notes":[{"id":"2","fp":"fp2"},{"id":"10","fp":"fp10"}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 2);

  // A new key makes this a new decision, yet it names the same two notes. Their claims still
  // stand, so it is refused before a second row is stored.
  auto again = decide_in_project(*ctx, art_send_back("6fa459ea-ee8a-3ca4-894e-db77e160355e"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (StoreRefusal{"notes-pending", "These notes are already on their way."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log"), 1);
}

// A forked child decides and is killed with SIGKILL, so no destructor or rollback code runs; the
// parent then clicks again with the same key.
TEST_F(Decide, AProcessKilledMidDecisionIsSettledByTheNextClick) {
  enum class Stop { BeforeTheFile, AfterTheFile };
  struct Case {
    const char* what;
    DecideInput input;
    Stop stop;
    std::optional<std::string> refusal;  // none: the decision's own answer
    // Files in the folder after the kill, added up over the cases so far: 0, then 1, then 2.
    std::size_t files;
  };
  DecideInput sent = art_send_back("3b241101-e2bb-4255-8caf-4136c566a963");
  sent.item = "tree";
  std::vector<Case> cases{
      {"not-now, killed before its file", not_now("6ba7b810-9dad-41d1-80b4-00c04fd430c8"),
       Stop::BeforeTheFile, "not-saved", 0},
      {"not-now, killed after its file", not_now("6ba7b811-9dad-41d1-80b4-00c04fd430c8"),
       Stop::AfterTheFile, std::nullopt, 1},
      {"send-back, killed after its file", sent, Stop::AfterTheFile, "not-queued", 2},
  };
  ctx->kind_checks = [](const DecideInput&) { return std::optional<StoreRefusal>{}; };
  for (auto& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child decides on its own connection and is killed mid-way.
      auto opened = db::Connection::open_app(tmp.path() / "app.db");
      // _exit leaves without unwinding into the parent's fixture or running exit handlers. Codes 2
      // and 3 mark a child that was not killed, which the signal check in the parent catches.
      if (!opened) ::_exit(2);
      int reads = 0;
      const Stop stop = c.stop;
      DecideContext child{root, *opened,
                          [&] {
                            // The second read comes once the file is written.
                            if (++reads == 2 && stop == Stop::AfterTheFile) ::raise(SIGKILL);
                            return kStart;
                          },
                          "balanced", {}, ctx->kind_checks, {}, {}, {},
                          [stop] {
                            // This hook is asked just before the file is written, so it serves as
                            // the earlier stopping point. Returning false lets the write go ahead.
                            if (stop == Stop::BeforeTheFile) ::raise(SIGKILL);
                            return false;
                          }};
      (void)decide_in_project(child, c.input);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what;
    auto left = find_decision_by_request_key(conn, "p1", c.input.request_key).value();
    ASSERT_TRUE(left) << c.what;
    // The prepared row was committed before the file step, so it outlives the process and ties the
    // key to a decision.
    EXPECT_EQ(left->phase, "prepared") << c.what;
    EXPECT_EQ(files(), c.files) << c.what;

    // The click settles the row and answers from the result. Without a file the decision was not
    // saved; with a file and no effects it stands under its first id; with a file and a held
    // effect it is refused, as the effect was not queued in time.
    auto again = decide_in_project(*ctx, c.input);
    if (c.refusal) {
      ASSERT_FALSE(again) << c.what;
      EXPECT_EQ(again.error().reason, *c.refusal) << c.what;
    } else {
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->decision_id, left->decision_id) << c.what;
    }
  }
  // The three cases end in three ways: one aborted, one published, and the send-back with its
  // effect marked as failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE phase = 'prepared'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE phase = 'aborted'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE phase = 'published'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_effects WHERE state = 'failed' AND "
                  "reason_code = 'not-queued'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 0);
  // Settling a row does not report it as written, even when it ends as published; the child had no
  // trace hook.
  EXPECT_EQ(written_traces(), 0U);
}

TEST_F(Decide, AFailedFileWriteAbortsTheDecision) {
  ctx->kind_checks = [](const DecideInput&) { return std::optional<StoreRefusal>{}; };
  ctx->fail_file_write = [] { return true; };
  const StoreRefusal not_saved{"not-saved", "Quillbark could not save this decision. Try again."};
  auto got = decide_in_project(*ctx, art_send_back(kKey));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), not_saved);
  // The abort also undoes what the prepare stored: the effect is cancelled and both notes are free
  // to be sent again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE phase = 'aborted'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_effects WHERE state = 'cancelled'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 0);
  EXPECT_EQ(files(), 0U);
  EXPECT_EQ(written_traces(), 0U);
  // A decision that ends as aborted still gives one wake.
  EXPECT_EQ(wakes, 1);

  ctx->fail_file_write = {};
  // Writing works again, but the key belongs to the aborted row and gets the same answer. Trying
  // again takes a new key.
  EXPECT_EQ(decide_in_project(*ctx, art_send_back(kKey)).error(), not_saved);
}

TEST_F(Decide, AFailedWriteAfterThePrepareLeavesItForTheSettle) {
  // The database refuses the step after the file (publish) or instead of it
  // (abort): the answer is "failed" and the row stays prepared until a click
  // with the same key settles it.
  struct Case {
    const char* what;
    const char* phase_refused;
    bool file_fails;
    const char* key;
    const char* then;
  };
  ctx->kind_checks = [](const DecideInput&) { return std::optional<StoreRefusal>{}; };
  for (const auto& c : std::vector<Case>{
           {"abort refused", "aborted", true, "9a8b7c6d-0000-4000-8000-000000000001", "not-saved"},
           {"publish refused", "published", false, "9a8b7c6d-0000-4000-8000-000000000002",
            "not-queued"}}) {
    // The trigger refuses just the update to one phase. Inserting the prepared row is not an
    // update, so the decision gets as far as the file step.
    ASSERT_TRUE(conn.exec(std::string("CREATE TRIGGER refuse_phase BEFORE UPDATE OF phase ON "
                                      "workspace_decision_log WHEN NEW.phase = '") +
                          c.phase_refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // This picks the step that is refused: a failed write leads to the abort, a good write leads
    // to the publish.
    ctx->fail_file_write = [&c] { return c.file_fails; };
    auto input = art_send_back(c.key);
    input.item = std::string("item-") + c.phase_refused;
    auto got = decide_in_project(*ctx, input);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().reason, "failed") << c.what;
    auto row = find_decision_by_request_key(conn, "p1", c.key).value();
    ASSERT_TRUE(row) << c.what;
    EXPECT_EQ(row->phase, "prepared") << c.what;

    // With the trigger still there the abort could not be settled, and the next case could not
    // create one of the same name.
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_phase"));
    ctx->fail_file_write = {};
    // Settling does not write the missing file of a send-back, though writing would work now:
    // without a file the row is aborted. After the refused publish the file is there, but its
    // effect was not queued.
    auto again = decide_in_project(*ctx, input);
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error().reason, c.then) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 0);
  // No effect is left waiting that could still run after its decision was refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_effects WHERE state = 'pending'"), 0);
}

// A stop between the prepare and the publish, as a killed process leaves it.
struct Settle : Decide {
  // Stores what a decision has in the database before its file is written; the test then adds a
  // matching file, a different one or none.
  DecisionLogRow prepare(const Decision& record, bool with_effect) {
    DecisionLogRow row;
    row.decision_id = record.id;
    row.project_id = "p1";
    row.tool = record.tool;
    row.item = record.item;
    row.kind = record.kind;
    row.file_name = decision_file_name(record.id, record.at).value();
    // Settling compares the file with this text, so both must come from the same record.
    row.record_json = decision_json_text(record);
    row.request_key = record.id;
    row.undo_deadline_ms = kStart;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // the row.
    EXPECT_TRUE(insert_decision_log(conn, row, kStart));
    if (with_effect) {
      EXPECT_TRUE(insert_effects(
          conn, {{"p1", record.id, "art-approve", "T", R"({"asset":"hero","version":2})", kStart}},
          kStart));
      // Takes the last digit of a 14-character id as the note id: "d_000000000002" claims note
      // "2". Two records prepared in one test so claim different notes. A shorter id than 13
      // characters would throw.
      EXPECT_TRUE(insert_note_claim(conn, {"p1", "art", "hero", record.id.substr(13), "f", record.id}, kStart));
    }
    return row;
  }

  static Decision record(std::string id, std::string kind) {
    Decision d;
    d.id = std::move(id);
    d.at = "2025-03-04T05:06:07Z";
    d.kind = std::move(kind);
    d.tool = "art";
    d.item = "hero";
    d.round = 2;
    d.via = "item-page";
    d.safety_mode = "careful";
    // Must agree with the effect row that prepare adds, so approve records are prepared with
    // with_effect set to true.
    if (d.kind == "approve") d.effects = {{"art-approve", "T"}};
    return d;
  }

  std::string phase(const std::string& id) {
    // For ids that are already prepared: the row is read without a check that it exists.
    return read_decision_log_row(conn, id).value()->phase;
  }
};

TEST_F(Settle, APreparedDecisionIsPublishedAbortedOrUnqueued) {
  // Its file is there and matches, no effects: published.
  auto quiet = record("d_000000000001", "not-now");
  prepare(quiet, false);
  ASSERT_TRUE(write_decision_file(root, DecisionFile{quiet}));
  // File there and matching, effects never queued: unqueued.
  auto approve = record("d_000000000002", "approve");
  prepare(approve, true);
  ASSERT_TRUE(write_decision_file(root, DecisionFile{approve}));
  // No file: aborted.
  auto lost = record("d_000000000003", "approve");
  prepare(lost, true);
  // A file of another text under its name: aborted.
  auto changed = record("d_000000000004", "not-now");
  prepare(changed, false);
  auto other = changed;
  // The id and time stay the same, and with them the file name; just the text differs from the
  // stored record.
  other.safety_mode = "autonomous";
  ASSERT_TRUE(write_decision_file(root, DecisionFile{other}));
  // An undo whose file never got written: written now and published.
  auto undo = record("d_000000000005", "undo");
  undo.via = "away";
  undo.undoes = "d_000000000001";
  prepare(undo, false);

  struct Case {
    const char* id;
    const char* phase;
  };
  // The order matters twice: the undo is settled after the decision it undoes, and the traces
  // checked below follow this order.
  for (const auto& c : std::vector<Case>{{"d_000000000001", "published"},
                                         {"d_000000000002", "unqueued"},
                                         {"d_000000000003", "aborted"},
                                         {"d_000000000004", "aborted"},
                                         {"d_000000000005", "published"}}) {
    auto settled = settle_prepared_decision(*ctx, c.id);
    ASSERT_TRUE(settled) << c.id;
    EXPECT_EQ((*settled)->phase, c.phase) << c.id;
  }
  auto unqueued = decision_effect_rows(conn, "d_000000000002").value();
  EXPECT_EQ(unqueued[0].state, "failed");
  EXPECT_EQ(unqueued[0].reason_code, "not-queued");
  EXPECT_EQ(decision_effect_rows(conn, "d_000000000003").value()[0].state, "cancelled");
  // Both approvals held a claim; one ended as unqueued and the other as aborted, and each end
  // frees its note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 0);
  EXPECT_TRUE(read_decision_file_by_name(root, decision_file_name(undo.id, undo.at).value())
                  .value()
                  .has_value());

  std::vector<std::string> outcomes;
  for (const auto& [word, fields] : traces) {
    if (word == "workspace-decision-resolved") {
      outcomes.emplace_back(fields.at("decision").as_string());
    }
  }
  // The undo ends in the phase "published" like the first decision, but its trace has a word of
  // its own because its file was written during the settling.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"published", "unqueued", "aborted", "aborted",
                                                "undo-written"}));
  // Settling again changes nothing.
  EXPECT_EQ(settle_prepared_decision(*ctx, "d_000000000002").value()->phase, "unqueued");
  // An id with no row is not an error: the call succeeds and holds nothing.
  EXPECT_EQ(settle_prepared_decision(*ctx, "d_00000000ffff").value(), std::nullopt);
}

TEST_F(Settle, AClickAfterAStopIsAnsweredFromTheSettledRow) {
  auto approve = record("d_000000000002", "approve");
  DecisionLogRow row = prepare(approve, true);
  // The update needs no WHERE because the table holds just this row. It gives the row the key that
  // the click below sends.
  ASSERT_TRUE(conn.exec(std::string("UPDATE workspace_decision_log SET request_key = '") + kKey +
                        "'"));
  ASSERT_TRUE(write_decision_file(root, DecisionFile{approve}));
  // The click asks for a not-now, but its key finds the stored approve, so the answer comes from
  // that row and not from the input.
  auto got = decide_in_project(*ctx, not_now());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (StoreRefusal{"not-queued",
                                       "Quillbark stopped before this could be queued. Nothing ran."}));
  EXPECT_EQ(phase(row.decision_id), "unqueued");
}

}  // namespace
}  // namespace qb::workspace
