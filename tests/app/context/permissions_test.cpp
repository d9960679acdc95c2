#include "app/context/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <utility>

#include "support/temp_dir.h"

namespace qb::context {
namespace {

namespace fs = std::filesystem;

class Permissions : public ::testing::Test {
 protected:
  Permissions() {
    vars_.home = tmp_.path() / "home";
    vars_.roaming = tmp_.path() / "roaming";
    vars_.app_data = vars_.roaming / "com.quillbark.studio";
    table_ = make_permission_table(vars_);
  }

  Result<CallScope> call(std::string_view plugin, std::string_view op) const {
    return table_.authorize(plugin, op, "main", OriginKind::Local);
  }

  fs::path touch(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  test::TempDir tmp_;
  PathVariables vars_;
  PermissionTable table_;
};

TEST_F(Permissions, GrantsExactlyTheListedOperations) {
  struct Case {
    std::string_view plugin, op;
    bool allowed;
  };
  const Case cases[] = {
      {"window", "minimize", true},
      {"window", "start_dragging", true},
      {"window", "toggle_maximize", true},
      {"window", "is_maximized", true},
      {"window", "set_size", false},
      {"window", "set_title", false},
      {"window", "hide", false},
      {"app", "version", true},
      {"app", "app_hide", false},
      {"event", "listen", true},
      {"fs", "read_text_file", true},
      {"fs", "write_file", false},
      {"fs", "remove", false},
      {"fs", "stat", false},
      {"shell", "execute", true},
      {"shell", "spawn", false},
      {"shell", "kill", false},
      {"shell", "stdin_write", false},
      {"notification", "notify", false},
      {"oauth", "start", false},
      {"updater", "check", true},
      {"store", "set", true},
      {"process", "exit", true},
      {"dialog", "open", true},
      // The page keeps its chats through the database plug-in.
      {"sql", "load", true},
      {"sql", "execute", true},
      {"sql", "select", true},
      {"sql", "close", true},
      {"sql", "batch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + "|" + std::string(c.op));
    const auto decided = call(c.plugin, c.op);
    EXPECT_EQ(decided.has_value(), c.allowed);
    if (!decided) {
      EXPECT_EQ(decided.error().message(), "The page may not call " + std::string(c.plugin) + "|" +
                                               std::string(c.op) + ". Nothing was done.");
    }
  }
  EXPECT_FALSE(table_.app_declares_command_permissions());
}

TEST_F(Permissions, OnlyTheMainWindowAndTheProgramsOwnOriginAreGranted) {
  EXPECT_TRUE(table_.authorize("window", "close", "main", OriginKind::Local));
  EXPECT_FALSE(table_.authorize("window", "close", "main2", OriginKind::Local));
  EXPECT_FALSE(table_.authorize("window", "close", "preview", OriginKind::Local));
  EXPECT_FALSE(table_.authorize("window", "close", "main", OriginKind::Remote));
}

TEST_F(Permissions, ShellEntriesFixTheirArgumentsAndValidateThePatterns) {
  const auto scope = call("shell", "execute");
  ASSERT_TRUE(scope);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string oid(40, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> runs;  // nothing: refused
  };
  const Case cases[] = {
      {"npm-install-codex", {"uninstall", "evil"}, {{"install", "-g", "@openai/codex"}}},
      {"npm-run-dev", {}, {{"run", "dev"}}},
      {"git-commit-tree",
       {"commit-tree", oid, "-m", "Quillbark keyframe rewind to " + uuid, "--extra"},
       {{"commit-tree", oid, "-m", "Quillbark keyframe rewind to " + uuid}}},
      {"git-commit-tree",
       {"commit-tree", oid, "-m",
        "Quillbark keyframe rewind to 0F8FAD5B-D9CB-469F-A165-70867728950E"},
       {}},
      {"git-commit-tree",
       {"commit-tree", oid, "-m", "Quillbark keyframe rewind to " + uuid + " "},
       {}},
      {"git-commit-tree", {"commit-tree", oid, "-m", "Keyframe rewind to " + uuid}, {}},
      {"git-worktree-add-detach",
       {"worktree", "add", "--detach", R"(C:\Users\me\peek-worktrees\x)", oid},
       {{"worktree", "add", "--detach", R"(C:\Users\me\peek-worktrees\x)", oid}}},
      {"git-worktree-add-detach",
       {"worktree", "add", "--detach", R"(c:\Users\me\peek-worktrees\x)", oid},
       {}},
      {"git-worktree-add-detach",
       {"worktree", "add", "--detach", R"(C:\Users\me\peek-worktrees\x)", std::string(39, 'a')},
       {}},
      {"git-update-ref-quillbark-branch",
       {"update-ref", "refs/heads/quillbark/keyframe-20250101-120000-abcdef01", oid},
       {}},
      {"git-update-ref-quillbark-branch",
       {"update-ref", "refs/heads/quillbark/keyframe-20250101-120000-abcdef01", oid,
        std::string(40, '0')},
       {{"update-ref", "refs/heads/quillbark/keyframe-20250101-120000-abcdef01", oid,
         std::string(40, '0')}}},
      // Entries that would pass the caller's arguments to an agent program or
      // any executable are not in the table.
      {"claude", {"--dangerously-skip-permissions"}, {}},
      {"codex", {}, {}},
      {"gemini", {}, {}},
      {"where", {"sh"}, {}},
      {"sh", {"-c", "true"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = scope->shell_command(c.name, c.args);
    ASSERT_EQ(resolved.has_value(), c.runs.has_value())
        << (resolved ? "" : resolved.error().message());
    if (resolved) {
      EXPECT_EQ(resolved->args, *c.runs);
    }
  }
  const auto missing = scope->shell_command(
      "git-update-ref-quillbark-branch",
      {"update-ref", "refs/heads/quillbark/keyframe-20250101-120000-abcdef01", oid});
  EXPECT_EQ(missing.error().message(),
            "The argument at position 3 of git-update-ref-quillbark-branch was not found. Nothing "
            "was run.");
  EXPECT_EQ(scope->shell_command("npm-install-codex", {})->program, "npm");
}

TEST_F(Permissions, FileScopesFollowTheGrantsAndRefuseCredentialsAndLinksOut) {
  const fs::path skill = touch(vars_.home / ".claude/skills/tidy/SKILL.md");
  const fs::path app_file = touch(vars_.app_data / "Quillbark/notes/today.txt");
  const fs::path handoff = touch(vars_.app_data / "Quillbark/run/cli-connect.json");
  const fs::path auth = touch(vars_.home / ".codex/auth.json");
  const fs::path outside = touch(tmp_.path() / "elsewhere/secret.txt");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", vars_.home / ".claude/skills/escape");
  fs::create_symlink(auth, vars_.app_data / "Quillbark/notes/looks-harmless.txt");

  const auto read_text = call("fs", "read_text_file");
  const auto read_file = call("fs", "read_file");
  const auto watch = call("fs", "watch");
  ASSERT_TRUE(read_text && read_file && watch);

  EXPECT_TRUE(read_text->allows_path(skill));
  EXPECT_TRUE(read_text->allows_path(app_file));
  EXPECT_FALSE(
      read_file->allows_path(skill));  // skill folders are for listings and text reads only
  EXPECT_FALSE(watch->allows_path(skill));
  EXPECT_TRUE(watch->allows_path(app_file));

  EXPECT_FALSE(read_text->allows_path(handoff));
  EXPECT_FALSE(read_text->allows_path(auth));
  EXPECT_FALSE(read_text->allows_path(outside));
  EXPECT_FALSE(read_text->allows_path(vars_.home / ".claude/skills/escape/secret.txt"));
  EXPECT_FALSE(read_text->allows_path(vars_.app_data / "Quillbark/notes/looks-harmless.txt"));
  EXPECT_FALSE(
      read_text->allows_path(vars_.app_data / "Quillbark/notes/../../../../elsewhere/secret.txt"));
  EXPECT_FALSE(read_text->allows_path("Quillbark/notes/today.txt"));

  // A folder added to the scope later does not open the credential files in it.
  CallScope widened = *read_text;
  widened.paths.merge(PathScope({"$HOME/.codex/**"}, {}, vars_));
  EXPECT_FALSE(widened.allows_path(auth));
  EXPECT_TRUE(widened.allows_path(touch(vars_.home / ".codex/skills/a.md")));
}

TEST_F(Permissions, OperationsThatReadAPathHaveTheFileScope) {
  const fs::path image = touch(vars_.app_data / "Quillbark/art/hero.png");
  const fs::path store = touch(vars_.app_data / "Quillbark/settings.json");
  const fs::path credential = touch(vars_.home / ".codex/auth.json");
  const fs::path outside = touch(tmp_.path() / "elsewhere/picture.png");
  for (auto [plugin, op] : {std::pair{"image", "from_path"}, std::pair{"store", "load"}}) {
    SCOPED_TRACE(std::string(plugin) + "|" + op);
    const auto scope = call(plugin, op);
    ASSERT_TRUE(scope);
    EXPECT_TRUE(scope->allows_path(image));
    EXPECT_TRUE(scope->allows_path(store));
    EXPECT_FALSE(scope->allows_path(credential));
    EXPECT_FALSE(scope->allows_path(outside));
    EXPECT_FALSE(scope->allows_path("/etc/passwd"));
  }
}

TEST_F(Permissions, TheAssetOpenReadsOnlyTheFileItChecked) {
  const fs::path picture = vars_.home / "assets/picture.png";
  touch(picture);
  const fs::path outside = touch(tmp_.path() / "elsewhere/secret.txt");
  fs::create_symlink(outside, vars_.home / "assets/planted.png");
  // A named pipe with no writer: opening it must not wait for one.
  ASSERT_EQ(::mkfifo((vars_.home / "assets/pipe.png").c_str(), 0600), 0);
  fs::create_directory_symlink(tmp_.path() / "elsewhere", vars_.home / "assets/folder");
  touch(vars_.home / "assets/.env.local");
  const PathScope scope({"$HOME/assets/**"}, {"**/.env*"}, vars_);

  auto opened = scope.open_allowed(picture);
  ASSERT_TRUE(opened) << opened.error();
  char byte = 0;
  EXPECT_EQ(::read(*opened, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(*opened);

  struct Case {
    fs::path path;
    std::string reason;
  } refused[] = {
      {vars_.home / "assets/planted.png", "the path is outside the scope"},
      {vars_.home / "assets/folder/secret.txt", "the path is outside the scope"},
      {vars_.home / "assets/../assets/planted.png", "the path is outside the scope"},
      {vars_.home / "assets/.env.local", "the path is outside the scope"},
      {vars_.home / "assets", "the path is not a file"},
      {vars_.home / "assets/pipe.png", "the path is not a file"},
      {"assets/picture.png", "the path is not absolute"},
      {picture.string() + std::string("\0.txt", 5),
       "refused path '" + picture.string() + "\\0.txt': a path cannot hold a NUL character"},
  };
  for (const auto& c : refused) {
    auto r = scope.open_allowed(c.path);
    if (r) {
      ADD_FAILURE() << "opened " << c.path;
      ::close(*r);
    } else {
      EXPECT_EQ(r.error(), c.reason) << c.path;
    }
  }
}

TEST_F(Permissions, TheLocalDataFolderIsOutsideEveryFileScope) {
  // The entries that name it expand to nothing, so they match no path.
  EXPECT_FALSE(expand_path_pattern("$LOCALAPPDATA/Quillbark/**", vars_));
  EXPECT_EQ(expand_path_pattern("$APPDATA/Quillbark/**", vars_),
            (vars_.app_data / "Quillbark/**").generic_string());
  EXPECT_FALSE(expand_path_pattern("$HOMEX/a", vars_));
  const fs::path run_file = touch(vars_.home / ".local/share/Quillbark/run/cli-connect.json");
  for (const auto op : {"read_text_file", "read_file", "exists", "watch", "read_dir"}) {
    SCOPED_TRACE(op);
    EXPECT_FALSE(call("fs", op)->allows_path(run_file));
  }
}

TEST_F(Permissions, OpenerAndShellOpenTakeOnlyMailPhoneAndWebLinks) {
  const auto opener = call("opener", "open_url");
  ASSERT_TRUE(opener);
  for (const auto url : {"mailto:a@b.c", "tel:123", "http://x.org/a", "https://x.org/a?b=c"}) {
    EXPECT_TRUE(opener->allows_url(url)) << url;
    EXPECT_TRUE(shell_open_allowed(url)) << url;
  }
  for (const auto url :
       {"file:///etc/passwd", "ftp://x.org/a", "javascript:alert(1)", "quillbark://x"}) {
    EXPECT_FALSE(opener->allows_url(url)) << url;
    EXPECT_FALSE(shell_open_allowed(url)) << url;
  }
}

TEST(GlobMatch, StarStaysInOneComponentAndDoubleStarCrossesThem) {
  struct Case {
    std::string_view pattern, path;
    bool match;
  };
  const Case cases[] = {
      {"/a/*", "/a/b", true},
      {"/a/*", "/a/b/c", false},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", true},
      {"/**/.git/**", "/p/.git/HEAD", true},
      {"/**/.git/**", "/p/.gitx/y", false},
      {"/**/.env*", "/p/q/.env.local", true},
      {"/**/*.key", "/p/k.key", true},
      {"/**/*.key", "/p/k.keys", false},
      {"/a/*.txt", "/a/.txt", true},
      {"a/*", "/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace qb::context
