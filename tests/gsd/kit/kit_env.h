#pragma once
// A confined place for the GSD kit's tests: a private home and data folder,
// none of the runtime folder overrides, a login shell that answers a PATH the
// test chooses, the fixture kit's installer, and the Node releases the tests
// pin (scripts/install-test-node.sh).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/kit/child_run.h"
#include "gsd/kit/file_hash.h"
#include "platform/system_path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/task.h"

namespace qb::gsd::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline fs::path fixture_kit() {
  return fs::path(QB_FIXTURES_DIR) / "gsd-kit";
}

// Any Node on this process's PATH, for running the fixture kit's installer.
inline std::optional<fs::path> any_node() {
  return platform::find_executable("node", env::get("PATH").value_or(""));
}

// The pinned test release whose alias is "node24" or "node22", when installed.
inline std::optional<fs::path> test_node(std::string_view alias) {
  fs::path dir;
  if (const char* set = std::getenv("QUILLBARK_TEST_NODE_DIR"); set && *set) {
    dir = set;
  } else {
    auto hash = hash_file_hex(fs::path(QB_SOURCE_DIR) / "scripts/test-node/package-lock.json");
    // The account's own home: the tests move HOME into a private folder.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const passwd* user = ::getpwuid(::getuid());
    if (!hash || (!(cache && *cache) && !user)) return std::nullopt;
    fs::path base = cache && *cache ? fs::path(cache) : fs::path(user->pw_dir) / ".cache";
    dir = base / "quillbark/test-node" / hash->substr(0, 16);
  }
  fs::path node = dir / "node_modules" / alias / "bin/node";
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) return std::nullopt;
  return node;
}

#define QB_REQUIRE_TEST_NODE(var, alias)                                        \
  auto var##_found = ::qb::gsd::test::test_node(alias);                         \
  if (!var##_found)                                                             \
    GTEST_SKIP() << "the pinned test Node " << alias                            \
                 << " is not installed: run bash scripts/install-test-node.sh"; \
  const std::filesystem::path var = *var##_found

class KitEnv {
 public:
  KitEnv()
      : home_("QUILLBARK_HOME_OVERRIDE", (dir_ / "home").string()),
        plain_home_("HOME", (dir_ / "home").string()),
        data_("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string()),
        shell_("SHELL", (dir_ / "login-shell").string()) {
    fs::create_directories(home());
    set_login_path(std::nullopt);
    // The kit's children run on the runtime; a test without one gets one.
    if (!rt::Runtime::installed()) runtime_.emplace(2);
  }

  fs::path home() const { return dir_ / "home"; }
  // <data>/Quillbark, the local data folder.
  fs::path data() const { return dir_ / "data" / "Quillbark"; }
  fs::path managed_node_dir() const { return data() / "node"; }
  fs::path root() const { return dir_.path(); }

  // What the login shell reports as its PATH; none: it fails.
  void set_login_path(const std::optional<std::string>& path) {
    std::string script = "#!/bin/sh\n";
    script += path ? "printf 'profile chatter\\nquillbark-fresh-path=%s\\n' '" + *path + "'\n"
                   : "exit 1\n";
    write_file(dir_ / "login-shell", script, true);
  }

 private:
  qb::test::TempDir dir_;
  qb::test::ScopedEnv claude_{"CLAUDE_CONFIG_DIR", std::nullopt};
  qb::test::ScopedEnv codex_{"CODEX_HOME", std::nullopt};
  qb::test::ScopedEnv cursor_{"CURSOR_CONFIG_DIR", std::nullopt};
  qb::test::ScopedEnv copilot_{"COPILOT_CONFIG_DIR", std::nullopt};
  qb::test::ScopedEnv copilot_home_{"COPILOT_HOME", std::nullopt};
  qb::test::ScopedEnv home_;
  qb::test::ScopedEnv plain_home_;
  qb::test::ScopedEnv data_;
  qb::test::ScopedEnv shell_;
  std::optional<rt::Runtime> runtime_;
};

// Runs the fixture kit's installer into `config_dir` with any Node.
inline Result<void> install_fixture(const fs::path& node, const fs::path& config_dir,
                                    std::vector<std::string> args = {"--claude", "--global"}) {
  return run_kit_installer(node, fixture_kit(), args, config_dir);
}

#define QB_REQUIRE_ANY_NODE(var)                                              \
  auto var##_found = ::qb::gsd::test::any_node();                             \
  if (!var##_found) GTEST_SKIP() << "no Node on PATH to run the fixture kit"; \
  const std::filesystem::path var = *var##_found

}  // namespace qb::gsd::test
