// The tool server's verified copy in the data folder and the start-up
// refresh that moves the studio's own entries to the current copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/launcher.h"
#include "agents/cli_tools/refresh.h"
#include "agents/cli_tools/block.h"
#include "agents/cli_tools/status.h"
#include "build_flavour.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(SidecarCopy, IsMadeOnceKeptWhenUnchangedAndRedoneWhenAltered) {
  test::TempDir dir;
  const fs::path installed = dir / "app/quillbark-mcp";
  write_text(installed, "#!/bin/sh\necho tool server\n");
  ::chmod(installed.c_str(), 0700);
  const std::string hash = *sha256_hex_of_file(installed);
  auto copy = copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, dir / "data/mcp-sidecar" / ("0.7.0-beta.6build7-" + hash.substr(0, 12)) /
                       "quillbark-mcp");
  EXPECT_EQ(read_text(*copy), read_text(installed));
  EXPECT_EQ(stat_of(*copy).st_mode & 07777, 0755u);
  EXPECT_EQ(sidecar_folder_name("+++", hash), "0-" + hash.substr(0, 12));

  // A second start finds the same bytes and writes nothing.
  const struct stat first = stat_of(*copy);
  ASSERT_TRUE(copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7"));
  const struct stat second = stat_of(*copy);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

  // An altered copy is replaced through a new file, and no temporary file stays.
  write_text(*copy, "tampered");
  ASSERT_TRUE(copy_launcher_to_sidecar(installed, dir / "data", "0.7.0-beta.6+build/7"));
  EXPECT_EQ(read_text(*copy), read_text(installed));
  EXPECT_NE(stat_of(*copy).st_ino, first.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(copy->parent_path()), fs::directory_iterator()), 1);
}

// The installed program answers one text to the hash and another to the
// copy (a named pipe fed twice): the copy must not take the copy's place.
TEST(SidecarCopy, ACopyThatDiffersFromTheHashedProgramIsNotPutInPlace) {
  test::TempDir dir;
  const fs::path installed = dir / "app/quillbark-mcp";
  fs::create_directories(installed.parent_path());
  ASSERT_EQ(::mkfifo(installed.c_str(), 0755), 0);
  std::atomic<bool> draining{false};
  std::thread writer([&] {
    bool first = true;
    for (std::string_view text : {"first version\n", "second version\n"}) {
      // The second text goes to the next reader only once the first has gone.
      while (!first && !draining.load()) {
        const int probe = ::open(installed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) break;
        ::close(probe);
        std::this_thread::yield();
      }
      first = false;
      const int fd = ::open(installed.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  });
  auto copy = copy_launcher_to_sidecar(installed, dir / "data", "1.0");
  // A reader of our own releases a writer still waiting for one.
  draining = true;
  const int drain = ::open(installed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (drain >= 0) ::close(drain);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "the copy does not match the sidecar");
  const fs::path folder = dir / "data/mcp-sidecar" / sidecar_folder_name("1.0", sha256_hex("first version\n"));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(folder));  // neither the copy nor the temporary file
}

// Entries name the tool server beside the desktop program, so the build puts it there.
TEST(SidecarCopy, TheDesktopProgramHasTheToolServerBesideIt) {
  const fs::path beside = fs::path(QB_DESKTOP_PROGRAM).parent_path() / kLauncherFileName;
  ASSERT_TRUE(fs::is_regular_file(beside)) << beside;
  EXPECT_EQ(::access(beside.c_str(), X_OK), 0);
  EXPECT_EQ(sha256_hex_of_file(beside), sha256_hex_of_file(QB_TOOL_SERVER_PROGRAM));
}

// The build users start (scripts/run.sh: the default RelWithDebInfo) must
// register the tool server; only a Debug build keeps out of the real home.
TEST(DevelopmentBuild, OnlyADebugBuildIsOne) {
  struct Case {
    std::string_view type;
    bool development;
  };
  for (const Case& c : std::vector<Case>{{"Debug", true},
                                         {"RelWithDebInfo", false},
                                         {"Release", false},
                                         {"MinSizeRel", false},
                                         {"", false}})
    EXPECT_EQ(build::is_development_build_type(c.type), c.development) << c.type;
  EXPECT_EQ(build::kDevelopmentBuild, build::is_development_build_type(build::kBuildType));
}

TEST(SidecarCopy, ALinkedCopiesFolderGivesTheInstalledPathWithAWarning) {
  test::TempDir dir;
  const fs::path installed = dir / "app/quillbark-mcp";
  write_text(installed, "#!/bin/sh\n");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "data");
  fs::create_directory_symlink(dir / "elsewhere", dir / "data/mcp-sidecar");
  auto copy = copy_launcher_to_sidecar(installed, dir / "data", "1.0");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "the copies folder is a link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  test::LogCapture log;
  ContextSources sources{.data_dir = dir / "data",
                         .home_dir = dir / "home",
                         .installed_launcher = installed,
                         .development_build = false,
                         .home_overridden = false,
                         .sidecar = [&](const fs::path& p) {
                           return copy_launcher_to_sidecar(p, dir / "data", "1.0");
                         }};
  auto paths = resolve_cli_tools_paths(sources);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->launcher, installed);
  EXPECT_FALSE(paths->dev_build);
  // A development build names the installed program and makes no copy; a
  // scratch home makes it work like a release build.
  sources.development_build = true;
  bool copied = false;
  sources.sidecar = [&](const fs::path& p) -> Result<fs::path> {
    copied = true;
    return p;
  };
  EXPECT_TRUE(resolve_cli_tools_paths(sources)->dev_build);
  EXPECT_FALSE(copied);
  sources.home_overridden = true;
  EXPECT_FALSE(resolve_cli_tools_paths(sources)->dev_build);
  EXPECT_TRUE(copied);
  EXPECT_NE(log.text().find("cli_tools sidecar copy unavailable, the install path is used: the "
                            "copies folder is a link"),
            std::string::npos);
}

TEST(SidecarCopy, CopyPathsAreTheCopiesFolderAVersionFolderAndTheLauncher) {
  const fs::path copies = "/data/mcp-sidecar";
  struct Case {
    const char* path;
    bool copy;
  };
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
  EXPECT_EQ(normalized_command_text("  \"/a/b/\"  "), "/a/b");
}

// A context over scratch folders whose scripted Gemini writes and removes its entry.
class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    write_text(installed_, "#!/bin/sh\nexit 0\n");
    auto copy = copy_launcher_to_sidecar(installed_, dir_ / "data", "2.0");
    EXPECT_TRUE(copy);
    current_ = *copy;
    old_ = dir_ / "data/mcp-sidecar/1.0-aaaaaaaaaaaa/quillbark-mcp";
    write_text(old_, "old");
    write_text(dir_ / "data/mcp-sidecar/0.9-bbbbbbbbbbbb/quillbark-mcp", "older");
    write_text(current_.parent_path() / "quillbark-mcp.1.2.tmp", "left over");
  }

  CliToolsContext context() {
    CliToolsContext c;
    c.data_dir = dir_ / "data";
    c.home_dir = dir_ / "home";
    c.launcher = current_;
    c.home_override = dir_ / "home";
    c.env = [](std::string_view) { return std::optional<std::string>{}; };
    c.runner.installed = [](AgentCli cli) { return cli == AgentCli::Gemini; };
    c.runner.run = [this](AgentCli, const std::vector<std::string>& args, const EnvPairs&) {
      if (args[1] == "remove") write_text(settings(), R"({"theme":"dark"})");
      if (args[1] == "add") write_text(settings(), gemini_entry(current_));
      return CliRunOutput{.has_code = true, .code = 0};
    };
    return c;
  }
  fs::path settings() const { return dir_ / "home/.gemini/settings.json"; }
  static std::string gemini_entry(const fs::path& command) {
    return R"({"theme":"dark","mcpServers":{"quillbark":{"command":")" + command.string() +
           R"(","args":["--connect"],"trust":true,"description":"Quillbark project tools"}}})";
  }

  test::TempDir dir_;
  fs::path installed_ = dir_ / "app/quillbark-mcp";
  fs::path current_;
  fs::path old_;
  CliToolsState state_;
};

TEST_F(Refresh, MovesACleanEntryFromAnOlderCopyAndPrunesUnusedCopies) {
  write_text(settings(), gemini_entry(old_));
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
  EXPECT_EQ(summary.kept, 1u);
  EXPECT_FALSE(fs::exists(old_.parent_path()));
  EXPECT_TRUE(fs::exists(dir_ / "data/mcp-sidecar/0.8-cccccccccccc/sub"));
  EXPECT_TRUE(fs::exists(current_));
  EXPECT_FALSE(fs::exists(current_.parent_path() / "quillbark-mcp.1.2.tmp"));
  EXPECT_FALSE(state_.busy());
  const std::string lines = log.text();
  EXPECT_NE(lines.find("cli_tools sidecar refresh: cli=gemini result=Added"), std::string::npos);
  EXPECT_NE(lines.find("cli_tools sidecar refresh: pruned=2 kept_in_use=1"), std::string::npos);
}

TEST_F(Refresh, LeavesUserEditedEntriesAndTheCopiesTheyNameAndSkipsWhenItCannot) {
  struct Case {
    const char* name;
    std::string settings;
  };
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
    EXPECT_EQ(build_status_row(AgentCli::Gemini, context()).reason->code, "launcher_moved")
        << c.name;
  }
  // The edited entry's copy is in use, so it stays.
  EXPECT_FALSE(fs::exists(old_.parent_path()));  // the last case names no copy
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
  ASSERT_TRUE(state_.try_mark_busy());
  EXPECT_EQ(run_sidecar_refresh(context(), installed_, state_).skipped, "Busy");
  state_.clear_busy();
  write_text(settings(), "{broken");
  write_text(dir_ / "data/mcp-sidecar/0.5-dddddddddddd/quillbark-mcp", "x");
  EXPECT_TRUE(run_sidecar_refresh(context(), installed_, state_).pruned_skipped);
  EXPECT_TRUE(fs::exists(dir_ / "data/mcp-sidecar/0.5-dddddddddddd/quillbark-mcp"));
}

TEST_F(Refresh, KeepsACopyThatAProgramNotInstalledStillNames) {
  // Codex is not installed here; its entry still names the 1.0 copy.
  write_text(dir_ / "home/.codex/config.toml",
             "[mcp_servers.quillbark]\ncommand = \"" + old_.string() +
                 "\"\nargs = [\"--connect\"]\ndefault_tools_approval_mode = \"approve\"\n");
  RefreshSummary summary = run_sidecar_refresh(context(), installed_, state_);
  EXPECT_TRUE(summary.registered.empty());
  EXPECT_TRUE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(dir_ / "data/mcp-sidecar/0.9-bbbbbbbbbbbb"));
  EXPECT_EQ(summary.pruned, 1u);
}

TEST_F(Refresh, ReleasesTheBusyFlagWhenItEndsByAnException) {
  write_text(settings(), gemini_entry(old_));
  CliToolsContext throwing = context();
  throwing.runner.installed = [](AgentCli) -> bool { throw std::runtime_error("lookup failed"); };
  EXPECT_THROW(run_sidecar_refresh(throwing, installed_, state_), std::runtime_error);
  EXPECT_FALSE(state_.busy());
}

// A clean entry holds exactly what the studio writes, the command aside;
// Copilot's note must be the current one as well.
TEST_F(Refresh, ACleanEntryIsExactlyWhatTheStudioWrites) {
  const std::string command = R"("command":")" + old_.string() + R"(","args":["--connect"])";
  const std::string note = render_instruction_block("\n");
  struct Case {
    const char* name;
    AgentCli cli;
    std::string file;
    std::string text;
    std::optional<std::string> instructions;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"claude bare", AgentCli::Claude, ".claude.json", R"({"mcpServers":{"quillbark":{)" + command + "}}}", {}, true},
      {"claude typed", AgentCli::Claude, ".claude.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"type":"stdio","env":{}}}})", {}, true},
      {"claude sse", AgentCli::Claude, ".claude.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"type":"sse"}}})", {}, false},
      {"claude env", AgentCli::Claude, ".claude.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"env":{"K":"v"}}}})", {}, false},
      {"claude extra", AgentCli::Claude, ".claude.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"cwd":"/"}}})", {}, false},
      {"codex", AgentCli::Codex, ".codex/config.toml",
       "[mcp_servers.quillbark]\ncommand = \"" + old_.string() +
           "\"\nargs = [\"--connect\"]\ndefault_tools_approval_mode = \"approve\"\n",
       {}, true},
      {"codex without approval", AgentCli::Codex, ".codex/config.toml",
       "[mcp_servers.quillbark]\ncommand = \"" + old_.string() + "\"\nargs = [\"--connect\"]\n", {}, false},
      {"copilot", AgentCli::Copilot, ".copilot/mcp-config.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"tools":["*"],"type":"local"}}})", "mine\n" + note + "\n",
       true},
      {"copilot without note", AgentCli::Copilot, ".copilot/mcp-config.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"tools":["*"],"type":"local"}}})", {}, false},
      {"copilot edited note", AgentCli::Copilot, ".copilot/mcp-config.json",
       R"({"mcpServers":{"quillbark":{)" + command + R"(,"tools":["*"],"type":"local"}}})",
       "<!-- quillbark-tools:start -->\nmy own words\n<!-- quillbark-tools:end -->\n", false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(dir_ / "home", ec);
    write_text(dir_ / "home" / c.file, c.text);
    if (c.instructions) write_text(dir_ / "home/.copilot/copilot-instructions.md", *c.instructions);
    EXPECT_EQ(entry_is_clean(c.cli, context()), c.clean) << c.name;
  }
}

}  // namespace
}  // namespace qb::cli_tools
