// The tool server's verified copy in the data folder and the start-up
// refresh that moves the studio's own entries to the current copy.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/launcher.h"
#include "agents/cli_tools/refresh.h"
#include "agents/cli_tools/status.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

// The file is truncated in place, so an existing file keeps its inode. The first test needs that:
// an inode that differs after the altered copy is repaired can then only come from the repair. The
// stream is a temporary and closes at the end of the statement, so a read that follows sees the
// whole text.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives a marker and not empty text, so a failed comparison shows
// whether the file was missing or merely empty.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the entry itself and not the target of a link. When the call fails the zeroed struct comes
// back, so a missing file shows mode 0 and inode 0.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Goes through the three states of a copy in one folder: absent, intact and altered. Inode and
// modification time tell whether a later call left the file alone, rewrote it or put a new one in
// its place.
TEST(SidecarCopy, IsMadeOnceKeptWhenUnchangedAndRedoneWhenAltered) {
  test::TempDir dir;
  const fs::path installed = dir / "app/quillbark-mcp";
  write_text(installed, "#!/bin/sh\necho tool server\n");
  ::chmod(installed.c_str(), 0700);
  // The folder name below carries the first 12 hex digits of this hash, so launchers with
  // different bytes normally get different folders even under one version.
  const std::string hash = *sha256_hex_of_file(installed);
  auto copy = copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7");
  ASSERT_TRUE(copy) << copy.error().message();
  // Characters unfit for the folder name are dropped, not replaced: "0.7.0-beta.6+build/7" loses
  // its plus and its slash and becomes "0.7.0-beta.6build7", then a dash and the 12 hash digits
  // follow.
  EXPECT_EQ(*copy, dir / "data/mcp-sidecar" / ("0.7.0-beta.6build7-" + hash.substr(0, 12)) /
                       "quillbark-mcp");
  EXPECT_EQ(read_text(*copy), read_text(installed));
  // The installed file was set to 0700 above, so 0755 here shows that the copy gets a mode of its
  // own and does not inherit the source's.
  EXPECT_EQ(stat_of(*copy).st_mode & 07777, 0755u);
  // A version with no usable character leaves nothing in front of the dash, so "0" stands in and
  // the name keeps its version part.
  EXPECT_EQ(sidecar_folder_name("+++", hash), "0-" + hash.substr(0, 12));

  // A second start finds the same bytes and writes nothing.
  const struct stat first = stat_of(*copy);
  ASSERT_TRUE(copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7"));
  const struct stat second = stat_of(*copy);
  // Both values are needed: a replaced file would change the inode, while a rewrite in place would
  // keep the inode and change the time.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

  // An altered copy is replaced through a new file, and no temporary file stays.
  write_text(*copy, "tampered");
  ASSERT_TRUE(copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7"));
  EXPECT_EQ(read_text(*copy), read_text(installed));
  EXPECT_NE(stat_of(*copy).st_ino, first.st_ino);
  // Counts the entries of the version folder. One means the launcher alone, so a temporary file
  // left by the replacement would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy->parent_path()), fs::directory_iterator()), 1);
}

// Covers the refusal to write through a link and then what path resolution does with that refusal,
// using the same linked folder for both.
TEST(SidecarCopy, ALinkedCopiesFolderGivesTheInstalledPathWithAWarning) {
  test::TempDir dir;
  const fs::path installed = dir / "app/quillbark-mcp";
  write_text(installed, "#!/bin/sh\n");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "data");
  // The link sits where the copies folder belongs, so a copy made without checking would land in
  // "elsewhere", outside the data folder.
  fs::create_directory_symlink(dir / "elsewhere", dir / "data/mcp-sidecar");
  auto copy = copy_launcher_to_sidecar(installed, dir / "data", "1.0");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "the copies folder is a link");
  // The refusal has to come before the first write; an error returned after a partial copy would
  // leave something here.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  test::LogCapture log;
  // The copy step is handed in as a callback, so the first resolution runs the real copy against
  // the linked folder and the later ones can swap in a stub.
  ContextSources sources{.data_dir = dir / "data",
                         .home_dir = dir / "home",
                         .installed_launcher = installed,
                         .development_build = false,
                         .home_overridden = false,
                         .sidecar = [&](const fs::path& p) {
                           return copy_launcher_to_sidecar(p, dir / "data", "1.0");
                         }};
  // A failed copy is not an error for the caller: resolution still succeeds and names the
  // installed launcher.
  auto paths = resolve_cli_tools_paths(sources);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->launcher, installed);
  EXPECT_FALSE(paths->dev_build);
  // A development build names the installed program and makes no copy; a
  // scratch home makes it work like a release build.
  sources.development_build = true;
  bool copied = false;
  // The stub succeeds and records that it was called, which is how the checks below tell a skipped
  // copy from a failed one.
  sources.sidecar = [&](const fs::path& p) -> Result<fs::path> {
    copied = true;
    return p;
  };
  EXPECT_TRUE(resolve_cli_tools_paths(sources)->dev_build);
  EXPECT_FALSE(copied);
  sources.home_overridden = true;
  EXPECT_FALSE(resolve_cli_tools_paths(sources)->dev_build);
  EXPECT_TRUE(copied);
  // The capture has been open since before the first resolution, and that is the call whose copy
  // failed. The stub used afterwards returns a path, so it gives no cause for this warning.
  EXPECT_NE(log.text().find("cli_tools sidecar copy unavailable, the install path is used: the "
                            "copies folder is a link"),
            std::string::npos);
}

// The paths are judged by their form, as the test creates none of them. This matters because the
// refresh uses such a path to decide whether an entry is the studio's own.
TEST(SidecarCopy, CopyPathsAreTheCopiesFolderAVersionFolderAndTheLauncher) {
  const fs::path copies = "/data/mcp-sidecar";
  struct Case {
    const char* path;
    bool copy;
  };
  // An accepted path is the copies folder, one "version-hash" folder and the launcher's name. The
  // hash is 12 hex digits in either case, so "1.0-0123456789a" with 11 fails, as does an empty
  // version. The path with ".." would lead to a valid copy once resolved, yet it is refused as
  // written.
  for (const Case& c : std::vector<Case>{
           {"/data/mcp-sidecar/0.7.0-beta.6-0123456789ab/quillbark-mcp", true},
           {"/data/mcp-sidecar/1.0-ABCDEF012345/quillbark-mcp", true},
           {"/data/mcp-sidecar/1.0-0123456789a/quillbark-mcp", false},
           {"/data/mcp-sidecar/-0123456789ab/quillbark-mcp", false},
           {"/data/mcp-sidecar/1.0-0123456789ab/other", false},
           {"/data/mcp-sidecar/1.0-0123456789ab/x/quillbark-mcp", false},
           {"/data/mcp-sidecar/../mcp-sidecar/1.0-0123456789ab/quillbark-mcp", false},
           {"/data/MCP-sidecar/1.0-0123456789ab/quillbark-mcp", false},
           {"/opt/quillbark/quillbark-mcp", false},
       })
    EXPECT_EQ(is_sidecar_copy_path(c.path, copies), c.copy) << c.path;
  // Outer blanks go first, then the quotes, then the trailing slash, so a command typed by hand
  // can be compared with a plain path.
  EXPECT_EQ(normalized_command_text("  \"/a/b/\"  "), "/a/b");
}

// A context over scratch folders whose scripted Gemini writes and removes its entry.
class Refresh : public ::testing::Test {
 protected:
  // Sets up one real copy as the current one, two older copies and a stray temporary file. The
  // older folders have made-up hash digits, which suffices because they are recognised by their
  // form.
  Refresh() {
    write_text(installed_, "#!/bin/sh\nexit 0\n");
    auto copy = copy_launcher_to_sidecar(installed_, dir_ / "data", "2.0");
    // The fatal ASSERT form returns from the function it stands in, which a constructor does not
    // allow, so the check here is the non-fatal one.
    EXPECT_TRUE(copy);
    current_ = *copy;
    old_ = dir_ / "data/mcp-sidecar/1.0-aaaaaaaaaaaa/quillbark-mcp";
    write_text(old_, "old");
    write_text(dir_ / "data/mcp-sidecar/0.9-bbbbbbbbbbbb/quillbark-mcp", "older");
    write_text(current_.parent_path() / "quillbark-mcp.1.2.tmp", "left over");
  }

  // Builds a new context on each call, so a test can change its own without affecting the next.
  // The environment looks empty and Gemini is the one tool reported as installed, which keeps the
  // results to a single entry.
  CliToolsContext context() {
    CliToolsContext c;
    c.data_dir = dir_ / "data";
    c.home_dir = dir_ / "home";
    c.launcher = current_;
    c.home_override = dir_ / "home";
    c.env = [](std::string_view) { return std::optional<std::string>{}; };
    c.runner.installed = [](AgentCli cli) { return cli == AgentCli::Gemini; };
    // Stands in for the Gemini program by rewriting the settings file, choosing by the second
    // argument. The add writes the entry for the current copy whatever path the arguments carry,
    // so the lambda needs the fixture alive while the context is in use.
    c.runner.run = [this](AgentCli, const std::vector<std::string>& args, const EnvPairs&) {
      if (args[1] == "remove") write_text(settings(), R"({"theme":"dark"})");
      if (args[1] == "add") write_text(settings(), gemini_entry(current_));
      return CliRunOutput{.has_code = true, .code = 0};
    };
    return c;
  }
  fs::path settings() const { return dir_ / "home/.gemini/settings.json"; }
  // This is the form the refresh accepts as the studio's own: the "--connect" argument, trust on
  // and the fixed description. Tests compare the file with it as text, so key order and spacing
  // count.
  static std::string gemini_entry(const fs::path& command) {
    return R"({"theme":"dark","mcpServers":{"quillbark":{"command":")" + command.string() +
           R"(","args":["--connect"],"trust":true,"description":"Quillbark project tools"}}})";
  }

  // Members are initialised in the order they are declared, and the launcher path below is built
  // from this folder, so it has to come first.
  test::TempDir dir_;
  fs::path installed_ = dir_ / "app/quillbark-mcp";
  fs::path current_;
  fs::path old_;
  CliToolsState state_;
};

// The full path of a successful refresh: the entry is moved to the current copy, and after that
// the copies no longer named are removed. Pruning first would see the old copy still in use.
TEST_F(Refresh, MovesACleanEntryFromAnOlderCopyAndPrunesUnusedCopies) {
  write_text(settings(), gemini_entry(old_));
  // A copy folder normally holds files alone. The subfolder makes this one unlike a copy, so
  // pruning must leave it whole.
  fs::create_directories(dir_ / "data/mcp-sidecar/0.8-cccccccccccc/sub");
  test::LogCapture log;
  RefreshSummary summary = run_sidecar_refresh(context(), installed_, state_);
  ASSERT_FALSE(summary.skipped) << *summary.skipped;
  ASSERT_EQ(summary.registered.size(), 1u);
  EXPECT_EQ(summary.registered[0].second, RegistrationOutcome::Kind::Added);
  EXPECT_EQ(read_text(settings()), gemini_entry(current_));
  EXPECT_EQ(build_status_row(AgentCli::Gemini, context()).state, "added");
  // 1.0 and 0.9 go; the folder holding a subfolder stays; the current copy
  // loses only its leftover temporary file.
  EXPECT_EQ(summary.pruned, 2u);
  // Two folders remain, the current one and 0.8, but the count of kept ones is one.
  EXPECT_EQ(summary.kept, 1u);
  EXPECT_FALSE(fs::exists(old_.parent_path()));
  EXPECT_TRUE(fs::exists(dir_ / "data/mcp-sidecar/0.8-cccccccccccc/sub"));
  EXPECT_TRUE(fs::exists(current_));
  EXPECT_FALSE(fs::exists(current_.parent_path() / "quillbark-mcp.1.2.tmp"));
  // The refresh marks the shared state busy while it works and has to release it, or later runs
  // would be skipped.
  EXPECT_FALSE(state_.busy());
  const std::string lines = log.text();
  EXPECT_NE(lines.find("cli_tools sidecar refresh: cli=gemini result=Added"), std::string::npos);
  EXPECT_NE(lines.find("cli_tools sidecar refresh: pruned=2 kept_in_use=1"), std::string::npos);
}

// An entry that differs from the studio's own form in one detail belongs to the user: it is
// neither moved nor rewritten, and the copy it names survives pruning.
TEST_F(Refresh, LeavesUserEditedEntriesAndTheCopiesTheyNameAndSkipsWhenItCannot) {
  struct Case {
    const char* name;
    std::string settings;
  };
  // The first two cases differ from the clean entry by one field each, the description and then
  // the trust flag. The third has the right fields but a command outside the copies folder.
  for (const Case& c : std::vector<Case>{
           {"another description", R"({"mcpServers":{"quillbark":{"command":")" + old_.string() +
                                       R"(","args":["--connect"],"trust":true,"description":"mine"}}})"},
           {"trust off", R"({"mcpServers":{"quillbark":{"command":")" + old_.string() +
                             R"(","args":["--connect"],"trust":false,"description":"Quillbark project tools"}}})"},
           {"outside the copies", gemini_entry(dir_ / "opt/quillbark-mcp")},
       }) {
    write_text(settings(), c.settings);
    RefreshSummary summary = run_sidecar_refresh(context(), installed_, state_);
    EXPECT_TRUE(summary.registered.empty()) << c.name;
    EXPECT_EQ(read_text(settings()), c.settings) << c.name;
    // The entry is left alone but not passed over in silence: its status row still reports that
    // the launcher has moved.
    EXPECT_EQ(build_status_row(AgentCli::Gemini, context()).reason->code, "launcher_moved")
        << c.name;
  }
  // The edited entry's copy is in use, so it stays.
  EXPECT_FALSE(fs::exists(old_.parent_path()));  // the last case names no copy
  // The third case named no copy, so its refresh pruned this one. It is written again to repeat
  // the trust-off entry with the file in place.
  write_text(old_, "old");
  write_text(settings(), R"({"mcpServers":{"quillbark":{"command":")" + old_.string() +
                             R"(","args":["--connect"],"trust":false,"description":"Quillbark project tools"}}})");
  run_sidecar_refresh(context(), installed_, state_);
  EXPECT_TRUE(fs::exists(old_));

  // A development build, a launcher that is no copy, a busy flag, an unreadable file.
  CliToolsContext dev = context();
  dev.dev_build = true;
  EXPECT_EQ(run_sidecar_refresh(dev, installed_, state_).skipped, "dev build");
  CliToolsContext installed_path = context();
  installed_path.launcher = installed_;
  EXPECT_EQ(run_sidecar_refresh(installed_path, installed_, state_).skipped, "NoStableCopy");
  // The test takes the flag as another running task would. It must be cleared before the next
  // call, or that call would also stop at "Busy" and never reach the unreadable settings.
  ASSERT_TRUE(state_.try_mark_busy());
  EXPECT_EQ(run_sidecar_refresh(context(), installed_, state_).skipped, "Busy");
  state_.clear_busy();
  write_text(settings(), "{broken");
  write_text(dir_ / "data/mcp-sidecar/0.5-dddddddddddd/quillbark-mcp", "x");
  // With settings that do not parse there is no telling which copies are in use, so pruning is
  // left out altogether, and a folder that would otherwise qualify stays.
  EXPECT_TRUE(run_sidecar_refresh(context(), installed_, state_).pruned_skipped);
  EXPECT_TRUE(fs::exists(dir_ / "data/mcp-sidecar/0.5-dddddddddddd/quillbark-mcp"));
}

}  // namespace
}  // namespace qb::cli_tools
