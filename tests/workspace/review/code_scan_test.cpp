/*
 * Checks the chain that decides whether a game's code uses its art. A scan walks a folder and
 * collects script files with their text, a lower-case copy and path templates; image loads are
 * then read out of those files, and asset paths are searched for in them. Coverage joins both
 * results with the asset list into counts, states and a sentence. The tests that need files build
 * their own temporary folder, so no state passes between them, but within a test later steps often
 * rely on files written earlier.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#include "support/temp_dir.h"
#include "util/text.h"
#include "workspace/review/art_wiring.h"
#include "workspace/review/code_scan.h"
#include "workspace/review/image_loads.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void put_code(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> scanned_paths(const GameCodeScan& scan) {
  std::vector<std::string> out;
  for (const CodeFile& f : scan.files) out.push_back(f.path);
  return out;
}

// The lengths catch an accidental edit to a pattern, so a deliberate one must change its number
// here. The loop runs over the texts and indexes lengths, which therefore needs an entry for each
// text.
TEST(GameCodeScan, PatternTextsHaveTheirCheckedLengths) {
  const std::size_t lengths[] = {117, 126, 135, 106, 138, 71, 138};
  const auto texts = image_load_pattern_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].size(), lengths[i]) << i;
  EXPECT_TRUE(image_load_patterns_ok());
  EXPECT_EQ(path_template_pattern().pattern().size(), 43u);
  EXPECT_TRUE(path_template_pattern().ok());
}

TEST(GameCodeScan, TheWalkKeepsItsLimitsAndOrder) {
  test::TempDir dir;
  EXPECT_TRUE(scan_game_code(dir.path()).files.empty());
  EXPECT_FALSE(scan_game_code(dir.path()).truncated);

  put_code(dir / "b.js", "b");
  put_code(dir / "a.ts", "a");
  // The ending is matched without regard to case, but a name needs something before the dot and a
  // known ending after it. The lock file is skipped by exact spelling, so Package-Lock.json is
  // still read, while Node_Modules is skipped in any case.
  put_code(dir / "game.JS", "x");
  put_code(dir / ".js", "x");
  put_code(dir / "game.", "x");
  put_code(dir / "notes.txt", "x");
  put_code(dir / "package-lock.json", "x");
  put_code(dir / "Package-Lock.json", "x");
  put_code(dir / "big/exact.js", std::string(kCodeFileCap, 'a'));
  // One byte over the cap drops the file without marking the scan as truncated.
  put_code(dir / "big/over.js", std::string(kCodeFileCap + 1, 'a'));
  put_code(dir / "Node_Modules/lib.js", "x");
  put_code(dir / ".git/hook.js", "x");
  put_code(dir / "src/one/two/three/four/five/six/seven/deep.js", "x");
  // This file lies nine folders deep and is left out; the one above, at eight, is the deepest that
  // is read.
  put_code(dir / "src/one/two/three/four/five/six/seven/eight/deeper.js", "x");
  put_code(dir / "elsewhere/code/linked.js", "x");
  // The link is not followed, so linked.js turns up once, under its real path.
  fs::create_directory_symlink(dir / "elsewhere/code", dir / "src/linked");
  // A plain open for reading on a FIFO waits for a writer, so the walk has to skip it despite its
  // name.
  ASSERT_EQ(::mkfifo((dir / "src/x.js").c_str(), 0600), 0);
  put_code(dir / "z/last.js", "\xff\xfe ok");

  const GameCodeScan scan = scan_game_code(dir.path());
  EXPECT_FALSE(scan.truncated);
  // Root files in name order, then the folders from the last name to the first.
  const std::vector<std::string> want = {
      "Package-Lock.json",
      "a.ts",
      "b.js",
      "game.JS",
      "z/last.js",
      "src/one/two/three/four/five/six/seven/deep.js",
      "elsewhere/code/linked.js",
      "big/exact.js",
  };
  EXPECT_EQ(scanned_paths(scan), want);
  // Two bytes that are not valid UTF-8 become one replacement character each.
  EXPECT_EQ(scan.files[4].text, "\xef\xbf\xbd\xef\xbf\xbd ok");
}

TEST(GameCodeScan, TheCapsEndTheWalk) {
  test::TempDir dir;
  for (int i = 0; i < 4001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f/%05d.js", i);
    put_code(dir / name, "x");
  }
  GameCodeScan scan = scan_game_code(dir.path());
  EXPECT_TRUE(scan.truncated);
  EXPECT_EQ(scan.files.size(), 4000u);

  test::TempDir sized;
  // Adding 10 keeps the names at two digits, a10 to a25. b.js sorts after them, so it is the file
  // left out once the total is used up.
  for (int i = 0; i < 16; ++i) {
    put_code(sized / ("a" + std::to_string(i + 10) + ".js"), std::string(kCodeFileCap, 'x'));
  }
  scan = scan_game_code(sized.path());
  EXPECT_EQ(scan.files.size(), 16u);  // 8 MiB exactly
  EXPECT_FALSE(scan.truncated);
  put_code(sized / "b.js", "small");
  scan = scan_game_code(sized.path());
  EXPECT_TRUE(scan.truncated);  // one byte more than 8 MiB
  EXPECT_EQ(scan.files.size(), 16u);
}

TEST(GameCodeScan, TemplatesAndNormalizedPaths) {
  EXPECT_EQ(normalize_art_path(".\\./Assets\\Hero.PNG"), "assets/hero.png");
  EXPECT_EQ(normalize_art_path("//x"), "x");
  // One template remains of five: .mp3 is no image, ${b}.png has nothing before the placeholder,
  // and the last two add nothing new once case is ignored.
  auto t = path_templates("load(`assets/${name}.png`); `x/${a}.mp3`; `${b}.png`; `Assets/${c}.PNG`; `assets/${d}.png`");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (PathTemplate{"assets/", ".png"}));
}

TEST(ImageLoads, LoadsAreReadResolvedAndDeduplicated) {
  test::TempDir dir;
  put_code(dir / "public/assets/hero.png", "png");
  // An atlas whose data names QuillBark as its app is left out of the loads. One made by another
  // app, or whose data file is missing, is kept.
  put_code(dir / "data/pack.json", R"({"meta": {"app": "QuillBark"}})");
  put_code(dir / "data/other.json", R"({"meta": {"app": "TexturePacker"}})");
  // The four bad keys cover a web address, a data URL, a path that climbs out of the folder and a
  // hidden file. walk gives endFrame 7, counted from 0, hence 8 frames; nohint lacks a frame
  // height and so gets no sheet.
  put_code(dir / "src/a.js", R"(
    this.load.image('hero', 'assets/hero.png');
    this.load.image('bad1', 'http://x/y.png');
    this.load.image('bad2', 'data:image/a.png');
    this.load.image('bad3', '../up.png');
    this.load.image('bad4', './.hidden.png');
    this.load.spritesheet('walk', 'assets/walk.png', { frameWidth: 32, frameHeight: 48, endFrame: 7 });
    this.load.spritesheet('nohint', 'assets/nohint.png', { frameWidth: 32 });
    this.load.image('frame', 'ui/frame.png');
    this.load.image('panel2', 'ui/panel2.png');
    this.add.nineslice(0, 0, 'frame', null, 10, 10, 8, 8, 8, 8);
    this.add.nineslice(0, 0, 'panel2');
    map.addTilesetImage('tiles');
    map.addTilesetImage('ground', null, 32, 32);
    map.addTilesetImage('ground', 'ground_tiles', 0, 32);
    this.load.image('tiles', 'maps/tiles.png');
    this.load.image('ground', 'maps/ground.png');
    this.load.image('ground_tiles', 'maps/ground_tiles.png');
    this.load.bitmapFont('font', 'fonts/font.png', 'fonts/font.xml');
    this.load.atlas('ours', 'packed/ours.png', 'data/pack.json');
    this.load.atlas('theirs', 'packed/theirs.png', 'data/other.json');
    this.load.atlas('nodata', 'packed/nodata.png', 'data/missing.json');
  )");
  // Entries of a plain object are read as loads too, with quoted or bare keys. rock has frame
  // sizes but is of kind image, so it gets no sheet.
  put_code(dir / "src/b.js", R"(
    const ART = {
      knight: { target: 'assets/knight.png', kind: 'spritesheet', frameWidth: 64, frameHeight: 64,
                frames: 6, frameRate: 10, animation: 'walk', directions: ['down', 'left', 'right', 'up'] },
      'rock': { target: 'assets/rock.png', kind: 'image', frameWidth: 64, frameHeight: 64 },
    };
    this.load.image('again', 'Assets/Hero.png');
  )");
  const auto loads = code_image_loads(scan_game_code(dir.path()), dir.path());
  // Indexing with a missing key adds an empty load, so absence has to be tested with contains,
  // before the lookups below.
  std::map<std::string, CodeImageLoad> by_key;
  for (const CodeImageLoad& l : loads) by_key[l.key] = l;
  EXPECT_FALSE(by_key.contains("bad1") || by_key.contains("bad2") || by_key.contains("bad3") ||
               by_key.contains("bad4"));
  EXPECT_FALSE(by_key.contains("again"));  // the same file as hero, seen first
  EXPECT_FALSE(by_key.contains("ours"));
  EXPECT_EQ(by_key["hero"].target, "public/assets/hero.png");
  EXPECT_EQ(by_key["hero"].found_in, "src/a.js");
  EXPECT_EQ(by_key["walk"].target, "public/assets/walk.png");  // a public folder exists
  ASSERT_TRUE(by_key["walk"].sheet);
  EXPECT_EQ(by_key["walk"].sheet->frames, 8u);
  EXPECT_EQ(by_key["walk"].sheet->frame_height, 48u);
  EXPECT_FALSE(by_key["nohint"].sheet);
  // The call asks for 10 by 10 with insets of 8 on all sides. The expected 18 by 18 leaves 2
  // between opposite insets, since 8 + 8 + 2 = 18. panel2 gives no numbers and shows the defaults,
  // 48 by 32 with insets of 8.
  EXPECT_EQ(by_key["frame"].use, (CodeImageUse{CodeImageUseKind::Panel, {18, 18, 8, 8, 8, 8}}));
  EXPECT_EQ(by_key["panel2"].use, (CodeImageUse{CodeImageUseKind::Panel, {48, 32, 8, 8, 8, 8}}));
  EXPECT_EQ(by_key["tiles"].use, (CodeImageUse{CodeImageUseKind::Tileset, {16, 16, 0, 0, 0, 0}}));
  EXPECT_EQ(by_key["ground"].use, (CodeImageUse{CodeImageUseKind::Tileset, {32, 32, 0, 0, 0, 0}}));
  // A width of 0 falls back to 16 while the given height of 32 stays. This call names its own key,
  // so ground keeps 32 by 32.
  EXPECT_EQ(by_key["ground_tiles"].use, (CodeImageUse{CodeImageUseKind::Tileset, {16, 32, 0, 0, 0, 0}}));
  EXPECT_EQ(by_key["font"].use.kind, CodeImageUseKind::Font);
  EXPECT_EQ(by_key["theirs"].use.kind, CodeImageUseKind::Atlas);
  EXPECT_EQ(by_key["nodata"].use.kind, CodeImageUseKind::Atlas);
  ASSERT_TRUE(by_key["knight"].sheet);
  EXPECT_EQ(by_key["knight"].sheet->directions, (std::vector<std::string>{"down", "left", "right", "up"}));
  EXPECT_EQ(by_key["knight"].sheet->frames, 6u);
  EXPECT_EQ(by_key["knight"].sheet->frame_rate, 10u);
  EXPECT_EQ(by_key["knight"].sheet->animation, "walk");
  EXPECT_TRUE(by_key.contains("rock"));
  EXPECT_FALSE(by_key["rock"].sheet);
}

// The steps build on each other: without a public folder the path stays as written, with one it
// moves there, and a file that really exists at the root wins over that.
TEST(ImageLoads, PathsResolveAgainstThePublicFolder) {
  test::TempDir dir;
  EXPECT_EQ(resolve_code_path(dir.path(), "assets/hero.png"), "assets/hero.png");
  fs::create_directories(dir / "public");
  EXPECT_EQ(resolve_code_path(dir.path(), "./assets\\hero.png"), "public/assets/hero.png");
  put_code(dir / "assets/hero.png", "x");
  EXPECT_EQ(resolve_code_path(dir.path(), "/assets/hero.png"), "assets/hero.png");
  EXPECT_EQ(read_number_property("a: 1, frameWidth : 32", "frameWidth"), 32u);
  // This is 2^32, one more than 32 bits can hold; the answer is no value, not a wrapped 0.
  EXPECT_EQ(read_number_property("frameWidth: 4294967296", "frameWidth"), std::nullopt);
  EXPECT_EQ(read_word_property("kind: 'spritesheet'", "kind"), "spritesheet");
}

TEST(ArtWiring, TheReferenceTestNeedsTwoPiecesBetweenNonWordCharacters) {
  auto files_of = [](std::vector<std::string> texts) {
    std::vector<CodeFile> files;
    for (std::string& t : texts) {
      files.push_back(CodeFile{"f.js", t, ascii_lower(t), path_templates(t)});
    }
    return files;
  };
  // A path is matched by its last two pieces, so public/ may be missing in the code but hero.png
  // alone is not enough. A path of one piece matches by that piece. Through a template, the name
  // must also appear in quotes, and it may do so in another file.
  struct Case {
    std::vector<std::string> code;
    std::string path;
    bool loaded;
  } cases[] = {
      {{"load('assets/hero.png')"}, "public/assets/hero.png", true},
      {{"load('hero.png')"}, "public/assets/hero.png", false},
      {{"load('Assets/Hero.PNG')"}, ".\\Assets\\hero.png", true},
      {{"x = my_assets/hero.png_old"}, "assets/hero.png", false},
      {{"x = '/assets/hero.png'"}, "assets/hero.png", true},
      {{"src/assets/hero.png"}, "assets/hero.png", true},
      {{"load(`assets/${name}.png`)", "pick(\"hero\")"}, "assets/hero.png", true},
      {{"load(`assets/${name}.png`)", "pick('hero')"}, "assets/hero.png", true},
      {{"load(`assets/${name}.png`)", "pick(`hero`)"}, "assets/hero.png", true},
      {{"load(`assets/${name}.png`)", "pick(hero)"}, "assets/hero.png", false},
      {{"x"}, "", false},
      {{"/"}, "/", false},
      {{"hero.png"}, "hero.png", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loaded_by_code(files_of(c.code), c.path), c.loaded) << c.path << " in " << c.code[0];
  }
  // Many at once agree with one at a time.
  const auto files = files_of({"a/b.png c/d.png", "x-c/d.png e/f.png"});
  // Results keep the order of the paths. q/a/b.png is found through a/b.png, and b.png counts
  // because the slash before it is not a word character.
  EXPECT_EQ(loaded_by_code(files, {"q/a/b.png", "c/d.png", "e/f.png", "g/h.png", "b.png"}),
            (std::vector<bool>{true, true, true, false, true}));

  // Paths of many different bytes make a table too big to build: searched word by word.
  std::vector<std::string> wide;
  std::string code;
  // The bytes run from 0x80 to 0xff and repeat after 128 names, so the number in front is what
  // keeps the names apart. The first three go into the code, with spaces as boundaries.
  for (int i = 0; i < 400; ++i) {
    std::string name = "x/" + std::to_string(i);
    for (int k = 0; k < 100; ++k) {
      char c = static_cast<char>(0x80 + (i + k * 7) % 0x80);
      name += c;
    }
    wide.push_back(name + ".png");
    if (i < 3) code += " " + wide.back() + " ";
  }
  const auto wide_loaded = loaded_by_code(files_of({code}), wide);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(wide_loaded[i], i < 3) << i;
}

// A fatal assertion cannot be used in a function that returns a value, so a list that fails to
// parse is recorded and comes back empty.
art::AssetList wiring_list(std::string assets) {
  auto list = art::parse_asset_list_text(R"({"schema": "quillbark.assets/1", "assets": [)" + assets + "]}");
  EXPECT_TRUE(list);
  return list ? std::move(*list) : art::AssetList{};
}

std::string wiring_asset(std::string id, std::string extra = {}) {
  return R"({"id": ")" + id + R"(", "kind": "image", "status": "needed", "target_path": "assets/)" + id +
         R"(.png")" + extra + "}";
}

TEST(ArtWiring, CoverageCountsAndSentences) {
  test::TempDir dir;
  // Three images, none loaded, no loads.
  art::AssetList list = wiring_list(wiring_asset("a") + "," + wiring_asset("b") + "," + wiring_asset("c"));
  Coverage c = art_wiring_coverage_text(counted_assets(list), scan_game_code(dir.path()), dir.path());
  EXPECT_EQ(c.needed, 0u);
  EXPECT_EQ(c.unused, 3u);
  EXPECT_EQ(c.library, 3u);
  EXPECT_EQ(c.line, "Your game needs 0 images: 0 in the game, 0 your call, 0 still placeholders in code.");
  EXPECT_EQ(c.unused_line, "3 images in your list are not used by your game code yet.");
  EXPECT_EQ(boost::json::serialize(coverage_json(c)),
            R"({"needed":0,"inGame":0,"yourCall":0,"placeholders":0,"unused":3,"askedFor":0,)"
            R"("drawing":0,"notListed":0,"library":3,"atLeast":false,"line":"Your game needs 0 images: 0 in )"
            R"(the game, 0 your call, 0 still placeholders in code.","unusedLine":"3 images in your list are )"
            R"(not used by your game code yet."})");

  // One loaded and approved, one load not in the list, one unused.
  put_code(dir / "src/game.js", "this.load.image('a', 'assets/a.png'); this.load.image('z', 'assets/z.png');");
  // a is loaded and approved, b is never loaded, and v is a variant, so it is not counted. needed
  // is 2: a, plus the load of z, which is not in the list and counts as a placeholder. b is the
  // unused one.
  list = wiring_list(wiring_asset("a", R"(, "approved_version": 1, "versions": [{"n": 1, "file": "v1.png", "state": "ready"}])") +
                     "," + wiring_asset("b") + "," +
                     wiring_asset("v", R"(, "variant_of": {"asset": "a"})"));
  auto result = art_wiring_coverage(counted_assets(list), scan_game_code(dir.path()), dir.path());
  c = result.coverage;
  EXPECT_EQ(counted_assets(list).size(), 2u);
  EXPECT_EQ(c.needed, 2u);
  EXPECT_EQ(c.in_game, 1u);
  EXPECT_EQ(c.not_listed, 1u);
  EXPECT_EQ(c.placeholders, 1u);
  EXPECT_EQ(c.unused, 1u);
  EXPECT_EQ(c.unused_line, "1 image in your list is not used by your game code yet.");
  EXPECT_EQ(result.states[0], WiringState::InGame);
  EXPECT_EQ(result.states[1], std::nullopt);

  // Setting the flag by hand avoids writing thousands of files. The counts stay the same and just
  // the wording changes.
  GameCodeScan truncated = scan_game_code(dir.path());
  truncated.truncated = true;
  c = art_wiring_coverage_text(counted_assets(list), truncated, dir.path());
  EXPECT_TRUE(c.at_least);
  EXPECT_EQ(c.line, "Your game needs at least 2 images: at least 1 in the game, at least 0 your call, "
                    "at least 1 still placeholders in code.");
}

TEST(ArtWiring, StatesFollowVersionsAndSheetRows) {
  // The text stops inside rows, so each case that uses it must close rows and sheet itself before
  // adding further members.
  const std::string sheet =
      R"(, "sheet": {"directions": ["down", "left", "right", "up"], "frames": 2, "frame_width": 32,
         "frame_height": 32, "animation": "walk", "frame_rate": 8, "loop": true, "rows": {)";
  // A ready version outranks a running one, and an approved number outranks a rejected state. A
  // sheet is in the game when all four directions are approved; with two it is still asked for,
  // and a running version for a row makes it drawing.
  struct Case {
    std::string extra;
    std::optional<WiringState> state;
  } cases[] = {
      {"", WiringState::AskedFor},
      {R"(, "versions": [{"n": 1, "file": "a", "state": "running"}])", WiringState::Drawing},
      {R"(, "versions": [{"n": 1, "file": "a", "state": "running"}, {"n": 2, "file": "b", "state": "ready"}])",
       WiringState::YourCall},
      {R"(, "approved_version": 1, "versions": [{"n": 1, "file": "a", "state": "rejected"}])", WiringState::InGame},
      {sheet + R"("down": {"approved_version": 1}, "up": {"approved_version": 2}}})", WiringState::AskedFor},
      {sheet + R"("down": {"approved_version": 1}}}, "versions": [{"n": 3, "file": "c", "state": "running", "row": "left"}])",
       WiringState::Drawing},
      {sheet + R"("down": {"approved_version": 1}, "left": {"approved_version": 1}, "right": {"approved_version": 1},
         "up": {"approved_version": 1}}})",
       WiringState::InGame},
  };
  for (const Case& c : cases) {
    art::AssetList list = wiring_list(wiring_asset("a", c.extra));
    // Guards the index below against a case whose JSON did not parse.
    ASSERT_EQ(list.assets.size(), 1u) << c.extra;
    EXPECT_EQ(art_wiring_state(list.assets[0], true), c.state) << c.extra;
    EXPECT_EQ(art_wiring_state(list.assets[0], false), std::nullopt);
  }
}

TEST(ArtWiring, ThePackFactTellsWhetherTheManifestIsThereAndLoaded) {
  test::TempDir dir;
  fs::create_directories(dir / "public");
  auto fact = art_pack_fact(dir.path(), {}, {});
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->manifest, "public/assets/packed/quillbark-pack.json");
  EXPECT_FALSE(fact->packed);
  EXPECT_FALSE(fact->line);
  put_code(dir / "public/assets/packed/quillbark-pack.json", "{}");
  fact = art_pack_fact(dir.path(), {}, {});
  EXPECT_TRUE(fact->packed);
  EXPECT_EQ(fact->line, "Packed, not loaded by the game yet");
  EXPECT_EQ(boost::json::serialize(pack_fact_json(*fact)),
            R"({"folder":"public/assets/packed","manifest":"public/assets/packed/quillbark-pack.json",)"
            R"("packed":true,"loadedByCode":false,"line":"Packed, not loaded by the game yet"})");
  // The script leaves out public/, as the game would load it, and still matches the manifest.
  put_code(dir / "src/boot.js", "this.load.json('pack', 'assets/packed/quillbark-pack.json')");
  fact = art_pack_fact(dir.path(), {}, scan_game_code(dir.path()).files);
  EXPECT_TRUE(fact->loaded_by_code);
  EXPECT_FALSE(fact->line);
  // Turning the phaser format off gives no fact at all, although the manifest is still on disk.
  boost::json::object off;
  off["pack"] = boost::json::object{{"formats", boost::json::object{{"phaser", false}}}};
  EXPECT_FALSE(art_pack_fact(dir.path(), off, {}));
}

}  // namespace
}  // namespace qb::workspace
