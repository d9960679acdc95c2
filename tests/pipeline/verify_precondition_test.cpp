// The test-subject probe over real folders: the verdict per file layout, the
// cut-short walks that answer Inconclusive (a link, a pipe, depth, size),
// the fingerprint, and the test-shaped title.

#include "pipeline/verify_precondition.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agents/turn/decision_key.h"
#include "support/temp_dir.h"

namespace qb::pipeline {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, the root included, and replaces a file that already exists.
// The default text serves cases where only the file's name counts.
void probe_write(const fs::path& root, const std::string& rel, const std::string& text = "x") {
  const auto path = root / rel;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Valid JSON that holds no sign of tests: one start script, no test script, no dependencies. A
// Present verdict beside it must come from the other files of the case.
constexpr std::string_view kBarePackage = R"({"name":"game","scripts":{"start":"vite"}})";

TEST(VerifyPrecondition, SipHashOneThreeMatchesTheReferenceVectors) {
  using agents::turn::siphash;
  // The published SipHash-1-3 vectors (key 00..0f) for messages of 0 and 1 bytes.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The key bytes 00 to 0f are read as two little-endian words, so byte 00 is the lowest of k0.
  // The last two arguments are the round counts, 1 per block and 3 at the end.
  EXPECT_EQ(siphash("", k0, k1, 1, 3), 0xabac0158050fc4dcULL);
  // Built with a count because a "\0" literal would convert to an empty string and repeat the case
  // above.
  EXPECT_EQ(siphash(std::string(1, '\0'), k0, k1, 1, 3), 0xc9f49bf37d57ca93ULL);
  // Zero keys, as an independent SipHash-1-3 (CPython's bytes hash with its
  // secret zeroed) gives them, across the 8-byte block boundary.
  std::string fifteen, eight;
  // The lengths probe the block handling: 3 bytes are all tail, 8 fill one block and leave no
  // tail, and 15 give one block and the longest tail of 7.
  for (char c = 0; c < 15; ++c) fifteen.push_back(c);
  for (char c = 0; c < 8; ++c) eight.push_back(c);
  EXPECT_EQ(siphash("abc", 0, 0, 1, 3), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash(eight, 0, 0, 1, 3), 0xead411e67ebe2eeaULL);
  EXPECT_EQ(siphash(fifteen, 0, 0, 1, 3), 0xf30eb725bb91c9eaULL);
  // The fingerprint is that hash over the evidence's own encoding.
  EXPECT_EQ(subject_fingerprint({"go.mod", "package.json"}, {"dir:tests"}, true),
            siphash("go.mod\xFFpackage.json\xFF\xFF"
                    "dir:tests\xFF\x01",
                    0, 0, 1, 3));
  // In the encoding above every name ends with FF, one more FF parts the two lists, and the flag
  // is the last byte. With equal lists, that byte alone has to change the hash. The literal is
  // split before "dir:tests" because a hex escape would otherwise swallow the d.
  EXPECT_NE(subject_fingerprint({"package.json"}, {}, true),
            subject_fingerprint({"package.json"}, {}, false));
}

// One sign of tests is enough for Present. Absent needs more: a manifest that could be read and a
// walk that reached the end without finding a sign. Without a manifest, or with one that does not
// parse, the answer is Inconclusive. Depth works the same way: a/b/c/d/f.test.js is still found,
// but the fifth nested folder in a/b/c/d/e/f.txt is not entered, and its unknown content rules out
// Absent.
TEST(VerifyPrecondition, EachFileLayoutGetsItsVerdict) {
  struct Case {
    const char* name;
    // Relative path to content; the folders follow from the paths.
    std::map<std::string, std::string> files;
    SubjectVerdict want;
  };
  // The map holds std::string, and a string_view does not convert to it implicitly.
  const std::string bare(kBarePackage);
  // Several pairs differ by one detail to fix where a name match ends. In a file name the marker
  // must stand between a name and an extension: a.b.test.tsx counts, while test.js and
  // test.setup.js begin with it and a.b.spec ends with it. For packages, jest-dom counts because a
  // hyphen follows the runner's name, and jester does not. A test script of blanks counts as none.
  const std::vector<Case> cases = {
      {"package.json and sources, no tests", {{"package.json", bare}, {"src/app.ts", "x"}},
       SubjectVerdict::Absent},
      {"a test file under src", {{"package.json", bare}, {"src/app.test.ts", "x"}},
       SubjectVerdict::Present},
      {"a spec file", {{"package.json", bare}, {"a.spec.js", "x"}}, SubjectVerdict::Present},
      {"three-part test file", {{"package.json", bare}, {"src/a.b.test.tsx", "x"}},
       SubjectVerdict::Present},
      {"test.js is not a test file", {{"package.json", bare}, {"test.js", "x"}},
       SubjectVerdict::Absent},
      {"only an inner part marks a test file",
       {{"package.json", bare}, {"test.setup.js", "x"}, {"a.b.spec", "x"}},
       SubjectVerdict::Absent},
      {"a tests folder", {{"package.json", bare}, {"tests/.keep", ""}}, SubjectVerdict::Present},
      {"a test script",
       {{"package.json", R"({"scripts":{"test":"vitest run"}})"}},
       SubjectVerdict::Present},
      {"a blank test script", {{"package.json", R"({"scripts":{"test":"  "}})"}},
       SubjectVerdict::Absent},
      {"a scoped runner dependency",
       {{"package.json", R"({"devDependencies":{"@playwright/test":"1"}})"}},
       SubjectVerdict::Present},
      {"a runner plug-in dependency", {{"package.json", R"({"dependencies":{"jest-dom":"1"}})"}},
       SubjectVerdict::Present},
      {"a look-alike dependency", {{"package.json", R"({"dependencies":{"jester":"1"}})"}},
       SubjectVerdict::Absent},
      {"a runner config file", {{"package.json", bare}, {"vitest.config.ts", "x"}},
       SubjectVerdict::Present},
      {"an rc config file", {{"package.json", bare}, {".mocharc.yml", "x"}},
       SubjectVerdict::Present},
      {"a look-alike config file", {{"package.json", bare}, {"jester.md", "x"}},
       SubjectVerdict::Absent},
      {"an rc look-alike config file", {{"package.json", bare}, {".jestrcx", "x"}},
       SubjectVerdict::Absent},
      {"setup.py mentioning pytest", {{"setup.py", "tests_require=['pytest']"}},
       SubjectVerdict::Present},
      {"a python test file", {{"pyproject.toml", "[project]"}, {"pkg/test_game.py", "x"}},
       SubjectVerdict::Present},
      {"a go test file", {{"go.mod", "module g"}, {"game_test.go", "x"}}, SubjectVerdict::Present},
      {"a cargo manifest", {{"Cargo.toml", "[package]"}}, SubjectVerdict::Present},
      {"no manifest at all", {{"src/app.ts", "x"}}, SubjectVerdict::Inconclusive},
      {"an unreadable package.json", {{"package.json", "{nope"}}, SubjectVerdict::Inconclusive},
      {"tests inside skipped folders do not count",
       {{"package.json", bare}, {"node_modules/x/a.test.js", "x"}, {"dist/tests/b.js", "x"}},
       SubjectVerdict::Absent},
      {"a folder at depth 5", {{"package.json", bare}, {"a/b/c/d/e/f.txt", "x"}},
       SubjectVerdict::Inconclusive},
      {"a file at depth 4 is seen", {{"package.json", bare}, {"a/b/c/d/f.test.js", "x"}},
       SubjectVerdict::Present},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no file of an earlier one can sway the verdict.
    test::TempDir dir;
    for (const auto& [rel, text] : c.files) probe_write(dir.path(), rel, text);
    EXPECT_EQ(probe_test_subject(dir.path()).verdict, c.want);
  }
}

TEST(VerifyPrecondition, APipeOrALinkedManifestAnswersInconclusiveAtOnce) {
  struct Case {
    const char* name;
    // Returns void because ASSERT macros need that; a failure inside leaves the lambda, not the
    // test.
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a pipe named package.json",
       [](const fs::path& root) {
         // Opening a pipe for reading blocks until someone writes to it, so the probe has to look
         // at the file's type before opening it.
         ASSERT_EQ(::mkfifo((root / "package.json").c_str(), 0600), 0);
       }},
      {"a link to a package.json elsewhere",
       [](const fs::path& root) {
         // The target is a sound manifest, and following the link would give Absent. Inconclusive
         // shows that the link itself decides.
         probe_write(root / "elsewhere", "package.json", std::string(kBarePackage));
         fs::create_directory(root / "game");
         fs::create_symlink(root / "elsewhere" / "package.json", root / "game" / "package.json");
       }},
      {"a link to a pipe, beside a real manifest",
       [](const fs::path& root) {
         fs::create_directory(root / "game");
         // A readable go.mod does not make up for the linked package.json: one doubtful manifest
         // settles the answer.
         probe_write(root / "game", "go.mod", "module g");
         ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
         fs::create_symlink(root / "fifo", root / "game" / "package.json");
       }},
      {"a pipe deep in the tree, beside a real manifest",
       [](const fs::path& root) {
         fs::create_directory(root / "game");
         // This manifest alone would give Absent, so the change comes from the pipe found further
         // down in src.
         probe_write(root / "game", "package.json", std::string(kBarePackage));
         fs::create_directories(root / "game" / "src");
         ASSERT_EQ(::mkfifo((root / "game" / "src" / "pipe").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir.path());
    // Cases that build a game folder are probed there, which keeps the link targets and the loose
    // pipe outside the probed tree.
    const fs::path root = fs::exists(dir.path() / "game") ? dir.path() / "game" : dir.path();
    const auto start = std::chrono::steady_clock::now();
    const auto probe = probe_test_subject(root);
    // A blocking open would hang in the probe call itself; the limit also rules out a probe that
    // waits on the pipe for a while and then gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(probe.verdict, SubjectVerdict::Inconclusive);
  }
}

TEST(VerifyPrecondition, MoreThanFiveThousandEntriesAnswerInconclusive) {
  test::TempDir dir;
  probe_write(dir.path(), "package.json", std::string(kBarePackage));
  // 4998 files, the assets folder and package.json make exactly 5000 entries, the last count that
  // is still walked in full.
  for (int i = 0; i < 4998; ++i) probe_write(dir.path(), "assets/f" + std::to_string(i));
  // 5000 entries with the manifest and the folder: still confident.
  const auto at_limit = probe_test_subject(dir.path());
  EXPECT_EQ(at_limit.verdict, SubjectVerdict::Absent);
  probe_write(dir.path(), "assets/one-more");
  const auto over = probe_test_subject(dir.path());
  EXPECT_EQ(over.verdict, SubjectVerdict::Inconclusive);
  // Entry 5001 has a plain name and adds no evidence, so the new fingerprint reflects the walk
  // being cut short.
  EXPECT_NE(over.fingerprint, at_limit.fingerprint);
}

TEST(VerifyPrecondition, TheFingerprintFollowsTheEvidence) {
  test::TempDir dir;
  probe_write(dir.path(), "package.json", std::string(kBarePackage));
  probe_write(dir.path(), "src/main.ts");
  const auto first = probe_test_subject(dir.path());
  EXPECT_EQ(first.verdict, SubjectVerdict::Absent);
  probe_write(dir.path(), "src/other.ts");
  EXPECT_EQ(probe_test_subject(dir.path()), first);  // unrelated files change nothing
  // Pins the exact inputs: one manifest, no signs of tests, and true for a walk that was
  // completed. The .ts files appear nowhere in them.
  EXPECT_EQ(first.fingerprint, subject_fingerprint({"package.json"}, {}, true));
  // One test-named file changes the evidence, and so both the verdict and the fingerprint.
  probe_write(dir.path(), "src/main.test.ts");
  const auto later = probe_test_subject(dir.path());
  EXPECT_EQ(later.verdict, SubjectVerdict::Present);
  EXPECT_NE(later.fingerprint, first.fingerprint);
}

// A title needs a word for running and a word for tests, in either order and in any letter case:
// "Run the tests" and "test-run" both pass. A hyphen parts words, but "runtests" is a single word
// and fails. Not every form counts, as "Testing runs" shows.
TEST(VerifyPrecondition, TestShapedTitles) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Run the tests", true},       {"Rerun TESTS after fix", true}, {"test-run", true},
      {"Running test suite", true},  {"Write tests", false},          {"Run the game", false},
      {"Testing runs", false},       {"", false},                     {"runtests", false},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(title_is_test_shaped(title), want) << title;
}

}  // namespace
}  // namespace qb::pipeline
