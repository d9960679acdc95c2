// The full-text search over messages: what text each event type contributes,
// how it is tokenised, and that the three triggers keep the index in step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_support.h"

namespace qb::test::schema {
namespace {

// Each test gets its own database with the whole migration chain applied. The triggers fill the
// index, so tests write to messages and then query messages_fts.
class MessageSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.migrate_all();
    exec(conn(), R"sql(
      INSERT INTO projects (id, path, name) VALUES ('p1', '/work/p1', 'p1');
      INSERT INTO conversations (id, project_id, agent_id) VALUES ('c1', 'p1', 'claude');
      INSERT INTO conversations (id, project_id, agent_id) VALUES ('c2', 'p1', 'codex');
    )sql");
  }

  // The JSON is bound as a parameter, so quotes and malformed text reach the table and its
  // triggers unchanged. A failed assertion ends this helper but not the calling test.
  void add(const std::string& id, const std::string& conversation, const std::string& json) {
    auto stmt = conn().prepare(
        "INSERT INTO messages (id, conversation_id, role, agent_event_json, agent_id) "
        "VALUES (?1, ?2, 'assistant', ?3, 'claude')");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
    ASSERT_TRUE(stmt->bind(1, id).has_value());
    ASSERT_TRUE(stmt->bind(2, conversation).has_value());
    ASSERT_TRUE(stmt->bind(3, json).has_value());
    auto done = stmt->run();
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // Ids of the messages whose entry matches the FTS5 query, in id order, space separated.
  std::string search(const std::string& query) {
    auto stmt = conn().prepare(
        "SELECT m.id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid "
        "WHERE messages_fts MATCH ?1 ORDER BY m.id");
    if (!stmt) return "error: " + stmt.error().message();
    if (!stmt->bind(1, query)) return "error: bind";
    std::string out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return "error: " + more.error().message();
      if (!*more) break;
      if (!out.empty()) out += ' ';
      out += stmt->column_text(0);
    }
    return out;
  }

  db::Connection& conn() { return db_.conn(); }
  MigratedDb db_;
};

TEST_F(MessageSearch, IndexesTheTextOfEachEventType) {
  add("delta", "c1", R"({"type":"assistantDelta","data":{"text":"edit src/lib/foo.ts now"}})");
  add("user", "c1", R"({"type":"userMessage","data":{"text":"Un café crème"}})");
  add("reason", "c1", R"({"type":"reasoning","data":{"text":"Tiếng Việt"}})");
  add("tool", "c1",
      R"({"type":"toolUseStart","data":{"name":"Read","input":{"file_path":"docs/a.md"}}})");
  add("bare_tool", "c1", R"({"type":"toolUseStart","data":{"name":"Glob"}})");
  add("result", "c1", R"({"type":"toolResult","data":{"output":"kiwi"}})");
  add("shell", "c1", R"({"type":"shell","data":{"command":"npm test","output":"all passed"}})");
  add("edit", "c1", R"({"type":"fileEdit","data":{"path":"styles/btn-primary.css"}})");
  // The zebra rows hold their word under keys that are indexed for other types, or under message,
  // so a hit would mean that the event type was ignored.
  add("start", "c1", R"({"type":"sessionStart","data":{"model":"zebra","text":"zebra"}})");
  add("error", "c1", R"({"type":"error","data":{"message":"zebra"}})");
  add("broken", "c1", "{not json");

  struct Case {
    const char* query;
    const char* ids;
  };
  // Paths and hyphenated names are wrapped in double quotes because FTS5 does not accept slashes,
  // dots or hyphens in a bare word. The shell case needs one word from the command and one from
  // the output, so both must land in the same entry.
  const Case cases[] = {
      // Paths and class names stay whole tokens.
      {R"("src/lib/foo.ts")", "delta"},
      {"foo", ""},
      {R"("styles/btn-primary.css")", "edit"},
      {R"("btn-primary")", ""},
      // Case and diacritics fold, also for letters with two marks.
      {"cafe", "user"},
      {"CAFÉ", "user"},
      {"tieng", "reason"},
      // A tool start gives its name and the JSON text of its input.
      {"Read", "tool"},
      {"file_path", "tool"},
      {R"("docs/a.md")", "tool"},
      {"Glob", "bare_tool"},
      {"kiwi", "result"},
      {"npm AND passed", "shell"},
      // Other event types index nothing.
      {"zebra", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.ids) << c.query;
  // Eleven rows show that the malformed JSON was stored too: the insert trigger must not make the
  // insert fail.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM messages"), "11");
}

// The text column reads back as NULL although the word can be found, so a hit leads to its message
// through the shared rowid alone.
TEST_F(MessageSearch, StoresOnlyTokensKeyedByTheMessageRowId) {
  add("m1", "c1", R"({"type":"userMessage","data":{"text":"hello"}})");
  EXPECT_EQ(text(conn(), "SELECT coalesce(searchable_text, 'NULL') FROM messages_fts"), "NULL");
  EXPECT_EQ(text(conn(),
                 "SELECT f.rowid = m.rowid FROM messages_fts f, messages m "
                 "WHERE messages_fts MATCH 'hello'"),
            "1");
}

// m3 sits in the other conversation and has to stay findable through each step, which shows that
// updates and deletes touch no entries but their own.
TEST_F(MessageSearch, UpdatesReplaceAndDeletesRemoveEntries) {
  add("m1", "c1", R"({"type":"toolResult","data":{"output":"kiwi"}})");
  add("m2", "c1", R"({"type":"toolResult","data":{"output":"kiwi lime"}})");
  add("m3", "c2", R"({"type":"toolResult","data":{"output":"kiwi"}})");
  EXPECT_EQ(search("kiwi"), "m1 m2 m3");

  exec(conn(), R"(UPDATE messages SET agent_event_json =
                  '{"type":"toolResult","data":{"output":"mango"}}' WHERE id = 'm1')");
  EXPECT_EQ(search("kiwi"), "m2 m3");
  EXPECT_EQ(search("mango"), "m1");

  exec(conn(), "DELETE FROM messages WHERE id = 'm2'");
  // Asks for both words of m2, so an entry that was only partly removed would still show up.
  EXPECT_EQ(search("kiwi OR lime"), "m3");

  // Deleting a conversation takes its messages and, through them, their entries.
  exec(conn(), "DELETE FROM conversations WHERE id = 'c1'");
  EXPECT_EQ(search("mango"), "");
  EXPECT_EQ(search("kiwi"), "m3");
  // Asks the index without the join, because search() would also return nothing if the entry had
  // been left behind without its message.
  EXPECT_EQ(text(conn(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'mango'"),
            "0");
}

}  // namespace
}  // namespace qb::test::schema
