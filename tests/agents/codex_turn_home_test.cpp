// The per-turn Codex home, composed in real folders: a user home with its own
// Codex configuration and credential, a data root, the shared home.

#include "agents/codex_turn_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives empty text and no error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at the entry itself, so a symbolic link would show its own inode. That is what lets the
// inode comparison on the credential prove a hard link. The check is non-fatal because a fatal one
// cannot be used in a function that returns a value.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Each table tests one merge rule: the two quillbark servers must vanish, "other" shares one key
// with the overlay and has one of its own, and so does the "fast" profile.
constexpr std::string_view kUserConfig = R"(model = "gpt-5"
developer_instructions = "the user's own"

[mcp_servers.quillbark]
url = "http://127.0.0.1:1/mcp"

[mcp_servers.quillbark_old]
command = "old"

[mcp_servers.other]
command = "other-srv"
args = ["a"]

[profiles.fast]
model = "mini"
effort = "low"
)";

// Overlaps the user's text on the instructions, on the "other" server's args and on the profile's
// effort, and adds a server with a nested header table.
constexpr std::string_view kOverlay = R"(developer_instructions = "Lead the crew."

[mcp_servers.quillbark_quillbark]
url = "http://127.0.0.1:4555/mcp"

[mcp_servers.quillbark_quillbark.http_headers]
Authorization = "Bearer b-1"

[mcp_servers.other]
args = ["b", "c"]

[profiles.fast]
effort = "high"
)";

class CodexTurnHomeTest : public ::testing::Test {
 protected:
  // The shared home starts with nothing but the model cache. The folders that the overlay links to
  // are left out, so a test can see that composing creates them.
  void SetUp() override {
    fs::create_directories(home_ / ".codex");
    std::ofstream(home_ / ".codex" / "config.toml") << kUserConfig;
    std::ofstream(home_ / ".codex" / "auth.json") << R"({"token":"t"})";
    fs::create_directories(root_ / "agent-homes" / "codex");
    std::ofstream(root_ / "agent-homes" / "codex" / "models_cache.json") << "{}";
  }
  Result<CodexTurnHome> compose(std::string_view session, bool read_only = false) {
    return compose_codex_turn_home(session, kOverlay, read_only, options_);
  }
  // The iterator throws when the folder is missing, so a test that expects an empty list also
  // shows that the session's "codex-home" folder outlives a rolled-back overlay.
  std::vector<fs::path> overlays(std::string_view session) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_ / "sessions" / session / "codex-home"))
      out.push_back(e.path());
    return out;
  }

  // The order of these members matters: both paths are built from the scratch folder, and the
  // options are built from both paths.
  qb::test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path root_ = dir_ / "data";
  // The test's folders live under the system temp folder, which a real turn
  // home never may; a temp folder that does not exist skips that check.
  CodexHomeOptions options_{.data_root = root_, .user_home = home_, .temp_dir = dir_ / "none"};
  // A key or a failure stage set on the machine running the tests would change the results, so
  // both variables are unset for the length of each test.
  qb::test::ScopedEnv no_key_{"OPENAI_API_KEY", std::nullopt};
  qb::test::ScopedEnv no_fail_{"QUILLBARK_CODEX_HOME_FAIL_STAGE", std::nullopt};
};

TEST_F(CodexTurnHomeTest, TheOverlayMergesOverTheUsersConfigInAPrivateFolder) {
  auto home = compose("s1");
  ASSERT_TRUE(home) << home.error().message();
  const fs::path shared = root_ / "agent-homes" / "codex";
  EXPECT_EQ(home->shared, shared);
  // The overlay comes back with links resolved, so the expected parent is resolved too; a temp
  // folder reached through a link would otherwise fail the comparison.
  EXPECT_EQ(home->overlay.parent_path(), fs::canonical(root_ / "sessions" / "s1" / "codex-home"));
  // The id joins the session and the name of the numbered folder, so folder 3 of session s1 gives
  // "s1#3".
  EXPECT_EQ(home->turn_home_id, "s1#" + home->overlay.filename().string());
  EXPECT_EQ(home->paths().overlay, home->overlay);
  EXPECT_EQ(home->paths().shared, shared);

  // Tables merge key by key, while arrays are replaced whole: "other" keeps its command, but its
  // args go from a to b and c with nothing appended. In the profile, effort turns from low to high
  // and model stays. The user's quillbark and quillbark_old servers are gone. The text is written
  // anew with sorted keys, so the user's layout does not carry over.
  EXPECT_EQ(read_file(home->overlay / "config.toml"), R"(developer_instructions = 'Lead the crew.'
model = 'gpt-5'

[mcp_servers.other]
args = [ 'b', 'c' ]
command = 'other-srv'

[mcp_servers.quillbark_quillbark]
url = 'http://127.0.0.1:4555/mcp'

[mcp_servers.quillbark_quillbark.http_headers]
Authorization = 'Bearer b-1'

[profiles.fast]
effort = 'high'
model = 'mini'
)");
  // The composed configuration holds a bearer token, so folder and file must be closed to other
  // users whatever the process's umask.
  EXPECT_EQ(stat_of(home->overlay).st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(home->overlay / "config.toml").st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(home->overlay / "config.toml.quillbark-tmp"));
  // The credential is the user's own file, so a refresh lands there.
  EXPECT_EQ(stat_of(home->overlay / "auth.json").st_ino,
            stat_of(home_ / ".codex" / "auth.json").st_ino);
  // The links let separate turns share this state. The targets are checked as real folders because
  // a link to a missing one would dangle.
  for (const char* name : {"sessions", "plugins", "cache", "skills"}) {
    EXPECT_TRUE(fs::is_symlink(home->overlay / name)) << name;
    EXPECT_EQ(fs::read_symlink(home->overlay / name), shared / name) << name;
    EXPECT_TRUE(fs::is_directory(shared / name)) << name;
  }
  EXPECT_EQ(read_file(home->overlay / "models_cache.json"), "{}");
  // The shared home has no such file, and composing neither invents one nor leaves a dangling
  // entry.
  EXPECT_FALSE(fs::exists(home->overlay / "installation_id"));
  // The merge reads the user's configuration and must never write back to it.
  EXPECT_EQ(read_file(home_ / ".codex" / "config.toml"), kUserConfig);

  // A second turn of the same session gets a folder of its own.
  auto next = compose("s1");
  ASSERT_TRUE(next);
  EXPECT_NE(next->overlay, home->overlay);
  // The first overlay is still there, so composing a new turn does not clean up an earlier one.
  EXPECT_EQ(overlays("s1").size(), 2u);
}

TEST_F(CodexTurnHomeTest, TheClaimSkipsNumbersAnEarlierProcessLeftBehind) {
  auto first = compose("s-claim");
  ASSERT_TRUE(first) << first.error().message();
  // The starting number is read from the first overlay and not assumed, as this test cannot count
  // on being the first to claim one.
  const std::uint64_t n = std::stoull(first->overlay.filename().string());
  const fs::path base = first->overlay.parent_path();
  // Takes the next three numbers in advance. If the first overlay was 5, folders 6, 7 and 8 now
  // exist and the next turn must get 9.
  for (std::uint64_t i = n + 1; i <= n + 3; ++i) fs::create_directory(base / std::to_string(i));
  auto next = compose("s-claim");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->overlay, base / std::to_string(n + 4));
  EXPECT_EQ(next->turn_home_id, "s-claim#" + std::to_string(n + 4));
  // A skipped folder must stay untouched; composing into it and then moving on would leave files
  // behind.
  EXPECT_TRUE(fs::is_empty(base / std::to_string(n + 2)));
}

TEST_F(CodexTurnHomeTest, AReadOnlySeatKeepsOnlyTheStudiosServer) {
  auto home = compose("s-ro", true);
  ASSERT_TRUE(home) << home.error().message();
  std::string config = read_file(home->overlay / "config.toml");
  EXPECT_NE(config.find("[mcp_servers.quillbark_quillbark]"), std::string::npos) << config;
  // The bare word is enough, since no kept line contains it. It covers both sources: the user's
  // own server and the args that the overlay adds to it.
  EXPECT_EQ(config.find("other"), std::string::npos) << config;
}

// Three sign-in and failure cases that build on each other: an injected failure, a missing
// credential, then the same missing credential with a key set.
TEST_F(CodexTurnHomeTest, AFailureAfterTheClaimRemovesTheOverlay) {
  {
    qb::test::LogCapture log("warn");
    // Replaces the fixture's unset value for this block. Leaving the block restores it, so the
    // later calls run without an injected failure.
    qb::test::ScopedEnv fail_at("QUILLBARK_CODEX_HOME_FAIL_STAGE", "junction3");
    auto home = compose("s-inj");
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "injected failure at composition stage \"junction3\"");
    EXPECT_TRUE(overlays("s-inj").empty());
    EXPECT_NE(log.text().find("codex turn home composition failed; overlay rolled back"),
              std::string::npos);
  }
  // Without a credential and without a key the turn fails closed: no copy.
  fs::remove(home_ / ".codex" / "auth.json");
  // The user's credential file is gone by now and the key variable is unset, so nothing is left to
  // sign in with, and the claimed folder must be removed again.
  auto unsigned_in = compose("s-auth");
  ASSERT_FALSE(unsigned_in);
  EXPECT_TRUE(std::string(unsigned_in.error().message())
                  .starts_with("hardlink the codex credential from " +
                               (home_ / ".codex" / "auth.json").string() +
                               " into the turn home failed: "))
      << unsigned_in.error().message();
  EXPECT_TRUE(overlays("s-auth").empty());
  // With a key the overlay carries no credential at all.
  qb::test::ScopedEnv key("OPENAI_API_KEY", "sk-test");
  // The credential file is still missing here, so success shows that with a key set the link is
  // not even attempted.
  auto keyed = compose("s-key");
  ASSERT_TRUE(keyed) << keyed.error().message();
  EXPECT_FALSE(fs::exists(keyed->overlay / "auth.json"));
}

TEST_F(CodexTurnHomeTest, ABrokenUserConfigComposesFromAnEmptyBase) {
  // Opening the stream truncates the file, so the valid configuration from the set-up is replaced
  // and not extended.
  std::ofstream(home_ / ".codex" / "config.toml") << "model = [unclosed\n";
  qb::test::LogCapture log("warn");
  // A configuration the user has broken must not stop the turn: the overlay is composed alone and
  // the log tells why the user's settings are missing.
  auto home = compose("s-broken");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(read_file(home->overlay / "config.toml").find("gpt-5"), std::string::npos);
  EXPECT_NE(log.text().find("user codex config does not parse; composing from an empty base"),
            std::string::npos);
}

TEST_F(CodexTurnHomeTest, TheHomeIsRefusedOutsideTheDataRootAndUnderTheTempFolder) {
  // These options leave the temp folder unset, so the system's own applies, and the data root made
  // for this test lies inside it.
  auto temp =
      compose_codex_turn_home("s-tmp", kOverlay, false, {.data_root = root_, .user_home = home_});
  ASSERT_FALSE(temp);
  EXPECT_NE(std::string(temp.error().message()).find("resolves under the system temp directory"),
            std::string::npos)
      << temp.error().message();

  // sessions/<id> pointing elsewhere by a link.
  fs::create_directories(root_ / "sessions");
  fs::create_directories(dir_ / "outside" / "codex-home");
  // The link stands one level above "codex-home", so the path looks right as text and leads
  // outside only once it is resolved.
  fs::create_directory_symlink(dir_ / "outside", root_ / "sessions" / "s-out");
  auto out = compose("s-out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "overlay path " + fs::canonical(dir_ / "outside" / "codex-home").string() +
                " resolves outside the Quillbark data root " + fs::canonical(root_).string());

  // Removal gets the same treatment as composing. The nested folder is there to show afterwards
  // that nothing was deleted through the link.
  fs::create_directories(dir_ / "outside" / "codex-home" / "7" / "keep");
  auto removed =
      remove_turn_home_overlay(root_ / "sessions" / "s-out" / "codex-home" / "7", options_);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(std::string(removed.error().message()).starts_with("refusing to remove under "));
  // This path lies inside the data root but has no "codex-home" part. That alone is enough to
  // refuse it, which keeps a wrong argument from deleting other session data.
  auto schema = remove_turn_home_overlay(root_ / "sessions" / "x" / "7", options_);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().message(),
            "refusing to remove \"" + (root_ / "sessions" / "x" / "7").string() +
                "\": it does not carry the \"codex-home\" overlay schema component");
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "codex-home" / "7" / "keep"));
  // An overlay that is already gone counts as removed, so cleaning up twice is no error.
  EXPECT_TRUE(remove_turn_home_overlay(root_ / "sessions" / "gone" / "codex-home" / "1", options_));
}

// The limit is tested on both sides, 128 characters accepted and 129 refused, and device names
// likewise: COM0 passes while COM1 does not.
TEST(CodexPathComponent, AcceptsPlainNamesAndRefusesTheRest) {
  EXPECT_TRUE(check_path_component(std::string(128, 'a')));
  EXPECT_TRUE(check_path_component("3f2a-Ab_9.x"));
  EXPECT_TRUE(check_path_component("COM0"));
  // The texts also fix the order of the checks: ".." ends with a dot but is reported as a
  // directory token. Device names are matched without regard to case and on the part before the
  // first dot, so "nul.old.txt" is judged as "nul".
  const std::pair<std::string, std::string> refused[] = {
      {"", "path component is empty"},
      {std::string(129, 'a'), "path component is 129 chars, over the 128 limit"},
      {"..", "path component is a directory token: \"..\""},
      {".", "path component is a directory token: \".\""},
      {"a/b",
       "path component \"a/b\" contains the disallowed character '/'; only ASCII alphanumerics, "
       "'-', '_' and '.' are accepted"},
      {"a.", "path component \"a.\" ends with a dot, which Windows silently strips"},
      {"COM1.txt", "path component \"COM1.txt\" is a reserved Windows device name"},
      {"lpt9", "path component \"lpt9\" is a reserved Windows device name"},
      {"nul.old.txt", "path component \"nul.old.txt\" is a reserved Windows device name"},
  };
  for (const auto& [component, text] : refused) {
    auto got = check_path_component(component);
    ASSERT_FALSE(got) << component;
    EXPECT_EQ(got.error().message(), text);
  }
}

}  // namespace
}  // namespace qb::agents
