/*
 * Checks how the tool server entry and the instruction block of several agent command-line
 * programs are located, classified and edited. Path rules are tested as plain data, with a fake
 * environment in the context; the rest works on real files, links, locks and permissions below a
 * temporary folder. Many tests run a table of cases through one function and flatten its result or
 * error into a string, so a mismatch prints readably. The later tests build on the earlier rules:
 * an edit checks the path, takes the program's lock, reads, applies a callback and replaces the
 * file. Fixtures are built anew for each test, so files do not carry over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_edit.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/safe_file.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a case can name a deep path directly. Binary mode keeps
// "\r\n" and byte order marks exactly as given, and truncation drops whatever an earlier case
// left. The stream closes on return, so the bytes are in the file before the code under test reads
// it.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed read becomes the text "<missing>", so a comparison fails with a readable message
// instead of dereferencing an empty result.
std::string file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : std::string("<missing>");
}

// Lookups go to the given map and not to the process environment, so a developer's own CODEX_HOME
// cannot change a result. A name not in the map gives nullopt, while one mapped to "" gives an
// empty string; the path cases need both forms. The map is moved into the lambda, which keeps it
// alive as long as the context's function.
CliToolsContext context_with(const fs::path& home, std::map<std::string, std::string> env,
                             std::optional<fs::path> override_dir = std::nullopt) {
  CliToolsContext context;
  context.home_dir = home;
  context.home_override = std::move(override_dir);
  context.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return context;
}

std::string path_text(const std::optional<fs::path>& path) {
  return path ? path->string() : "none";
}

TEST(ConfigPaths, FollowTheOverrideThenEachProgramsVariableThenTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> override_dir;
    std::vector<std::string> expected;  // claude, codex, gemini, copilot, cursor
    std::string instructions;
  };
  // The variables do not all name the same level. CODEX_HOME=/x gives /x/config.toml, so it names
  // the program's own folder, while GEMINI_CLI_HOME=/x gives /x/.gemini/settings.json, so it names
  // the folder above. In the last row both overrides are set, and the context's /t wins over the
  // environment's /o.
  const std::vector<Case> cases{
      {{},
       std::nullopt,
       {"/h/.claude.json", "/h/.codex/config.toml", "/h/.gemini/settings.json",
        "/h/.copilot/mcp-config.json", "none"},
       "/h/.copilot/copilot-instructions.md"},
      {{{"CLAUDE_CONFIG_DIR", "/c"},
        {"CODEX_HOME", "/x"},
        {"GEMINI_CLI_HOME", "/x"},
        {"COPILOT_HOME", "/d"}},
       std::nullopt,
       {"/c/.claude.json", "/x/config.toml", "/x/.gemini/settings.json", "/d/mcp-config.json",
        "none"},
       "/d/copilot-instructions.md"},
      // Empty variables count as unset.
      {{{"CODEX_HOME", ""}, {"QUILLBARK_HOME_OVERRIDE", ""}},
       std::nullopt,
       {"/h/.claude.json", "/h/.codex/config.toml", "/h/.gemini/settings.json",
        "/h/.copilot/mcp-config.json", "none"},
       "/h/.copilot/copilot-instructions.md"},
      // The override wins over every program's own variable, from the environment or the context.
      {{{"QUILLBARK_HOME_OVERRIDE", "/o"}, {"CODEX_HOME", "/x"}, {"COPILOT_HOME", "/d"}},
       std::nullopt,
       {"/o/.claude.json", "/o/.codex/config.toml", "/o/.gemini/settings.json",
        "/o/.copilot/mcp-config.json", "none"},
       "/o/.copilot/copilot-instructions.md"},
      {{{"QUILLBARK_HOME_OVERRIDE", "/o"}, {"CODEX_HOME", "/x"}},
       fs::path("/t"),
       {"/t/.claude.json", "/t/.codex/config.toml", "/t/.gemini/settings.json",
        "/t/.copilot/mcp-config.json", "none"},
       "/t/.copilot/copilot-instructions.md"},
  };
  for (const auto& c : cases) {
    const CliToolsContext context = context_with("/h", c.env, c.override_dir);
    // The expected strings are matched to kAgentClis by position, so each row needs one string per
    // program in that order. A program added to kAgentClis needs a new string in every row, or
    // this index runs past the end of the vector.
    for (std::size_t i = 0; i < kAgentClis.size(); ++i) {
      EXPECT_EQ(path_text(cli_config_path(context, kAgentClis[i])), c.expected[i])
          << cli_id(kAgentClis[i]);
    }
    EXPECT_EQ(path_text(copilot_instructions_path(context)), c.instructions);
    // Only Copilot has an instructions file here; asking for another program gives no path even
    // though its config path exists.
    EXPECT_EQ(path_text(copilot_instructions_path(context, AgentCli::Codex)), "none");
  }
  // The reverse direction: the variable to hand to a program so that it looks where the override
  // points. CODEX_HOME=/o/.codex leads to /o/.codex/config.toml by the rule above, the same file
  // the override /o gives. The two mappings must stay in step, or the program would read a
  // different file from the one edited.
  const CliToolsContext moved = context_with("/h", {}, fs::path("/o"));
  EXPECT_EQ(cli_run_environment(moved, AgentCli::Codex), (EnvPairs{{"CODEX_HOME", "/o/.codex"}}));
  EXPECT_EQ(cli_run_environment(moved, AgentCli::Copilot),
            (EnvPairs{{"COPILOT_HOME", "/o/.copilot"}}));
  EXPECT_EQ(cli_run_environment(moved, AgentCli::Claude), (EnvPairs{{"CLAUDE_CONFIG_DIR", "/o"}}));
  EXPECT_EQ(cli_run_environment(moved, AgentCli::Gemini), (EnvPairs{{"GEMINI_CLI_HOME", "/o"}}));
  EXPECT_TRUE(cli_run_environment(moved, AgentCli::Cursor).empty());
  // Without an override nothing is set, which leaves the program to its own variable or default.
  EXPECT_TRUE(cli_run_environment(context_with("/h", {}), AgentCli::Codex).empty());
}

TEST(ManagedBlock, IsFoundOnlyWhenBothMarkersStandInOrder) {
  const std::string s(kBlockStart), e(kBlockEnd);
  struct Case {
    std::string text;
    std::string expected;  // "none", "start,end" or the error
  };
  // Offsets are bytes, and the second is one past the end marker. In the third row "ab\n" takes 3
  // bytes and "\nbody\n" takes 6, so the block starts at 3 and ends at 3 + start marker + 6 + end
  // marker. An end marker standing before the start marker does not close it, and with two
  // complete blocks the first one is reported.
  const std::vector<Case> cases{
      {"", "none"},
      {"just the user's text\n", "none"},
      {"ab\n" + s + "\nbody\n" + e + "\nafter", "3," + std::to_string(3 + s.size() + 6 + e.size())},
      {e + " only", "the managed block has an end marker and no start marker"},
      {e + "\n" + s + "\n", "the managed block has a start marker and no end marker"},
      {s + e + "\n" + s + "x" + e, "0," + std::to_string(s.size() + e.size())},
  };
  for (const auto& c : cases) {
    auto found = find_managed_block(c.text);
    // The result has two layers: the outer one fails on a broken block, and the inner optional is
    // empty when there are no markers at all. Keeping them apart matters, because text without a
    // block is a normal state and half a block is an error.
    std::string got = !found ? found.error().message()
                      : *found
                          ? std::to_string((*found)->first) + "," + std::to_string((*found)->second)
                          : "none";
    EXPECT_EQ(got, c.expected) << c.text;
  }
  test::TempDir dir;
  EXPECT_EQ(managed_block_present(dir / "missing.md"), Result<bool>(false));
  // The mark is taken off the text and remembered in had_bom, so block offsets count from the
  // first real character and a writer can still put the mark back.
  put_file(dir / "bom.md", std::string(kBom) + s + e);
  auto read = read_instructions_file(dir / "bom.md");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->had_bom);
  EXPECT_EQ((*read)->text, s + e);
  // The byte 0xff never occurs in UTF-8, so the read must fail rather than hand on text that
  // cannot be written back faithfully.
  put_file(dir / "bad.md", "\xff\xfe");
  EXPECT_EQ(read_instructions_file(dir / "bad.md").error().message(), "the file is not UTF-8");
}

// Sets up a home with an existing launcher file, and points both the home folder and the override
// at the temporary folder so that config paths fall inside it. The launcher must exist on disk,
// since the state depends on that as well as on the entry's text. dir_ is declared before
// launcher_ because launcher_ is initialised from it.
class EntryStates : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(launcher_, "#!/bin/sh\n");
    context_ = context_with(dir_.path(), {}, dir_.path());
    context_.launcher = launcher_;
  }
  // Splices the argument in as raw JSON, without quoting, so a case can pass an object or a bare
  // string as the entry. The neighbouring "theme" and "other" keys show that foreign content does
  // not disturb the lookup.
  std::string json_entry(std::string_view entry) {
    return R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"quillbark":)" +
           std::string(entry) + "}}";
  }
  EntryState state(AgentCli cli) { return entry_state(cli, context_); }

  test::TempDir dir_;
  fs::path launcher_ = dir_ / "bin" / "quillbark-mcp";
  CliToolsContext context_;
};

TEST_F(EntryStates, ClassifyTheEntryByItsLauncherAndItsMissingParts) {
  using K = EntryState::Kind;
  const std::string own = R"({"command":")" + launcher_.string() + R"(","args":["--connect"]})";
  const fs::path claude = dir_ / ".claude.json";
  struct Case {
    std::string text;
    EntryState expected;
  };
  // An empty file is Unreadable, unlike a missing one, which is Absent. An entry counts as ours
  // only if its command is named like the launcher and its args are exactly ["--connect"]: an
  // extra argument, other letter case or a plain string makes it Foreign. With those met, the path
  // decides: the context's launcher gives Own, and the same file name in another folder gives
  // OwnMoved.
  const std::vector<Case> cases{
      {"", {K::Unreadable}},
      {"{not json", {K::Unreadable}},
      {"[]", {K::Unreadable}},
      {R"({"mcpServers":[]})", {K::Unreadable}},
      {"\xff{}", {K::Unreadable}},
      {R"({"theme":"dark"})", {K::Absent}},
      {json_entry(own), {K::Own}},
      {std::string(kBom) + json_entry(own), {K::Own}},
      // Quotes and white space around the command are not part of it.
      {json_entry(R"({"command":" \")" + launcher_.string() + R"(\"","args":["--connect"]})"),
       {K::Own}},
      {json_entry(R"({"command":"/elsewhere/quillbark-mcp","args":["--connect"]})"), {K::OwnMoved}},
      {json_entry(R"({"command":"\"/elsewhere/quillbark-mcp\"","args":["--connect"]})"),
       {K::OwnMoved}},
      {json_entry(R"({"command":"/elsewhere/quillbark-mcp","args":["--connect","x"]})"),
       {K::Foreign}},
      {json_entry(R"({"command":"/elsewhere/quillbark-mcp","args":["--Connect"]})"), {K::Foreign}},
      {json_entry(R"({"command":"/elsewhere/other-mcp","args":["--connect"]})"), {K::Foreign}},
      {json_entry(R"({"command":"/elsewhere/quillbark-mcp","args":"--connect"})"), {K::Foreign}},
      {json_entry(R"("quillbark-mcp --connect")"), {K::Foreign}},
  };
  for (const auto& c : cases) {
    put_file(claude, c.text);
    EXPECT_EQ(state(AgentCli::Claude), c.expected) << c.text;
  }
  fs::remove(claude);
  EXPECT_EQ(state(AgentCli::Claude), EntryState{K::Absent});
  // A folder in place of the file is a read error, not a missing file, so the state must be
  // Unreadable and not Absent.
  fs::create_directories(claude);
  EXPECT_EQ(read_tool_server_entry(AgentCli::Claude, claude).error().message(),
            "read failed: IsADirectory");
  EXPECT_EQ(state(AgentCli::Claude), EntryState{K::Unreadable});
  // Cursor has no config path in these rules, so there is nothing to read and its state is Absent.
  EXPECT_EQ(state(AgentCli::Cursor), EntryState{K::Absent});

  // The moved launcher: the right path, but the program is gone.
  fs::remove_all(claude);
  put_file(claude, json_entry(own));
  // The same entry text was Own in the table above while this file existed.
  fs::remove(launcher_);
  EXPECT_EQ(state(AgentCli::Claude), EntryState{K::OwnMoved});
}

TEST_F(EntryStates, CodexNeedsTheApprovalValueAndCopilotItsBlock) {
  using K = EntryState::Kind;
  const fs::path codex = dir_ / ".codex" / "config.toml";
  // The text ends in a newline with its table still open, so a key appended by a case lands inside
  // [mcp_servers.quillbark].
  const std::string table =
      "[mcp_servers.quillbark]\ncommand = \"" + launcher_.string() + "\"\nargs = [\"--connect\"]\n";
  // A value other than "approve" counts the same as no value: "prompt" still reports
  // CodexApprovalValue as missing. "mcp_servers = 3" parses as TOML but is not a table, so it is
  // Unreadable, while a file that does not mention the servers is Absent.
  const std::vector<std::pair<std::string, EntryState>> codex_cases{
      {table + "default_tools_approval_mode = \"approve\"\n", {K::Own}},
      {table, {K::OwnIncomplete, {MissingPart::CodexApprovalValue}}},
      {table + "default_tools_approval_mode = \"prompt\"\n",
       {K::OwnIncomplete, {MissingPart::CodexApprovalValue}}},
      {"mcp_servers = 3\n", {K::Unreadable}},
      {"[mcp_servers\n", {K::Unreadable}},
      {"model = \"x\"\n", {K::Absent}},
  };
  for (const auto& [text, expected] : codex_cases) {
    put_file(codex, text);
    EXPECT_EQ(state(AgentCli::Codex), expected) << text;
  }
  // An approval value that is not a string is kept as its text, here "3", instead of failing the
  // read. JSON has no date type, so the date in the raw entry becomes an object with a marker key,
  // which keeps it distinguishable from an ordinary string.
  put_file(codex, table + "default_tools_approval_mode = 3\nwhen = 1979-05-27T07:32:00Z\n");
  auto entry = read_tool_server_entry(AgentCli::Codex, codex);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->approval_mode, "3");
  EXPECT_TRUE(
      (*entry)->raw.as_object().at("when").as_object().contains("$__toml_private_datetime"));

  const fs::path copilot = dir_ / ".copilot" / "mcp-config.json";
  const fs::path instructions = dir_ / ".copilot" / "copilot-instructions.md";
  const std::string own = R"({"command":")" + launcher_.string() + R"(","args":["--connect"]})";
  // Two markers with nothing between them are enough here: the state asks whether the block is
  // present, not whether its text is current.
  const std::string block = std::string(kBlockStart) + "\n" + std::string(kBlockEnd) + "\n";
  struct Case {
    std::optional<std::string> config, instructions;
    EntryState expected;
  };
  // Copilot's state joins two files. A block without an entry is OrphanBlock, and a damaged block
  // makes the whole state Unreadable even beside a good entry. The last row lacks the block too,
  // yet reports OwnMoved with no missing part, so the moved launcher takes precedence.
  const std::vector<Case> copilot_cases{
      {json_entry(own), block, {K::Own}},
      {json_entry(own), std::nullopt, {K::OwnIncomplete, {MissingPart::ManagedBlock}}},
      {json_entry(own), "user text\n", {K::OwnIncomplete, {MissingPart::ManagedBlock}}},
      {json_entry(own), std::string(kBlockEnd) + "\n", {K::Unreadable}},
      {std::nullopt, block, {K::OrphanBlock}},
      {std::nullopt, std::nullopt, {K::Absent}},
      {json_entry(R"({"command":"/x/quillbark-mcp","args":["--connect"]})"),
       std::nullopt,
       {K::OwnMoved}},
  };
  for (const auto& c : copilot_cases) {
    // Both files go first, so that a nullopt case really sees no file and not the one from the
    // case before. Removing a file that does not exist is not an error.
    fs::remove(copilot);
    fs::remove(instructions);
    if (c.config) put_file(copilot, *c.config);
    if (c.instructions) put_file(instructions, *c.instructions);
    EXPECT_EQ(state(AgentCli::Copilot), c.expected)
        << c.config.value_or("-") << c.instructions.value_or("-");
  }
}

// The home is a subfolder of the temporary folder, which leaves room beside it for targets that
// lie outside the root.
class SafeFiles : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
};

TEST_F(SafeFiles, RefuseLinkedFoldersAndFilesAndFoldersThatResolveElsewhere) {
  fs::create_directories(home_ / "real");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", home_ / ".codex");
  put_file(home_ / "real" / "target.json", "{}");
  fs::create_symlink(home_ / "real" / "target.json", home_ / "linked.json");
  fs::create_directories(home_ / "dir.json");
  fs::create_directory_symlink(home_, dir_ / "home-link");
  struct Case {
    fs::path target, root;
    std::string expected;  // "ok" or the message
  };
  // Links below the root are refused, both as a folder and as the file itself, but the root may be
  // reached through a link. Folders that do not exist yet pass, so a first write can create them.
  // The ".." row goes from home/real up two levels to the temporary folder and then into
  // "elsewhere", which is outside home. Messages carry the file name alone, not the full path.
  const std::vector<Case> cases{
      {home_ / ".codex" / "config.toml", home_,
       "a folder on the path is a link or not a folder: config.toml"},
      {home_ / "linked.json", home_, "the file is a link or not a regular file: linked.json"},
      {home_ / "dir.json", home_, "the file is a link or not a regular file: dir.json"},
      {home_ / "real" / "target.json", home_, "ok"},
      {home_ / "new" / "deeper" / "file.json", home_, "ok"},
      {home_ / ".claude.json", home_, "ok"},
      // Outside the root only the parent and the file are looked at.
      {home_ / "real" / "target.json", dir_ / "other-root", "ok"},
      {home_ / ".codex" / "config.toml", dir_ / "other-root",
       "a folder on the path is a link or not a folder: config.toml"},
      // The root itself reached through a link: the parent resolves elsewhere.
      {dir_ / "home-link" / "real" / "target.json", dir_ / "home-link", "ok"},
      {fs::path("target.json"), home_, "no parent folder: target.json"},
      // ".." climbing out of the root is caught even when every folder is plain.
      {home_ / "real" / ".." / ".." / "elsewhere" / "x.json", home_,
       "the path left its folder: x.json"},
  };
  for (const auto& c : cases) {
    auto checked = check_config_target(c.target, c.root);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.expected) << c.target;
  }
}

TEST_F(SafeFiles, TheWriterReplacesInOneStepAndKeepsTheFilesPermissions) {
  fs::create_directories(home_);
  const fs::path keys = home_ / "keys.json";
  put_file(keys, "old");
  ::chmod(keys.c_str(), 0640);
  // The umask is process-wide, so it is saved and put back. With 022 an ordinary 0666 create would
  // end up as 0644, which makes the 0600 expected of the fresh file a real check of the writer's
  // own mode.
  const mode_t saved = ::umask(022);
  ASSERT_TRUE(write_config_file_atomically(keys, "new"));
  ASSERT_TRUE(write_config_file_atomically(home_ / "fresh.json", "x"));
  ::umask(saved);
  struct stat st {};
  ::stat(keys.c_str(), &st);
  // Replacing a file swaps in a new one, so the old 0640 survives only if the writer copies it
  // over. The mask 07777 also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::stat((home_ / "fresh.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(file_text(keys), "new");
  // Exactly keys.json and fresh.json: a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator{}), 2);

  put_file(home_ / "bom.json", std::string(kBom) + "{}");
  EXPECT_EQ(read_config_text(home_ / "bom.json"),
            Result<std::optional<std::string>>(std::string("{}")));
  EXPECT_EQ(read_config_text(home_ / "none.json"),
            Result<std::optional<std::string>>(std::nullopt));
  // 0xc3 opens a two-byte sequence, and the second byte is absent.
  put_file(home_ / "bad.json", "\xc3");
  EXPECT_EQ(read_config_text(home_ / "bad.json").error().message(), "not UTF-8");
}

TEST_F(SafeFiles, AWriteTheSystemRefusesLeavesNoTemporaryFile) {
  // As root a read-only folder still takes new files, so the refusal here is a
  // file-size limit the child runs under.
  fs::create_directories(home_);
  const fs::path target = home_ / "config.toml";
  put_file(target, "keep");
  // The limit applies to a whole process, so it is set in a child to spare the rest of the test
  // run. SIGXFSZ would kill the child by default; once ignored, the write past 16 bytes fails with
  // an error code that the writer can report.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{.rlim_cur = 16, .rlim_max = RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_config_file_atomically(target, std::string(4096, 'x'));
    // The child can answer only through its exit code. It leaves with _exit, so it does not run
    // the parent's exit handlers or flush copied output buffers a second time.
    const bool right =
        !written && written.error().message() == "cannot write the file: FileTooLarge";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit, so a child killed by a signal fails
  // the check as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file_text(target), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator{}), 1);

  // Root ignores folder permissions, so this part is for ordinary users. Mode 0500 stops new files
  // in the folder, which blocks the temporary file and hence the replacement, although the target
  // itself is writable. The mode is put back before the check so that the folder can be cleaned
  // out later.
  if (::geteuid() != 0) {
    ::chmod(home_.c_str(), 0500);
    auto refused = write_config_file_atomically(target, "new");
    ::chmod(home_.c_str(), 0700);
    EXPECT_EQ(refused.error().message(), "cannot write the file: PermissionDenied");
  }
}

TEST(HashedCopy, CopiesWhileHashingAndHonoursTheCreateNewFlag) {
  test::TempDir dir;
  // Written out rather than computed, so this check does not lean on sha256_hex being right.
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  put_file(dir / "empty", "");
  EXPECT_EQ(copy_file_hashed(dir / "empty", dir / "empty.copy", CopyMode::CreateNew),
            (std::expected<std::string, int>(empty_sha)));
  EXPECT_TRUE(fs::exists(dir / "empty.copy"));

  const std::string block(65536, 'q');
  put_file(dir / "block", block);
  auto digest = copy_file_hashed(dir / "block", dir / "block.copy", CopyMode::CreateNew, 0600);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(block));
  // The digest returned covers the bytes read; hashing the copy again shows that the same bytes
  // reached the destination.
  EXPECT_EQ(sha256_hex_of_file(dir / "block.copy"),
            (std::expected<std::string, int>(sha256_hex(block))));
  struct stat st {};
  ::stat((dir / "block.copy").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // CreateNew must fail with EEXIST and leave all 100000 bytes alone. Overwrite with an empty
  // source must then cut the file to 0; without truncation the old bytes would stay, since nothing
  // is written over them.
  put_file(dir / "long", std::string(100000, 'z'));
  EXPECT_EQ(copy_file_hashed(dir / "empty", dir / "long", CopyMode::CreateNew),
            (std::expected<std::string, int>(std::unexpected(EEXIST))));
  EXPECT_EQ(fs::file_size(dir / "long"), 100000u);
  ASSERT_TRUE(copy_file_hashed(dir / "empty", dir / "long", CopyMode::Overwrite));
  EXPECT_EQ(fs::file_size(dir / "long"), 0u);

  // A source that cannot be opened must not leave an empty destination behind, which a later
  // CreateNew would trip over.
  EXPECT_FALSE(copy_file_hashed(dir / "missing", dir / "m.copy", CopyMode::CreateNew));
  EXPECT_FALSE(fs::exists(dir / "m.copy"));
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(copy_file_hashed(dir / "folder", dir / "f.copy", CopyMode::CreateNew));
}

class ConfigEdits : public ::testing::Test {
 protected:
  // Builds an edit that adds a tail to the current text and treats a missing file as empty. The
  // tail is captured by value because the edit outlives this call and may run more than once.
  static ConfigEditFn append(std::string tail) {
    return [tail](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
      return ConfigEdit::write(bytes.value_or("") + tail);
    };
  }
  test::TempDir dir_;
  fs::path file_ = dir_ / "settings.json";
};

TEST_F(ConfigEdits, AnEditOfAnUnlockedFileIsRedoneWhenAnotherWriterChangedIt) {
  put_file(file_, "a");
  int calls = 0;
  // The first call gets "a", after which the file on disk becomes "a+theirs", so writing "a+ours"
  // would lose the other change. The edit is run again on the fresh text and yields
  // "a+theirs+ours", with two calls in all. An edit function must therefore work from the bytes it
  // is given and tolerate being repeated.
  auto racing = [&](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
    if (++calls == 1) put_file(file_, "a+theirs");  // another writer, between our read and rename
    return ConfigEdit::write(*bytes + "+ours");
  };
  for (AgentCli cli : {AgentCli::Gemini, AgentCli::Codex}) {
    calls = 0;
    put_file(file_, "a");
    ASSERT_TRUE(edit_config_file({cli}, file_, racing));
    EXPECT_EQ(file_text(file_), "a+theirs+ours");
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(ConfigEdits, ClaudesLockFolderAndCopilotsFlockAreWaitedForThenFailPlainly) {
  put_file(file_, "a");
  // Claude Code's lock folder, held.
  fs::create_directory(file_.string() + ".lock");
  // The 60 ms bound the wait for the lock; when it runs out the edit fails and the file keeps its
  // old text.
  auto refused =
      edit_config_file({AgentCli::Claude, std::chrono::milliseconds(60)}, file_, append("b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLockedText);
  EXPECT_EQ(file_text(file_), "a");
  // Released while the edit waits: it goes on, and leaves no lock folder.
  WriteGuard released{AgentCli::Claude, std::chrono::milliseconds(30000),
                      [&] { fs::remove(file_.string() + ".lock"); }};
  // Only the guard's callback removes the folder, so success shows that the edit calls it while
  // waiting and then tries again. The 30 seconds are an upper limit, not a delay.
  ASSERT_TRUE(edit_config_file(released, file_, append("b")));
  EXPECT_EQ(file_text(file_), "ab");
  EXPECT_FALSE(fs::exists(file_.string() + ".lock"));

  // Copilot's flock, held by another open file description.
  const fs::path lock_file = dir_ / ".mcp-writer.lock";
  // A flock belongs to the open file description, so a second open of the lock file conflicts even
  // within this process. The lock file has a fixed name in the config file's folder, unlike
  // Claude's, which is the config path plus ".lock".
  int holder = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  refused =
      edit_config_file({AgentCli::Copilot, std::chrono::milliseconds(60)}, file_, append("c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLockedText);
  EXPECT_EQ(file_text(file_), "ab");
  WriteGuard unlocked{AgentCli::Copilot, std::chrono::milliseconds(30000), [&] {
                        ::close(holder);
                        // Closing the only descriptor drops the lock. With -1 stored, a repeated
                        // call closes nothing, where the old number might by then belong to
                        // another file.
                        holder = -1;
                      }};
  ASSERT_TRUE(edit_config_file(unlocked, file_, append("c")));
  EXPECT_EQ(file_text(file_), "abc");
}

TEST_F(ConfigEdits, NothingIsWrittenThroughALinkedFolderOfTheHome) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", home / ".copilot");
  // The last field is the root that the path check works from, and the callback is left empty.
  // Below that root .copilot is a link, so the write is refused.
  const WriteGuard guard{AgentCli::Copilot, std::chrono::milliseconds(60), {}, home};
  auto refused = write_instruction_block(home / ".copilot" / "copilot-instructions.md", guard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "a folder on the path is a link or not a folder: copilot-instructions.md");
  // Empty also means that no lock file or temporary file was left behind the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST(InstructionBlock, IsAddedReplacedAndRemovedLeavingTheUsersTextAsItWas) {
  test::TempDir dir;
  const fs::path file = dir / "copilot-instructions.md";
  const std::string crlf_block = render_instruction_block("\r\n");
  const std::string lf_block = render_instruction_block("\n");

  // A new file has no line endings to follow, so the block is written with "\r\n". A second write
  // finds the same block and reports UpToDate.
  EXPECT_EQ(write_instruction_block(file), Result<BlockWriteResult>(BlockWriteResult::Added));
  EXPECT_EQ(file_text(file), crlf_block + "\r\n");
  EXPECT_EQ(write_instruction_block(file), Result<BlockWriteResult>(BlockWriteResult::UpToDate));

  // "abc" has no line end, so one newline closes the line and another makes the blank line before
  // the block. Removal takes away the block and the blank line but keeps the closing newline,
  // giving "abc\n" and not "abc".
  put_file(file, "abc");
  EXPECT_EQ(write_instruction_block(file), Result<BlockWriteResult>(BlockWriteResult::Added));
  EXPECT_EQ(file_text(file), "abc\n\n" + lf_block + "\n");
  EXPECT_EQ(text_without_instruction_block(file_text(file)), Result<std::string>("abc\n"));

  // The file's own "\r\n" is followed for the blank line and the block. The last line is already
  // closed, so only one line end is added and removal restores the text exactly.
  put_file(file, "one\r\ntwo\r\n");
  ASSERT_TRUE(write_instruction_block(file));
  EXPECT_EQ(file_text(file), "one\r\ntwo\r\n\r\n" + crlf_block + "\r\n");
  EXPECT_EQ(text_without_instruction_block(file_text(file)), Result<std::string>("one\r\ntwo\r\n"));

  // Only the span from start marker to end marker is replaced. The byte order mark, the head and
  // the "\ntail\n" after the block stay byte for byte, and the new block takes the file's "\n"
  // endings.
  const std::string before = std::string(kBom) + "head\n";
  put_file(file, before + std::string(kBlockStart) + "\nold text\n" + std::string(kBlockEnd) +
                     "\ntail\n");
  EXPECT_EQ(write_instruction_block(file), Result<BlockWriteResult>(BlockWriteResult::Replaced));
  EXPECT_EQ(file_text(file), before + lf_block + "\ntail\n");

  // Without an end marker there is no telling where the block stops and the user's text begins, so
  // the write fails and the file is left unchanged.
  put_file(file, std::string(kBlockStart) + "\n");
  EXPECT_EQ(write_instruction_block(file).error().message(),
            "the managed block has a start marker and no end marker");
  EXPECT_EQ(file_text(file), std::string(kBlockStart) + "\n");
}

}  // namespace
}  // namespace qb::cli_tools
