/*
 * Exercises the stored project board against a database: reading and writing its JSON text,
 * changing it through a step, and announcing the cards that changed. A step gets the board text
 * and gives back nothing, an error, or an edit with the new text and the ids it touched.
 * run_board_writer runs the step under the course write lock, stores the new text, and only then
 * sends one event for each id. The lock comes from a free function and is shared by these tests,
 * so a writer that fails, throws or times out must still leave it free.
 */
#include "board/course_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

namespace asio = boost::asio;
using test_support::CourseFixture;

using CourseStore = CourseFixture;

// Tests compare whole board texts, so the member order matters: status stands before id because
// that is how a changed board is written back.
const std::string kBoard =
    R"([{"cards":[{"status":"up-next","id":"a","title":"A"},{"status":"doing","id":"b"}],"id":"p"}])";

// Captures by value, because the step runs after this function has returned. An empty id list
// means no change, and it covers an unknown card as well as a card that already has the status.
// The label test_writer turns up at the front of parse errors.
BoardStep set_status(std::string card, std::string status) {
  return board_step("test_writer", [card, status](Board& b) -> Result<std::vector<std::string>> {
    CourseCard* c = find_card(b, card);
    if (!c || c->status == status) return std::vector<std::string>{};
    c->status = status;
    return std::vector<std::string>{card};
  });
}

TEST_F(CourseStore, ReadsAndWritesTheColumnWithItsExactErrors) {
  set_board("p1", kBoard);
  EXPECT_EQ(run(read_course_blob(registry_, "p1")).value(), kBoard);

  auto missing = run(read_course_blob(registry_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "SELECT projects.course_phases_json: no rows returned by a query that expected to "
            "return at least one row");

  // An UPDATE that matches no row is not an error in SQL, so writing to an unknown project
  // succeeds although reading it fails.
  EXPECT_TRUE(run(write_course_blob(registry_, "nope", "[]")));
  EXPECT_TRUE(run(write_course_blob(registry_, "p1", "[]")));
  EXPECT_EQ(board("p1"), "[]");

  // A registry without a pool fails before a statement is run, so the message carries no SELECT or
  // UPDATE prefix.
  auto empty = std::make_shared<db::PoolRegistry>();
  EXPECT_EQ(run(read_course_blob(empty, "p1")).error().message(),
            "quillbark.db connection not initialized");
  EXPECT_EQ(run(write_course_blob(empty, "p1", "[]")).error().message(),
            "quillbark.db connection not initialized");

  // The trigger makes a real UPDATE fail, so the expected error is the column prefix followed by
  // the database's own message.
  exec(
      "CREATE TRIGGER no_board BEFORE UPDATE OF course_phases_json ON projects "
      "BEGIN SELECT RAISE(ABORT, 'board frozen'); END");
  auto frozen = run(write_course_blob(registry_, "p1", "[]"));
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(), "UPDATE projects.course_phases_json: board frozen");
}

// The event must carry the status found in the new text: card a goes from up-next to doing and is
// announced as doing.
TEST_F(CourseStore, AWriterStoresTheWholeTextAndAnnouncesTheStoredStatus) {
  set_board("p1", kBoard);
  auto written = run(run_board_writer(registry_, "p1", {.name = "w", .skipping = "flip"},
                                      set_status("a", "doing")));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[{"status":"doing","id":"a","title":"A"},{"status":"doing","id":"b"}],"id":"p"}])");
  // Comparing the full list of events also shows that card b, which the step did not name, is not
  // announced.
  EXPECT_EQ(sink_->snapshot(), (std::vector<std::pair<std::string, std::string>>{
                                   {"quillbark://course-card-changed",
                                    R"({"projectId":"p1","cardId":"a","status":"doing"})"}}));

  // Nothing to do: no write, no event.
  auto again = run(run_board_writer(registry_, "p1", {.name = "w", .skipping = "flip"},
                                    set_status("a", "doing")));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  // The count is still 1 from the first writer, so the second one added nothing.
  EXPECT_EQ(sink_->snapshot().size(), 1u);
  EXPECT_FALSE(course_write_lock().is_locked());
}

// A card the change removed is announced with the status it had before.
TEST_F(CourseStore, ARemovedCardIsAnnouncedWithItsFormerStatus) {
  set_board("p1", kBoard);
  auto remove_a =
      board_step("course_delete_card", [](Board& b) -> Result<std::vector<std::string>> {
        // Once a is erased, b moves to index 0, so the next line changes b and not a.
        std::erase_if(b[0].cards, [](const CourseCard& c) { return c.id() == "a"; });
        b[0].cards[0].status = "review";
        // Both ids are reported although a is no longer on the board. Its status can only come
        // from the text before the change (up-next), while b is announced with its new one
        // (review, formerly doing).
        return std::vector<std::string>{"a", "b"};
      });
  auto written = run(run_board_writer(
      registry_, "p1", {.name = "course_delete_card", .skipping = "delete"}, std::move(remove_a)));
  ASSERT_TRUE(written && written->written);
  EXPECT_EQ(board("p1"), R"([{"cards":[{"status":"review","id":"b"}],"id":"p"}])");
  // Events follow the order of the ids the step returned.
  EXPECT_EQ(sink_->snapshot(), (std::vector<std::pair<std::string, std::string>>{
                                   {"quillbark://course-card-changed",
                                    R"({"projectId":"p1","cardId":"a","status":"up-next"})"},
                                   {"quillbark://course-card-changed",
                                    R"({"projectId":"p1","cardId":"b","status":"review"})"}}));
}

TEST_F(CourseStore, AFailingWriterLogsItsWarningAndLeavesTheBoard) {
  test::LogCapture logs;
  // The card has no status member, so the text cannot be parsed into the model and set_status
  // never gets to look for a card.
  set_board("p1", R"([{"cards":[{"state":"doing"}]}])");
  auto unreadable = run(run_board_writer(
      registry_, "p1", {.name = "flip_role_cards", .skipping = "flip"}, set_status("a", "done")));
  ASSERT_FALSE(unreadable);
  // rfind with position 0 is a starts-with test; the parser may add more detail after this prefix.
  EXPECT_EQ(unreadable.error().message().rfind("test_writer: phases_json parse failed: missing "
                                               "field `status`",
                                               0),
            0u);

  // No project row is called ghost, so the read fails before the step is run. The card_id given
  // here is repeated in the warning checked below.
  auto missing = run(run_board_writer(
      registry_, "ghost", {.name = "flip_role_cards", .skipping = "flip", .card_id = "a"},
      set_status("a", "done")));
  ASSERT_FALSE(missing);

  // A text step that yields something the model cannot read is not stored.
  set_board("p2", kBoard);
  // This step works on raw text and does not go through board_step, so the writer itself has to
  // check that the result can be parsed before it stores it.
  BoardStep broken = [](std::string_view) -> Result<std::optional<BoardEdit>> {
    return std::optional<BoardEdit>(BoardEdit{R"([{"cards":null}])", {"a"}});
  };
  EXPECT_FALSE(run(run_board_writer(registry_, "p2", {.name = "raw", .skipping = "edit"}, broken)));
  EXPECT_EQ(board("p2"), kBoard);

  // From here on an update of the column aborts, so the step succeeds and the failure comes from
  // the write alone.
  exec(
      "CREATE TRIGGER no_board BEFORE UPDATE OF course_phases_json ON projects "
      "BEGIN SELECT RAISE(ABORT, 'board frozen'); END");
  // The tag is placed in parentheses after the column name in the error, which tells apart writers
  // that share the same UPDATE.
  auto frozen =
      run(run_board_writer(registry_, "p2", {.name = "park", .skipping = "park", .tag = "hop stop"},
                           set_status("a", "blocked")));
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(),
            "UPDATE projects.course_phases_json (hop stop): board frozen");
  // Four writers have failed by now, at the parse, the read, the check of the result and the
  // write. None of them may send an event or keep the lock.
  EXPECT_TRUE(sink_->snapshot().empty());
  EXPECT_FALSE(course_write_lock().is_locked());

  // Warnings start with the writer's name and end with its skipping word. A failed write is the
  // exception: it says emit, because the announcement is what gets left out.
  const std::string text = logs.text();
  EXPECT_NE(text.find("flip_role_cards: parse/serialize failed; skipping flip"), std::string::npos);
  EXPECT_NE(text.find("flip_role_cards: read failed; skipping flip project_id=ghost card_id=a"),
            std::string::npos);
  EXPECT_NE(text.find("raw: parse/serialize failed; skipping edit"), std::string::npos);
  EXPECT_NE(text.find("park: write failed; skipping emit"), std::string::npos);
}

TEST_F(CourseStore, TheUpdateCommitsOrRollsBackWithTheCallersTransaction) {
  set_board("p1", kBoard);
  // The rollback pass has to come first: after a commit the board is "[]" and the second pass
  // could not find kBoard again.
  for (bool commit : {false, true}) {
    auto done = pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(c, db::TransactionKind::Immediate));
      TRY(update_course_blob(c, "[]", "p1", "phase move"));
      // Leaving without a commit destroys tx, which rolls the update back. The lambda still
      // reports success, so done holds in both passes.
      if (commit) return tx.commit();
      return {};
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(board("p1"), commit ? "[]" : kBoard);
  }
}

// Writers started on one strand while the lock is held queue in start order,
// whatever their project; each later writer of a project reads the earlier one's result.
TEST_F(CourseStore, WritersRunInArrivalOrderAcrossProjects) {
  set_board("p1", kBoard);
  set_board("p2", kBoard);
  std::mutex m;
  std::vector<std::string> order;
  // Each step notes its label with the status it found and then sets its own, so the list shows
  // both the order of the writers and whose result each one read. The board must hold card a, as
  // the pointer is not checked.
  auto writer = [&](std::string project, std::string label, std::string status) {
    return board_step("w",
                      [&, project, label, status](Board& b) -> Result<std::vector<std::string>> {
                        std::lock_guard lock(m);
                        order.push_back(label + ":" + find_card(b, "a")->status);
                        find_card(b, "a")->status = status;
                        return std::vector<std::string>{"a"};
                      });
  };
  // A single strand runs the driver and the writers one at a time, which makes the start order the
  // order in which they reach the lock.
  auto strand = runtime_.new_strand();
  std::vector<std::future<void>> done;
  auto driver = [&]() -> rt::Task<void> {
    // Holding the lock here makes all three writers queue up before the first one can run.
    auto guard = co_await course_write_lock().lock();
    // Card a of p2 goes up-next, review, done through the first and third writers, with a writer
    // for p1 between them.
    const std::tuple<std::string, std::string, std::string> plan[] = {
        {"p2", "first", "review"}, {"p1", "second", "done"}, {"p2", "third", "done"}};
    for (const auto& [project, label, status] : plan) {
      auto task = run_board_writer(registry_, project, {.name = "w", .skipping = "x"},
                                   writer(project, label, status));
      // The task is passed as a parameter so that it lives in the coroutine's own frame. A failed
      // result is thrown, which carries it into the future and out of f.get() below.
      done.push_back(asio::co_spawn(
          strand,
          [](rt::Task<Result<BoardWriteResult>> t) -> rt::Task<void> {
            auto r = co_await std::move(t);
            if (!r) throw std::runtime_error(r.error().message());
          }(std::move(task)),
          asio::use_future));
    }
    // Every writer has run up to its wait for the lock before this resumes.
    co_await asio::post(strand, asio::use_awaitable);
    guard.unlock();
  };
  // Waiting for the driver first makes sure that done holds all its futures before the loop walks
  // through it.
  asio::co_spawn(strand, driver(), asio::use_future).get();
  for (auto& f : done) f.get();
  // third finds review, the status first wrote, so it read the board after it had the lock and not
  // when it was started.
  EXPECT_EQ(order, (std::vector<std::string>{"first:up-next", "second:up-next", "third:review"}));
  EXPECT_EQ(
      board("p2"),
      R"([{"cards":[{"status":"done","id":"a","title":"A"},{"status":"doing","id":"b"}],"id":"p"}])");
}

TEST_F(CourseStore, ACancelledWaiterOrAFailingHolderReleasesTheLock) {
  set_board("p1", kBoard);
  {
    // The test holds the lock itself, so the writer can do nothing but wait until the 5 ms timeout
    // cancels it. The block then ends and frees the guard before try_lock is tried.
    auto guard = rt::block_on(course_write_lock().lock());
    auto waited = run(rt::with_timeout(
        run_board_writer(registry_, "p1", {.name = "w", .skipping = "x"}, set_status("a", "done")),
        std::chrono::milliseconds(5)));
    EXPECT_FALSE(waited.has_value());
  }
  EXPECT_TRUE(course_write_lock().try_lock().has_value());

  // An exception from a step is not turned into an error result; it passes through the writer to
  // the caller, and the lock must be released on the way.
  BoardStep throws = [](std::string_view) -> Result<std::optional<BoardEdit>> {
    throw std::runtime_error("step blew up");
  };
  EXPECT_THROW(run(run_board_writer(registry_, "p1", {.name = "w", .skipping = "x"}, throws)),
               std::runtime_error);
  BoardStep refuses = [](std::string_view) -> Result<std::optional<BoardEdit>> {
    return fail(ErrorKind::Conflict, "no");
  };
  // This writer could not even start its step if the one that threw had kept the lock.
  EXPECT_FALSE(run(run_board_writer(registry_, "p1", {.name = "w", .skipping = "x"}, refuses)));
  EXPECT_FALSE(course_write_lock().is_locked());
  EXPECT_EQ(board("p1"), kBoard);
}

}  // namespace
}  // namespace qb::course
