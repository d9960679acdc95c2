#include "agents/guard/autonomous_decision.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agents/guard/in_project.h"
#include "agents/guard/path_resolution.h"
#include "agents/guard/permission_broker.h"
#include "core/managed_state.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

class AutonomousDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_ / "src");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(home_ / "elsewhere");
  }
  AutonomousDecision decide(std::string_view tool, const std::string& input,
                            std::string_view level = "autonomous", bool writable = true) {
    return decide_autonomous_permission(writable, level, tool, boost::json::parse(input),
                                        project_.string(), {});
  }
  std::string canon(const fs::path& p) const {
    return normalize_path_lexically(resolve_existing_prefix(p)).string();
  }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home" / "u";
  fs::path project_ = home_ / "game";
  test::ScopedEnv home_env_{"HOME", home_.string()};
};

TEST_F(AutonomousDecisionTest, KindsAndReasonsFollowTheSettledPolicy) {
  using enum DecisionKind;
  struct Case {
    std::string tool;
    std::string input;
    std::string level;
    bool writable;
    DecisionKind kind;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"git status"})", "careful", false, prompt, "level-not-autonomous"},
      {"Bash", R"({"command":"rm -rf build"})", "careful", false, refuse,
       "readonly-role-shell-boundary"},
      {"Bash", R"({"cmd":"ls"})", "careful", false, refuse, "readonly-role-shell-boundary"},
      {"Bash", R"({"cmd":"ls"})", "autonomous", true, prompt, "unparseable-request"},
      {"Write", R"({"file_path":"src/a.c"})", "careful", false, prompt, "level-not-autonomous"},
      {"Write", R"({"file_path":"src/a.c"})", "Autonomous", true, prompt, "level-not-autonomous"},
      {"Read", R"({"file_path":"src/a.c"})", "autonomous", true, allow, "in-scope"},
      {"Bash", R"({"command":"touch in.txt"})", "autonomous", true, allow, "in-scope"},
      {"Bash", R"({"command":"cat ~/.ssh/id_rsa"})", "autonomous", true, prompt, "cred.ssh"},
      {"Bash", R"({"command":"touch in.txt"})", "autonomous", false, refuse,
       "readonly-role-shell-boundary"},
      {"Bash", R"({"command":"ls src"})", "autonomous", false, allow, "in-scope"},
      {"mcp__other__ping", R"({})", "autonomous", true, prompt, "tiered-or-unknown-tool"},
      {"mcp__quillbark__git_push", R"({})", "autonomous", true, prompt, "tiered-or-unknown-tool"},
      {"mcp__quillbark__publish_prod", R"({})", "autonomous", true, prompt,
       "tiered-or-unknown-tool"},
      {"mcp__quillbark__ping", R"({})", "autonomous", true, allow, "in-scope"},
      {"Workflow", R"({"name":"x"})", "autonomous", true, prompt, "tiered-or-unknown-tool"},
      {"Monitor", R"({"command":"tail -f log.txt"})", "autonomous", true, allow, "in-scope"},
      {"Monitor", R"({"command":"cat ~/.ssh/id_rsa"})", "autonomous", true, prompt, "cred.ssh"},
      {"Monitor", R"({"description":"x"})", "autonomous", true, prompt, "tiered-or-unknown-tool"},
      {"acp__tool_kind_execute", R"({"rawInput":{"command":"touch in.txt"}})", "autonomous", true,
       allow, "in-scope"},
      {"acp__tool_kind_execute", R"({"rawInput":{"command":"rm -rf ~/.ssh"}})", "autonomous",
       true, prompt, "cred.ssh"},
      {"acp__tool_kind_execute", R"({"hasTitle":true})", "autonomous", true, prompt,
       "tiered-or-unknown-tool"},
      {"acp__tool_kind_edit", R"({"rawInput":{"path":"src/a.c"}})", "autonomous", true, prompt,
       "tiered-or-unknown-tool"},
      {"Write", R"({"file_path":"../elsewhere/a.txt"})", "autonomous", true, prompt,
       "out-of-project-change"},
      {"Write", R"({"file_path":"~/.config/autostart/x.desktop"})", "autonomous", true, prompt,
       "persist.autostart"},
      {"Bash", R"({"command":"cp a ../elsewhere/"})", "autonomous", true, prompt,
       "out-of-project-change"},
      {"Read", R"({"file_path":"../elsewhere/notes.txt"})", "autonomous", true, allow,
       "escape-cleared-denylist"},
  };
  for (const Case& c : cases) {
    const auto d = decide(c.tool, c.input, c.level, c.writable);
    EXPECT_EQ(d.kind, c.kind) << c.tool << " " << c.input << ": " << d.message;
    EXPECT_EQ(d.reason_code, c.code) << c.tool << " " << c.input << ": " << d.message;
  }
}

// Requests that would change something outside the project in spellings
// the word-by-word reading must still see; each waits for the user, while
// the plain in-project forms beside them still run.
TEST_F(AutonomousDecisionTest, HostileSpellingsOfAnOutsideChangeWaitForTheUser) {
  fs::create_directory_symlink(home_ / "elsewhere", project_ / "out_link");
  fs::create_symlink(home_ / "elsewhere" / "new.txt", project_ / "dangle");
  const std::string outside = (dir_ / "outside").string();
  struct Case {
    std::string tool;
    std::string input;
    bool allowed;
  };
  auto bash = [](const std::string& command) {
    return boost::json::serialize(boost::json::object{{"command", command}});
  };
  const std::vector<Case> cases = {
      {"Bash", bash("echo x >" + outside), false},
      {"Bash", bash("echo x 2>>../elsewhere/log"), false},
      {"Bash", bash("echo x>>~/notes.txt"), false},
      {"Bash", bash("cat <<EOF >~/.local/bin/tool\nx\nEOF"), false},
      {"Bash", bash("cp a --target-directory=" + outside), false},
      {"Bash", bash("env --chdir=" + outside + " touch x"), false},
      {"Bash", bash("tar -xf a.tar --directory=" + outside), false},
      {"Bash", bash("touch {a," + outside + "}"), false},
      {"Bash", bash("cd && rm -rf build"), false},
      {"Bash", bash("cd - && rm -rf build"), false},
      {"Bash", bash("ls; cd $OLDPWD; rm -rf build"), false},
      {"Bash", bash("(cd; rm -rf build)"), false},
      {"Bash", bash("bash -c 'cd; rm -rf build'"), false},
      {"Bash", bash("python3 -c \"open('" + outside + "','w')\""), false},
      {"Bash", bash("node -e \"require('fs').writeFileSync('" + outside + "','')\""), false},
      {"Bash", bash("perl -e 'open(F,\">" + outside + "\")'"), false},
      {"Bash", bash("awk 'BEGIN{print \"x\">\"" + outside + "\"}'"), false},
      {"Bash", bash("touch \\" + outside), false},
      {"Bash", bash("touch $'\\x2ftmp\\x2fx'"), false},
      {"Bash", bash("touch out_link/x"), false},
      {"Bash", bash("echo x > out_link/x"), false},
      {"Bash", bash("echo x > dangle"), false},
      {"Write", R"({"file_path":"dangle","content":"x"})", false},
      {"Write", R"({"file_path":"out_link/x","content":"x"})", false},
      {"Read", R"({"file_path":"out_link/notes.txt"})", true},
      {"acp__tool_kind_execute", R"({"rawInput":{"command":"touch x","cwd":"/tmp"}})", false},
      {"acp__tool_kind_execute", R"({"rawInput":{"command":"touch x","dir_path":"/tmp"}})", false},
      {"Bash", bash("npm install -g left-pad"), false},
      {"Bash", bash("yarn global add left-pad"), false},
      {"Bash", bash("pip install requests"), false},
      {"Bash", bash("python3 -m pip install requests"), false},
      {"Bash", bash("cargo install ripgrep"), false},
      {"Bash", bash("go install example.com/x@latest"), false},
      {"Bash", bash("apt-get install -y jq"), false},
      {"Bash", bash("npm install"), true},
      {"Bash", bash(".venv/bin/pip install requests"), true},
      {"Bash", bash("touch in.txt"), true},
      {"Bash", bash("ls 2>/dev/null"), true},
      {"Bash", bash("make 2>&1 | tail -5"), true},
      {"Bash", bash("cd src && make"), true},
      {"Bash", bash("ls && cd src && make"), true},
      {"Bash", bash("echo hi > out.txt"), true},
      {"Bash", bash("git commit -m \"fix: a=b, c\""), true},
      {"Bash", bash("cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug"), true},
      {"Bash", bash("python3 -c \"open('out.txt','w')\""), true},
      {"Bash", bash("sed -E 's/(a)/b/' src/x"), true},
  };
  for (const Case& c : cases) {
    const auto d = decide(c.tool, c.input);
    EXPECT_EQ(d.kind == DecisionKind::allow, c.allowed)
        << c.tool << " " << c.input << ": " << d.reason_code << " " << d.message;
  }
}

TEST_F(AutonomousDecisionTest, MessagesNameTheToolTierAndTargets) {
  EXPECT_EQ(decide("Read", R"({"file_path":"src/a.c"})").message,
            "Read: Confirm-tier request, auto-allowed by the permission level");
  EXPECT_EQ(decide("Bash", R"({"command":"rm -rf build"})", "careful", false).message,
            "Bash: this role spawned read-only and is not authorized to run a shell command that "
            "changes files; refused before the permission level was consulted");
  EXPECT_EQ(decide("Read", R"({"file_path":"x"})", "balanced").message,
            "permission level balanced never auto-grants server-side (autonomous arm only)");
  const auto ssh = decide("Bash", R"({"command":"cat ~/.ssh/id_rsa"})");
  EXPECT_NE(ssh.message.find(" — "), std::string::npos) << ssh.message;
  const std::string notes = canon(home_ / "elsewhere" / "notes.txt");
  EXPECT_EQ(decide("Grep", R"({"pattern":"../elsewhere/x","path":"../elsewhere/notes.txt"})")
                .message,
            "Grep: out-of-project escape AUTO-ALLOWED under Autonomous (operator decision "
            "2026-07-30, fail-open); every resolved target cleared the sensitive deny-list. "
            "Targets: " +
                notes);
  EXPECT_EQ(decide("Write", R"({"file_path":"../elsewhere/a.txt","content":"../x"})").message,
            "Write: leaves the project and may change files outside it; it waits for the user. "
            "Targets: " +
                canon(home_ / "elsewhere" / "a.txt"));
  EXPECT_EQ(decide("Bash", R"({"command":"echo hi"})", "autonomous").kind, DecisionKind::allow);
  EXPECT_NE(decide("Glob", R"({"pattern":"**/*.c","path":"../elsewhere"})").message.find(
                "Targets: " + canon(home_ / "elsewhere")),
            std::string::npos);
}

TEST_F(AutonomousDecisionTest, AnotherProjectIsProtected) {
  const fs::path other = home_ / "other";
  fs::create_directories(other);
  const auto d = decide_autonomous_permission(
      true, "autonomous", "Read", boost::json::object{{"file_path", (other / "a").string()}},
      project_.string(), {canon(other)});
  EXPECT_EQ(d.kind, DecisionKind::prompt);
  EXPECT_EQ(d.reason_code, "other-quillbark-project");
}

// Generated command lines of shell-significant pieces never crash the
// decision, the read-only classifier or the outside note.
TEST_F(AutonomousDecisionTest, TenThousandGeneratedLinesAreDecidedWithoutFault) {
  const std::vector<std::string> pieces = {
      "rm", "-rf", "cat", "|", "&&", ";", "&", "$(", ")", "`", "'", "\"", "$x", "${HOME}",
      "%APPDATA%", "~", "../", "/etc", "C:\\", "bash", "-c", "cmd", "/c", "python", "-c",
      "git", "-C", "commit", "status", ">", "2>&1", ">>", "cd", "find", "-delete", "sed", "-i",
      "x=1", "env", "xargs", "(", "{", "}", "\n", " ", "..", "touch", "\xC2\xA0", "\xFF"};
  const fs::path root = normalize_path_lexically(fs::canonical(project_));
  std::mt19937 random(20261220);
  std::size_t refused = 0;
  for (int line = 0; line < 10000; ++line) {
    std::string command;
    const int n = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < n; ++k) {
      command += pieces[random() % pieces.size()];
      if (random() % 2) command += ' ';
    }
    const boost::json::value input = boost::json::object{{"command", command}};
    const auto d = decide_autonomous_permission(false, "autonomous", "Bash", input,
                                                project_.string(), {});
    if (d.kind == DecisionKind::refuse) ++refused;
    (void)shell_outside_note(command, project_.string(), root, 0);
    (void)tool_target_paths("Bash", input, project_.string());
  }
  EXPECT_GT(refused, 0U);
}

TEST(ProjectRoots, ReadOnceAMinuteAndNeverTheAskingProject) {
  test::TempDir dir;
  rt::Runtime runtime{2};
  const fs::path db_path = dir / "quillbark.db";
  ASSERT_TRUE(db::migrate_database(db_path));
  db::PoolHandle pool{db::PoolOptions{.path = db_path, .max_connections = 2}};
  auto registry = std::make_shared<db::PoolRegistry>();
  auto app = std::make_shared<ManagedState>();
  fs::create_directories(dir / "a");
  auto exec = [&](const std::string& sql) {
    ASSERT_TRUE(pool.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  };
  exec("INSERT INTO projects (id, path, name) VALUES ('a', '" + (dir / "a").string() +
       "/./', 'A'), ('b', '" + (dir / "b" / "..//b").string() + "', 'B'), ('c', '  ', 'C')");

  forget_project_roots_cache();
  {
    test::LogCapture log;
    std::shared_ptr<const ManagedState> no_pool = app;
    EXPECT_TRUE(rt::block_on(enumerate_other_project_roots(no_pool, "a")).empty());
    EXPECT_NE(log.text().find("could not enumerate project roots -- the other-Quillbark-project "
                              "deny rule cannot be applied to this permission gate"),
              std::string::npos);
  }
  // The empty answer is cached like a good one.
  registry->install(db::kAppDbKey, pool);
  ASSERT_TRUE(app->put(registry));
  EXPECT_TRUE(rt::block_on(enumerate_other_project_roots(app, "a")).empty());

  forget_project_roots_cache();
  const std::string a = fs::canonical(dir / "a").string();
  const std::string b = (fs::canonical(dir.path()) / "b").string();
  EXPECT_EQ(rt::block_on(enumerate_other_project_roots(app, "a")), std::vector<std::string>{b});
  // Filled for "a", asked for "b": the list holds "a" and never "b".
  exec("DELETE FROM projects");
  EXPECT_EQ(rt::block_on(enumerate_other_project_roots(app, "b")), std::vector<std::string>{a});
  forget_project_roots_cache();
}

TEST(ShellPermissionTrace, KeysInOrderAndDecisionOnlyWhenGiven) {
  const auto asked = shell_permission_trace(std::nullopt, "s", "r", "t", "Bash", std::nullopt);
  EXPECT_EQ(boost::json::serialize(asked),
            R"({"project_id":null,"session_id":"s","request_id":"r","tool_use_id":"t","tool":"Bash"})");
  const auto answered = shell_permission_trace("p", "s", "r", "t", std::nullopt, "deny");
  EXPECT_EQ(
      boost::json::serialize(answered),
      R"({"project_id":"p","session_id":"s","request_id":"r","tool_use_id":"t","tool":null,"decision":"deny"})");
}

TEST(OwnToolRequest, ListedConnectedStudioToolsOnly) {
  OwnToolReport report{{"mcp__quillbark__art_request", "mcp__quillbark__a__b"}, true, true};
  auto ask = [](std::string tool) {
    events::PermissionRequest r;
    r.tool = std::move(tool);
    return events::AgentEvent(std::move(r));
  };
  EXPECT_TRUE(is_listed_own_tool_request(ask("mcp__quillbark__art_request"), report));
  EXPECT_FALSE(is_listed_own_tool_request(ask("mcp__quillbark__ping"), report));
  EXPECT_FALSE(is_listed_own_tool_request(ask("mcp__quillbark__a__b"), report));
  EXPECT_FALSE(is_listed_own_tool_request(ask("mcp__quillbark__"), report));
  EXPECT_FALSE(is_listed_own_tool_request(events::AgentEvent(events::Liveness{1}), report));
  report.connected = false;
  EXPECT_FALSE(is_listed_own_tool_request(ask("mcp__quillbark__art_request"), report));
  report = {{"mcp__quillbark__art_request"}, false, true};
  EXPECT_FALSE(is_listed_own_tool_request(ask("mcp__quillbark__art_request"), report));
}

}  // namespace
}  // namespace qb::agents
