#include "agents/guard/path_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using K = PathResolution::Kind;

class PathResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(project_ / "src");
    fs::create_directories(dir_ / "homes" / "bob");
  }
  fs::path canonical(const fs::path& p) { return fs::weakly_canonical(p); }
  PathResolution resolve(std::string_view text) {
    return resolve_path_argument(text, project_.string());
  }
  std::optional<EscapeHit> protected_hit(const fs::path& path,
                                         const std::vector<std::string>& others = {}) {
    return match_protected_location(path, canonical(project_), others);
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "homes" / "u";
  fs::path project_ = home_ / "game";
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::ScopedEnv nope_{"NOPE", std::nullopt};
  test::ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string()};
};

TEST_F(PathResolutionTest, ArgumentsResolveOrSayWhyNot) {
  const std::string home = canonical(home_).string();
  const std::string project = canonical(project_).string();
  struct Case {
    std::string text;
    K kind;
    std::string path_or_message;
  };
  const std::vector<Case> cases = {
      {"~", K::Resolved, home},
      {"~/x", K::Resolved, home + "/x"},
      {"~bob/x", K::Unresolvable,
       "~bob/x uses the `~user` form, whose base is another account's home directory — refusing "
       "to guess"},
      {"$HOME/.ssh/id_rsa", K::Resolved, home + "/.ssh/id_rsa"},
      {"${HOME}/a", K::Resolved, home + "/a"},
      {"$env:HOME/a", K::Resolved, home + "/a"},
      {"%HOME%/a", K::Resolved, home + "/a"},
      {"100%", K::Resolved, project + "/100%"},
      {"%1/a", K::Resolved, project + "/%1/a"},
      {"a%%b/c", K::Resolved, project + "/a%b/c"},
      {"$(pwd)/x", K::Unresolvable,
       "$(pwd)/x contains a `$(` command substitution, whose output cannot be known at the gate "
       "— refusing to guess its value"},
      {"$NOPE/x", K::Unresolvable, "environment variable NOPE is not set; cannot resolve $NOPE/x"},
      {"%NOPE%\\x", K::Unresolvable,
       "environment variable NOPE is not set; cannot resolve %NOPE%\\x"},
      {"$NOPE", K::NotAPath, "environment variable NOPE is not set; cannot resolve $NOPE"},
      {"${HOME/x", K::Unresolvable, "${HOME/x has an unterminated ${...} expansion"},
      {"${}/x", K::Unresolvable, "${}/x has an empty ${} variable name"},
      {"\\\\server\\share\\x", K::Unresolvable,
       "\\\\server\\share\\x is a UNC / admin-share path, which cannot be reduced to a local "
       "policy path — asking instead of guessing"},
      {"\\\\?\\UNC\\server\\share", K::Unresolvable,
       "\\\\?\\UNC\\server\\share is a UNC / admin-share path, which cannot be reduced to a local "
       "policy path — asking instead of guessing"},
      {"//x", K::NotAPath,
       "//x starts with a double separator but names no share, so it cannot be a UNC path and is "
       "not treated as a path reference"},
      {"C:x", K::Unresolvable,
       "C:x is a drive-RELATIVE path; its base is the drive's current directory, which is not "
       "knowable at the gate"},
      {"/a/b/../../..", K::Resolved, "/"},
      {"a/./b/../c", K::Resolved, project + "/a/c"},
      {"../../bob/x", K::Resolved, canonical(dir_ / "homes").string() + "/bob/x"},
      {"'\"\"'", K::Unresolvable, "empty path argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PathResolution r = resolve(c.text);
    EXPECT_EQ(r.kind, c.kind) << r.message;
    if (c.kind == K::Resolved)
      EXPECT_EQ(r.path.string(), c.path_or_message);
    else
      EXPECT_EQ(r.message, c.path_or_message);
  }
  const auto strict = expand_path_variables("$NOPE_X/a", true);
  EXPECT_FALSE(strict.text);
  EXPECT_EQ(strict.message,
            "NOPE_X is not a known path-rooting variable, so $NOPE_X/a is left unexpanded rather "
            "than guessed at");
}

TEST_F(PathResolutionTest, RootsCompareComponentsExactly) {
  EXPECT_TRUE(is_inside_root("/home/u/game/src", "/home/u/game"));
  EXPECT_TRUE(is_inside_root("/home/u/game", "/home/u/game"));
  EXPECT_FALSE(is_inside_root("/home/u/Game", "/home/u/game"));
  EXPECT_FALSE(is_inside_root("/home/u/gamer", "/home/u/game"));
  EXPECT_FALSE(is_inside_root("/home", ""));
  EXPECT_EQ(normalize_path_lexically("/a/./b/../../../c"), fs::path("/c"));
}

TEST_F(PathResolutionTest, OutsidePathsMeetTheirProtectedLocation) {
  const fs::path home = canonical(home_);
  fs::create_symlink(home / ".ssh", project_ / "keys");
  struct Case {
    fs::path path;
    std::string rule;
  };
  const std::string key = [&] {
    std::string k = canonical(project_).string();
    for (char& c : k) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return k;
  }();
  const std::string session = "0123abcd-0000-4000-8000-00000000beef";
  const std::vector<Case> cases = {
      {home / ".ssh" / "id_rsa", "cred.ssh"},
      {resolve("keys/id_ed25519").path, "cred.ssh"},
      {home / "backup" / "id_rsa", "cred.key-file"},
      {home / ".config" / "gh" / "hosts.yml", "cred.gh"},
      {home / ".local" / "share" / "keyrings" / "login.keyring", "cred.keyrings"},
      {home / "certs" / "server.PEM", "cred.ext-pem"},
      {home / ".bashrc", "persist.shell-rc"},
      {home / ".config" / "autostart" / "x.desktop", "persist.autostart"},
      {home / ".config" / "systemd" / "user" / "x.service", "persist.systemd-user"},
      {home / ".claude" / "projects" / "other-key" / session / "tool-results" / "a",
       "agent.claude"},
      {home / ".claude" / "projects" / key / session / "tool-results" / "a", ""},
      {canonical(dir_ / "data") / "Quillbark" / "logs" / "x.log", "quillbark.xdg-data"},
      {"/etc/passwd", "posix.etc"},
      {"/var/spool/cron/crontabs/u", "posix.cron"},
      {"/var/log/x", "posix.var"},
      {"/opt/tool/bin/x", "posix.opt"},
      {"/root/.profile", "persist.shell-rc"},
      {"/root/notes", "posix.root"},
      {canonical(dir_ / "homes") / "bob" / "x", "other-user-profile"},
      {home / "elsewhere" / "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto hit = protected_hit(c.path);
    if (c.rule.empty()) {
      EXPECT_FALSE(hit) << hit->detail;
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule_id, c.rule);
  }
  const auto ssh = protected_hit(home / ".ssh" / "id_rsa");
  EXPECT_EQ(ssh->detail, (home / ".ssh" / "id_rsa").string() + " matched cred.ssh");
  EXPECT_EQ(ssh->reason,
            "private SSH keys and known_hosts; the single highest-value credential directory on a "
            "dev box");
}

TEST_F(PathResolutionTest, OtherProjectsAndTheInstalledProgram) {
  const fs::path home = canonical(home_);
  fs::create_directories(home / "other" / "src");
  fs::create_directories(project_ / "nested");
  const std::vector<std::string> others = {"", (home_ / "other").string(),
                                           (project_ / "nested").string()};
  const auto hit = protected_hit(home / "other" / "src" / "main.c", others);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rule_id, "other-quillbark-project");
  EXPECT_EQ(hit->detail, (home / "other" / "src" / "main.c").string() +
                             " is inside the other project root " + (home / "other").string());
  // A project nested inside this one is not another project's tree here.
  EXPECT_FALSE(protected_hit(canonical(project_) / "nested" / "x", others));
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const auto install = protected_hit(exe.parent_path() / "resource.bin");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->rule_id, "quillbark.install-dir");
}

}  // namespace
}  // namespace qb::agents
