/*
 * Sends requests for review comparison, the review index and art facts through the command table
 * and compares the JSON answers with exact text. The shared fixture migrates a temporary database,
 * registers project p1 at a second temporary folder and binds the commands, so a request travels
 * from its name and JSON arguments to a serialized answer. A test puts its files under the project
 * folder before it calls, because the answers are drawn from what is on disk and in the database
 * at that moment. The id p9 has no row and brings out the unknown-project answers.
 */
#include "workspace/review/art_commands.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"
#include "workspace/review/store.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void put_art_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// rest is pasted in raw after target_path, so it must start with a comma and hold complete JSON
// members. Passing it replaces the default, so the entry then has no versions list unless rest
// brings one. The id also forms the target: hero gives assets/hero.png.
std::string image_entry(const std::string& id, const std::string& rest = R"(, "versions": [])") {
  return R"({"id": ")" + id + R"(", "kind": "image", "name": "A", "status": "needed", "target_path": "assets/)" +
         id + R"(.png")" + rest + "}";
}

// The read commands bound as the program binds them, over a migrated
// database holding project p1 at a temporary folder.
class ArtReadCommandsTest : public ::testing::Test {
 protected:
  // The tables must exist before the project row goes in, and the registry gets its pool before
  // the shell shares it with the commands. A fatal failure here, or inside exec, keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" + project_.path().string() + "')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_workspace_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
  }
  void write_list(const std::string& entries) {
    put_art_file(project_ / "docs/assets/assets.json",
                 R"({"schema": "quillbark.assets/1", "assets": [)" + entries + "]}");
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  // Meant for calls that succeed. A refusal is recorded as a failure without stopping the test,
  // and an answer that does not parse comes back as a null value.
  json::Value reply(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::parse(a.json);
    return v ? std::move(*v) : json::Value();
  }

  // Declaration order matters: db_path_ is built from dir_ and pool_ from db_path_. Destruction
  // runs backwards, so the pool goes before the runtime, and the temporary folders go last, after
  // the pool that uses the database file.
  test::TempDir dir_;
  test::TempDir project_;
  fs::path db_path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

// The cases pin the order of the checks as well as the texts. ghost with 7 and 7 answers
// same-version rather than not-found, so the pair is compared before the id is looked up. Version
// 4 of hero is listed as ready but gets no file, which leads to no-file.
TEST_F(ArtReadCommandsTest, TheCompareReadRefusesWithReasonAndSentence) {
  const std::string cannot = "Quillbark could not read this version.";
  write_list(image_entry("hero", R"(, "approved_version": 3, "versions": [
      {"n": 1, "file": "v1.png", "state": "ready"}, {"n": 2, "file": "v2.png", "state": "running"},
      {"n": 3, "file": "v3.png", "state": "ready"}, {"n": 4, "file": "v4.png", "state": "ready"}])") +
             R"(, {"id": "walk", "kind": "model", "status": "needed", "target_path": "m/walk.glb"})");
  put_art_file(project_ / ".quillbark/art/hero/v1.png", "1");
  put_art_file(project_ / ".quillbark/art/hero/v3.png", "3");
  // left and right are pasted without quotes so that they arrive as JSON numbers, which also lets
  // a case send 0 or -1.
  auto args = [](std::string tool, std::string id, std::string left, std::string right,
                 std::string project = "p1") {
    return R"({"projectId":")" + project + R"(","tool":")" + tool + R"(","itemId":")" + id +
           R"(","left":)" + left + R"(,"right":)" + right + "}";
  };
  struct Case {
    std::string args;
    std::string reason;
    std::string sentence;
  } cases[] = {
      {args("sound", "hero", "1", "3"), "invalid-tool",
       "Review notes can be kept for 2D Art and Code items only."},
      {args("art", "hero", "1", "3", "p9"), "failed", "Quillbark could not find the project folder."},
      {args("code", "hero", "1", "3"), "not-image", cannot},
      {args("art", "ghost", "7", "7"), "same-version", cannot},
      {args("art", "Hero", "1", "3"), "invalid-id", "This asset id is not valid, so Quillbark did not read it."},
      {args("art", "ghost", "1", "3"), "not-found", "This asset is not in docs/assets/assets.json."},
      {args("art", "walk", "1", "3"), "not-image", cannot},
      {args("art", "hero", "0", "3"), "no-version", cannot},
      {args("art", "hero", "1", "2"), "not-ready", cannot},
      {args("art", "hero", "4", "1"), "no-file", cannot},
  };
  for (const Case& c : cases) {
    test::Answer a = call("workspace_compare_read", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.json, R"({"reason":")" + c.reason + R"(","sentence":")" + c.sentence + R"("})") << c.args;
  }
  // Sides follow the request while the approved flag follows the version: asking for 3 and 1 puts
  // true on the left, asking for 1 and 3 puts it on the right.
  EXPECT_EQ(call("workspace_compare_read", args("art", "hero", "3", "1")).json,
            R"({"left":{"n":3,"rel":".quillbark/art/hero/v3.png","approved":true},)"
            R"("right":{"n":1,"rel":".quillbark/art/hero/v1.png","approved":false}})");
  EXPECT_EQ(call("workspace_compare_read", args("art", "hero", "1", "3")).json,
            R"({"left":{"n":1,"rel":".quillbark/art/hero/v1.png","approved":false},)"
            R"("right":{"n":3,"rel":".quillbark/art/hero/v3.png","approved":true}})");
  // Zero is answered with no-version, but a negative number fails without a reason field, so a
  // failed answer need not carry one.
  test::Answer negative = call("workspace_compare_read", args("art", "hero", "-1", "3"));
  EXPECT_FALSE(negative.ok);
  EXPECT_EQ(negative.json.find("reason"), std::string::npos) << negative.json;
  // The list's own refusal, once the tool and the pair passed.
  put_art_file(project_ / "docs/assets/assets.json", "{");
  // The list is broken JSON by now, yet the code tool still gets not-image, so that check does not
  // depend on the list.
  EXPECT_EQ(call("workspace_compare_read", args("code", "hero", "1", "3")).json,
            R"({"reason":"not-image","sentence":")" + cannot + R"("})");
  EXPECT_EQ(json::parse(call("workspace_compare_read", args("art", "hero", "1", "3")).json)
                ->as_object().at("reason").as_string(),
            "list_unreadable");
}

// Builds an item with one note on round 3. The schema is worked out from the notes, so it must be
// set after the note is in place. make_note is dereferenced at once, so the arguments have to form
// a valid note for the tool.
ReviewItem indexed_item(ReviewTool tool, std::string id, std::string text = "darker") {
  ReviewItem item{"", id, tool,
                  tool == ReviewTool::Art ? Source{"art-asset", id, "art/x.png"} : Source{"gsd-plan", id, "p.md"},
                  {}, {}};
  item.notes.push_back(*make_note(tool, {"round:3", {}, {}, {}, std::move(text)}, "1", "t"));
  item.schema = std::string(review_schema_for(item.notes));
  return item;
}

void write_item(const fs::path& root, const ReviewItem& item, const std::string& name) {
  put_art_file(root / review_items_folder(item.tool) / (name + ".json"), serialize_review_item(item));
}

TEST_F(ArtReadCommandsTest, TheIndexStopsAtFiveHundredFilesAndNamesWhatItCannotUse) {
  const std::string args = R"({"projectId":"p1"})";
  EXPECT_EQ(call("workspace_review_index_read", args).json, R"({"items":[],"truncated":false,"failed":[]})");
  EXPECT_EQ(call("workspace_review_index_read", R"({"projectId":"p9"})").json,
            R"({"reason":"failed","sentence":"Quillbark could not find the project folder."})");

  write_item(project_.path(), indexed_item(ReviewTool::Art, "hero", std::string(250, 'w')), "hero");
  // Differs from hero only in case, so neither of the two is listed. This needs a file system that
  // tells case apart; elsewhere the second write would replace the first file and no clash would
  // arise.
  write_item(project_.path(), indexed_item(ReviewTool::Art, "Hero"), "Hero");
  write_item(project_.path(), indexed_item(ReviewTool::Art, "solo"), "solo");
  // The dot file and notes.txt are passed over without an entry in failed, whereas dir.json has
  // the right ending but is a folder, and is reported as unreadable.
  write_item(project_.path(), indexed_item(ReviewTool::Art, "x"), ".hidden");
  put_art_file(project_ / review_items_folder(ReviewTool::Art) / "notes.txt", "x");
  fs::create_directories(project_ / review_items_folder(ReviewTool::Art) / "dir.json");
  json::Value small = reply("workspace_review_index_read", args);
  const auto& items = small.as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(boost::json::serialize(items[0]),
            R"({"tool":"art","fileId":"solo","notes":[{"id":"1","round":3,"status":"new","text":"darker"}]})");
  // The order is by byte value: capital H comes before d, and d before h.
  EXPECT_EQ(boost::json::serialize(small.as_object().at("failed")),
            R"([{"tool":"art","fileId":"Hero","reason":"case-clash"},)"
            R"({"tool":"art","fileId":"dir","reason":"unreadable"},)"
            R"({"tool":"art","fileId":"hero","reason":"case-clash"}])");
  fs::remove(project_ / review_items_folder(ReviewTool::Art) / "Hero.json");
  json::Value cut = reply("workspace_review_index_read", args);
  EXPECT_EQ(std::string(cut.as_object().at("items").as_array()[0].as_object().at("notes").as_array()[0]
                            .as_object().at("text").as_string()),
            std::string(200, 'w'));

  fs::remove_all(project_ / ".quillbark");
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a%03d", i);
    write_item(project_.path(), indexed_item(ReviewTool::Art, name), name);
    std::snprintf(name, sizeof name, "c%03d", i);
    write_item(project_.path(), indexed_item(ReviewTool::Code, name), name);
  }
  json::Value big = reply("workspace_review_index_read", args);
  const auto& all = big.as_object().at("items").as_array();
  // Art comes first, so its 300 items fill positions 0 to 299, and the remaining 200 places go to
  // c000 up to c199 at position 499. The 100 code items left over are why truncated is true.
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[299].as_object().at("tool"), "art");
  EXPECT_EQ(all[300].as_object().at("fileId"), "c000");
  EXPECT_EQ(all[499].as_object().at("fileId"), "c199");
  EXPECT_EQ(big.as_object().at("truncated"), true);
}

TEST_F(ArtReadCommandsTest, ArtFactsCoverFiveHundredAssetsAndClassEveryCountedOne) {
  EXPECT_EQ(call("workspace_art_item_facts_read", R"({"projectId":"p9"})").json,
            R"({"reason":"no-project","sentence":"Quillbark could not find the project folder."})");
  put_art_file(project_ / "docs/assets/assets.json", "{");
  EXPECT_EQ(json::parse(call("workspace_art_item_facts_read", R"({"projectId":"p1"})").json)
                ->as_object().at("reason").as_string(),
            "list_unreadable");

  std::string entries;
  for (int i = 0; i < 501; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "a%03d", i);
    if (i > 0) entries += ",";
    entries += image_entry(id);
  }
  entries += R"(, {"id": "zmodel", "kind": "model", "status": "needed", "target_path": "m/z.glb"})";
  write_list(entries);
  json::Value facts = reply("workspace_art_item_facts_read", R"({"projectId":"p1"})");
  const auto& o = facts.as_object();
  // The limit of 500 cuts the per-asset facts alone. classes and coverage still take in all 501
  // images, and 501 rather than 502 shows that the model is not counted.
  EXPECT_EQ(o.at("byAsset").as_object().size(), 500u);
  EXPECT_EQ(o.at("truncated"), true);
  EXPECT_EQ(o.at("classes").as_object().size(), 501u);
  // An empty versions list leaves newest, the preview and the preflight null. No code loads the
  // target, so coverageClass is null too.
  EXPECT_EQ(boost::json::serialize(o.at("byAsset").as_object().at("a000")),
            R"({"newest":null,"readyCount":0,"mediaKind":"image","previewRel":null,"previewExists":false,)"
            R"("preflight":null,"wired":false,"coverageClass":null})");
  EXPECT_EQ(o.at("coverage").as_object().at("unused"), 501);
}

TEST_F(ArtReadCommandsTest, ThePreflightReadsWhatTheStudioWroteAtTheTarget) {
  write_list(image_entry("hero", R"(, "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])") + "," +
             image_entry("free", R"(, "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])"));
  put_art_file(project_ / ".quillbark/art/hero/v1.png", "new");
  put_art_file(project_ / ".quillbark/art/free/v1.png", "new");
  // No record says where these bytes came from, so they are treated as the user's own file and
  // block approval.
  put_art_file(project_ / "assets/hero.png", "placeholder");
  put_art_file(project_ / "src/game.js", "this.load.image('hero', 'assets/hero.png')");
  json::Value facts = reply("workspace_art_item_facts_read", R"({"projectId":"p1"})");
  const auto& hero = facts.as_object().at("byAsset").as_object().at("hero").as_object();
  EXPECT_EQ(hero.at("preflight"), "target-has-user-file");
  EXPECT_EQ(hero.at("wired"), true);
  EXPECT_EQ(hero.at("coverageClass"), "your-call");
  EXPECT_EQ(hero.at("newest").as_object().at("approvable"), false);
  // bytes is 3 for the text "new". That text has no image header, so both sizes are null, yet the
  // version stays approvable because the entry asks for no size.
  EXPECT_EQ(boost::json::serialize(facts.as_object().at("byAsset").as_object().at("free").as_object().at("newest")),
            R"({"n":1,"file":"v1.png","fileRel":".quillbark/art/free/v1.png","state":"ready","exists":true,)"
            R"("bytes":3,"tooLarge":false,"width":null,"height":null,"approvable":true})");
  EXPECT_EQ(facts.as_object().at("byAsset").as_object().at("free").as_object().at("preflight"), "ok");

  // The hash must be that of the bytes now at the target. With a matching record the unchanged
  // file counts as a known placeholder and the preflight turns to ok.
  exec("INSERT INTO art_target_provenance (project_id, asset_id, target_key, kind, sha256, recorded_at) "
       "VALUES ('p1', 'hero', 'assets/hero.png', 'placeholder', '" + sha256_hex("placeholder") +
       "', '2026-01-01T00:00:00Z')");
  // The assignment replaces the tree that the reference hero points into, so the entry is looked
  // up afresh below.
  facts = reply("workspace_art_item_facts_read", R"({"projectId":"p1"})");
  EXPECT_EQ(facts.as_object().at("byAsset").as_object().at("hero").as_object().at("preflight"), "ok");
}

// The picture is built with an explicit length because it holds zero bytes, at which a plain C
// string would end. fits and wrong get the same picture and differ in the height they ask for, 48
// against 64.
TEST_F(ArtReadCommandsTest, TheNewestVersionsSizeComesFromItsImageHeader) {
  // A 64 x 48 PNG.
  const std::string png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x40\x00\x00\x00\x30\x08\x02\x00\x00\x00\x2e\x29\xeb\x48\x00\x00\x00\x1f\x49\x44\x41\x54\x78\xda\xed\xc1\x01\x01\x00\x00\x00\x82\x20\xff\xaf\x6e\x48\x40\x01\x00\x00\x00\x00\x00\x00\x00\x00\x2f\x06\x24\x30\x00\x01\x74\x6f\xbc\x25\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 88);
  write_list(image_entry("fits", R"(, "image": {"width": 64, "height": 48},
                 "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])") + "," +
             image_entry("wrong", R"(, "image": {"width": 64, "height": 64},
                 "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])") + "," +
             image_entry("broken", R"(, "image": {"width": 64, "height": 48},
                 "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])"));
  put_art_file(project_ / ".quillbark/art/fits/v1.png", png);
  put_art_file(project_ / ".quillbark/art/wrong/v1.png", png);
  put_art_file(project_ / ".quillbark/art/broken/v1.png", "not a picture");
  json::Value facts = reply("workspace_art_item_facts_read", R"({"projectId":"p1"})");
  const auto& by = facts.as_object().at("byAsset").as_object();
  const auto& newest = by.at("fits").as_object().at("newest").as_object();
  EXPECT_EQ(newest.at("width"), 64);
  EXPECT_EQ(newest.at("height"), 48);
  EXPECT_EQ(by.at("fits").as_object().at("preflight"), "ok");
  EXPECT_EQ(by.at("wrong").as_object().at("preflight"), "check-failing");
  // An unreadable header gives a null size. Since this entry asks for a size, the result is
  // check-none, neither ok nor check-failing.
  EXPECT_TRUE(by.at("broken").as_object().at("newest").as_object().at("width").is_null());
  EXPECT_EQ(by.at("broken").as_object().at("preflight"), "check-none");
}

TEST_F(ArtReadCommandsTest, TheCompareReadAndTheIndexLeaveTraces) {
  write_list(image_entry("hero", R"(, "versions": [{"n": 1, "file": "v1.png", "state": "ready"},
      {"n": 2, "file": "v2.png", "state": "ready"}])"));
  put_art_file(project_ / ".quillbark/art/hero/v1.png", "1");
  put_art_file(project_ / ".quillbark/art/hero/v2.png", "2");
  test::LogCapture log;
  EXPECT_TRUE(call("workspace_compare_read", R"({"projectId":"p1","tool":"art","itemId":"hero","left":1,"right":2})").ok);
  EXPECT_FALSE(call("workspace_compare_read", R"({"projectId":"p1","tool":"x","itemId":"hero","left":1,"right":2})").ok);
  EXPECT_FALSE(call("workspace_compare_read", R"({"projectId":"p1","tool":"art","itemId":"hero","left":1,"right":1})").ok);
  // left is a string here. The call fails but leaves no workspace-compare entry: four comparisons
  // are requested and three are counted.
  EXPECT_FALSE(call("workspace_compare_read", R"({"projectId":"p1","tool":"art","itemId":"hero","left":"1","right":2})").ok);
  EXPECT_TRUE(call("workspace_review_index_read", R"({"projectId":"p1"})").ok);
  EXPECT_FALSE(call("workspace_review_index_read", R"({"projectId":"p9"})").ok);
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, R"("subtype":"workspace-compare")"), 3U) << text;
  // One comes from the comparison that succeeded and one from the index read of p1.
  EXPECT_EQ(test::LogCapture::count(text, R"("decision":"read","project_id":"p1")"), 2U) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("reason":"invalid-tool")"), 1U) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("reason":"same-version")"), 1U) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("subtype":"workspace-review-index-read")"), 1U) << text;
}

}  // namespace
}  // namespace qb::workspace
