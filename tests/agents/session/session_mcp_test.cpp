// The per-session MCP configuration, built over a real migrated database and
// the real capability state, written into a temporary data folder.

#include "agents/session_mcp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "capability/capability_state.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// Binary mode makes the tests compare the exact bytes on disk. A file that cannot be opened reads
// as an empty string, so a missing config shows up in the comparison that follows.
std::string read_config(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask keeps the permission bits and drops the file type, so results compare directly with
// 0600 or 0700. A failed stat leaves the zeroed struct, hence mode 0 beside the recorded failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Builds by hand the state a spawn looks things up in: app_ holds the pool registry and the
// capability state, and the pool reads the migrated file in dir_. A test sets the port, rows or
// allowlist first, then calls prepare, and compares the written config with the bearer kept in
// capability_.
class SessionMcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(app_->put(registry_));
    ASSERT_TRUE(capability::register_capability_state(*app_, capability_));
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/tmp/p1', 'P')");
    events::attach_sink(sink_);
  }
  // googletest runs this even when an ASSERT stopped SetUp early. Detaching keeps later events
  // from reaching a sink whose test is over.
  void TearDown() override { events::detach_sink(sink_.get()); }

  // The ASSERT returns from this helper alone: a failed statement fails the test, but the caller
  // carries on with its next line.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  McpSpawnEnv env() {
    McpSpawnEnv e;
    e.app = app_;
    // The loader is copied here, so a test has to assign allowlist_ before it calls prepare. Left
    // empty, it gives way to the installed plugins and the allowlist.json under data_root, which
    // the ByDefault test depends on.
    e.allowlist = allowlist_;
    e.data_root = [root = dir_ / "data"]() -> Result<fs::path> { return root; };
    e.tool_server_program = []() -> Result<fs::path> { return fs::path("/opt/qb/quillbark-mcp"); };
    return e;
  }
  // Runs the coroutine to its end before returning. With plugins left out, whatever the allowlist
  // allows gets through; a list narrows that to the named ids, and an empty list lets no plugin
  // through.
  Result<McpDelivery> prepare(std::string agent, std::string session,
                              std::optional<std::string> project = "p1",
                              std::optional<std::vector<std::string>> plugins = std::nullopt) {
    return rt::block_on(
        prepare_plugins_for_spawn(env(), McpSpawnRequest{std::move(agent), std::move(session),
                                                         std::move(project), std::move(plugins)}));
  }
  std::string bearer_of(const std::string& session) {
    return capability_->bearers.with([&](auto& t) { return t.at(session).bearer; });
  }

  // Comes first because pool_ takes its path from it; members are destroyed in reverse order, so
  // the pool goes before the folder object.
  qb::test::TempDir dir_;
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<capability::CapabilityState> capability_ =
      std::make_shared<capability::CapabilityState>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<qb::test::RecordingEventSink> sink_ = std::make_shared<qb::test::RecordingEventSink>();
  PluginAllowlistLoader allowlist_;
};

TEST_F(SessionMcpTest, ClaudeGetsAPrivateConfigWithTheLoopbackEntry) {
  // A set port selects the HTTP entry, and 4555 ends up in the loopback URL. The next test leaves
  // the port unset and gets a program entry.
  capability_->mcp_port.set(4555);
  auto delivery = prepare("claude", "s-claude");
  ASSERT_TRUE(delivery) << delivery.error().message();
  auto* claude = std::get_if<ClaudeConfig>(&*delivery);
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->path, dir_ / "data" / "sessions" / "s-claude" / "mcp.json");
  // The bearer differs per session, so the expected text takes it from the capability table. The
  // whole file is compared, which fixes the key order and the lack of spaces too.
  EXPECT_EQ(read_config(claude->path),
            R"({"mcpServers":{"quillbark":{"type":"http","url":"http://127.0.0.1:4555/mcp",)"
            R"("headers":{"Authorization":"Bearer )" +
                bearer_of("s-claude") + R"("}}}})");
  // The file holds the bearer, so neither it nor its folder may be open to the group or to others.
  EXPECT_EQ(mode_of(claude->path), 0600u);
  EXPECT_EQ(mode_of(claude->path.parent_path()), 0700u);
  EXPECT_EQ(bearer_of("s-claude").size(), 36u);
}

// No port is set, so the config names the tool program and passes port "0" in its environment. The
// fallback must be logged as a warning, yet the bearer, which the file needs, must stay out of the
// log.
TEST_F(SessionMcpTest, WithoutTheHttpHostTheStudioEntryIsTheStdioProgram) {
  qb::test::LogCapture log("warn");
  auto delivery = prepare("claude", "s-stdio");
  ASSERT_TRUE(delivery) << delivery.error().message();
  const std::string bearer = bearer_of("s-stdio");
  EXPECT_EQ(read_config(std::get<ClaudeConfig>(*delivery).path),
            R"({"mcpServers":{"quillbark":{"command":"/opt/qb/quillbark-mcp","env":{)"
            R"("QUILLBARK_BRIDGE_BEARER":")" +
                bearer + R"(","QUILLBARK_BRIDGE_PORT":"0"}}}})");
  std::string text = log.text();
  EXPECT_NE(text.find(std::string(kStdioFallbackWarning)), std::string::npos) << text;
  EXPECT_EQ(text.find(bearer), std::string::npos) << "the bearer reached the log";
}

TEST_F(SessionMcpTest, CustomServersThatListTheAgentJoinTheConfig) {
  capability_->mcp_port.set(4555);
  // Two filters apply. c1 and c2 list claude and are linked to p1 below, so they join. c3 is
  // linked but lists codex alone; c4 lists claude but gets no link row. The config key is built
  // from the id and not the name: c1 becomes quillbark_custom_c1.
  exec(R"(INSERT INTO custom_mcp_servers (id, name, transport, url, command, args, env, agent_ids,
            created_at) VALUES
       ('c1', 'Web', 'http', 'https://mcp.example/x', NULL, '[]', '{}', '["claude"]', '2026-01-01'),
       ('c2', 'Local', 'stdio', NULL, 'tool', '["--a"]', '{"K":"V"}', '["claude","codex"]', '2026-01-02'),
       ('c3', 'Codex only', 'stdio', NULL, 'other', '[]', '{}', '["codex"]', '2026-01-03'),
       ('c4', 'Not here', 'stdio', NULL, 'x', '[]', '{}', '["claude"]', '2026-01-04'))");
  exec(
      "INSERT INTO custom_mcp_server_projects (server_id, project_id) VALUES "
      "('c1','p1'), ('c2','p1'), ('c3','p1')");
  auto delivery = prepare("claude", "s-custom");
  ASSERT_TRUE(delivery) << delivery.error().message();
  std::string text = read_config(std::get<ClaudeConfig>(*delivery).path);
  EXPECT_NE(text.find(R"("quillbark_custom_c1":{"type":"http","url":"https://mcp.example/x"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("quillbark_custom_c2":{"command":"tool","args":["--a"],"env":{"K":"V"}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("quillbark_custom_c3"), std::string::npos) << text;
  EXPECT_EQ(text.find("quillbark_custom_c4"), std::string::npos) << text;
}

TEST_F(SessionMcpTest, CodexGetsItsServersInTheOverlay) {
  capability_->mcp_port.set(4555);
  auto delivery = prepare("codex", "s-codex");
  ASSERT_TRUE(delivery) << delivery.error().message();
  ASSERT_TRUE(std::holds_alternative<CodexServers>(*delivery));
  // For Codex the servers travel in the returned value, so preparing leaves no session folder
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "sessions" / "s-codex"));
  // The quotes and the newline of the instructions come out escaped inside one TOML string. The
  // server key gains a prefix, so quillbark reads quillbark_quillbark. The headers table follows
  // the plain keys, because in TOML a key after a table header belongs to that table.
  EXPECT_EQ(codex_overlay_toml("Be \"brief\".\n", *delivery),
            "developer_instructions = \"Be \\\"brief\\\".\\n\"\n"
            "\n[mcp_servers.\"quillbark_quillbark\"]\n"
            "url = \"http://127.0.0.1:4555/mcp\"\n"
            "default_tools_approval_mode = \"approve\"\n"
            "\n[mcp_servers.\"quillbark_quillbark\".http_headers]\n"
            "\"Authorization\" = \"Bearer " +
                bearer_of("s-codex") + "\"\n");

  McpServerMap stdio{{"tool", McpServerEntry{.command = "t", .args = {"a"}, .env = {{"K", "v"}}}}};
  EXPECT_EQ(codex_overlay_toml(std::nullopt, CodexServers{stdio}),
            "\n[mcp_servers.\"quillbark_tool\"]\n"
            "command = \"t\"\n"
            "args = [\"a\"]\n"
            "\n[mcp_servers.\"quillbark_tool\".env]\n"
            "\"K\" = \"v\"\n");
  EXPECT_EQ(codex_overlay_toml("x", NoMcp{}), "developer_instructions = \"x\"\n");
}

TEST_F(SessionMcpTest, AServerTomlCannotHoldDropsOnlyTheServerTable) {
  // A custom server stored with bytes that are not UTF-8 would make the
  // overlay unparsable and stop every Codex start of the project.
  for (const McpServerEntry& bad :
       {McpServerEntry{.command = "to\xffol"}, McpServerEntry{.env = {{"K", "secret\xc3"}}},
        McpServerEntry{.transport = McpTransport::Http, .url = "http://h/\xfe"}}) {
    // The bad text sits in the command, an environment value and the URL in turn. Bytes ff and fe
    // cannot occur in UTF-8, and c3 opens a two-byte sequence that has no second byte here. The
    // capture is new for each pass, so one case's warning cannot satisfy the next.
    qb::test::LogCapture log("warn");
    // A good entry stands beside the bad one to show that both are lost: the whole server table
    // goes and the instructions remain.
    McpServerMap servers{{"quillbark", McpServerEntry{.command = "/opt/qb/quillbark-mcp"}},
                         {"quillbark_custom_c1", bad}};
    EXPECT_EQ(codex_overlay_toml("x", CodexServers{servers}), "developer_instructions = \"x\"\n");
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string(kCodexOverlayDroppedWarning)), std::string::npos) << text;
    EXPECT_NE(text.find("serialize McpServerEntry to TOML: entry quillbark_custom_c1 holds text "
                        "that is not valid UTF-8"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(SessionMcpTest, GeminiGetsAPerSessionSettingsFileAndTheSharedOneIsUntouched) {
  capability_->mcp_port.set(4555);
  // Both variables point into the test folder, so a write to the shared settings would land in
  // home/.gemini, where the last check looks for it.
  qb::test::ScopedEnv home("QUILLBARK_HOME_OVERRIDE", (dir_ / "home").string());
  qb::test::ScopedEnv real_home("HOME", (dir_ / "home").string());
  auto first = prepare("gemini", "s-g1");
  auto second = prepare("gemini", "s-g2");
  ASSERT_TRUE(first && second);
  auto path1 = std::get<GeminiSettings>(*first).path;
  auto path2 = std::get<GeminiSettings>(*second).path;
  EXPECT_NE(path1, path2);
  EXPECT_EQ(read_config(path1),
            R"({"mcpServers":{"quillbark_quillbark":{"httpUrl":"http://127.0.0.1:4555/mcp",)"
            R"("headers":{"Authorization":"Bearer )" +
                bearer_of("s-g1") + R"("},"trust":true}}})");
  EXPECT_EQ(read_config(path2).find(bearer_of("s-g1")), std::string::npos);
  EXPECT_EQ(mode_of(path1), 0600u);
  EXPECT_EQ(mode_of(path1.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".gemini"));
}

TEST_F(SessionMcpTest, OtherEnginesGetNothingAndTheBearerKeepsItsProject) {
  capability_->mcp_port.set(4555);
  auto delivery = prepare("anthropic-compat", "s-other");
  ASSERT_TRUE(delivery);
  EXPECT_TRUE(std::holds_alternative<NoMcp>(*delivery));
  EXPECT_FALSE(mcp_attached(*delivery));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "sessions" / "s-other"));

  const std::string first = bearer_of("s-other");
  // A bearer is made even for an engine that gets no servers. Preparing the same session again,
  // now under p2, keeps the first bearer and the first project.
  ASSERT_TRUE(prepare("anthropic-compat", "s-other", "p2"));
  EXPECT_EQ(bearer_of("s-other"), first);
  EXPECT_EQ(capability_->bearers.with([](auto& t) { return t.at("s-other").project_id; }),
            std::optional<std::string>("p1"));
}

TEST_F(SessionMcpTest, PluginsFollowTheRolesListAndFailuresAreReported) {
  capability_->mcp_port.set(4555);
  // The lambda captures nothing, which matters for a coroutine: captures live in the closure
  // object and not in the coroutine frame, so they could be gone when it resumes.
  allowlist_ = [](std::string, db::PoolHandle) -> rt::Task<Result<PluginAllowlist>> {
    PluginAllowlist list;
    list.allowed.emplace_back("alpha", McpServerEntry{.command = "/bin/alpha"});
    list.allowed.emplace_back("beta", McpServerEntry{.command = "/bin/beta"});
    // A plugin under the studio's own key must not replace the studio's server; the check for
    // "impostor" shows that it is dropped.
    list.allowed.emplace_back("quillbark", McpServerEntry{.command = "/bin/impostor"});
    list.failed.push_back({"alpha", "/bin/alpha-x", "hash mismatch"});
    list.failed.push_back({"gamma", "/bin/gamma", "missing"});
    co_return list;
  };
  auto all = prepare("claude", "s-all");
  ASSERT_TRUE(all);
  std::string text = read_config(std::get<ClaudeConfig>(*all).path);
  EXPECT_NE(text.find(R"("alpha":{"command":"/bin/alpha"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("beta":{"command":"/bin/beta"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("impostor"), std::string::npos) << text;
  auto events = sink_->snapshot();
  // Without a role list both failures are reported, alpha's even though another alpha entry was
  // allowed. The list {"alpha"} below adds one event, for alpha and not gamma, which makes 3; the
  // empty list adds none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "quillbark://plugin-allowlist-failed");
  EXPECT_EQ(
      events[0].second,
      R"({"pluginId":"alpha","agentId":"claude","expectedPath":"/bin/alpha-x","reason":"hash mismatch"})");

  auto only = prepare("claude", "s-only", "p1", std::vector<std::string>{"alpha"});
  ASSERT_TRUE(only);
  text = read_config(std::get<ClaudeConfig>(*only).path);
  EXPECT_EQ(text.find("beta"), std::string::npos) << text;
  EXPECT_EQ(sink_->snapshot().size(), 3u);

  auto none = prepare("claude", "s-none", "p1", std::vector<std::string>{});
  ASSERT_TRUE(none);
  text = read_config(std::get<ClaudeConfig>(*none).path);
  EXPECT_EQ(text.find("alpha"), std::string::npos) << text;
  EXPECT_EQ(sink_->snapshot().size(), 3u);
}

TEST_F(SessionMcpTest, ByDefaultTheInstalledPluginsAreHeldAgainstTheDataFoldersAllowlist) {
  capability_->mcp_port.set(4555);
  const fs::path srv = dir_ / "srv";
  std::ofstream(srv) << "#!/bin/sh\n";
  // Both installs use the same file and the allowlist names tools alone, so the plugin id decides
  // the outcome. The config takes the executable path and not the command column 'x'; the
  // arguments come from the manifest.
  exec(
      "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, executable_path, "
      "manifest_json) VALUES ('i1', 'claude', 'tools', 'x', '" +
      srv.string() +
      "', '{\"executable\":{\"args\":[\"--stdio\"]}}'), ('i2', 'claude', 'stray', 'x', '" +
      srv.string() + "', '{}')");
  fs::create_directories(dir_ / "data" / "plugins");
  std::ofstream(dir_ / "data" / "plugins" / "allowlist.json")
      << R"([{"pluginId":"tools","agentId":"claude","executablePath":")" << srv.string()
      << R"("}])";
  auto delivery = prepare("claude", "s-default");
  ASSERT_TRUE(delivery) << delivery.error().message();
  std::string text = read_config(std::get<ClaudeConfig>(*delivery).path);
  EXPECT_NE(text.find(R"("tools":{"command":")" + srv.string() + R"(","args":["--stdio"]})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("stray"), std::string::npos) << text;
  auto events = sink_->snapshot();
  ASSERT_EQ(events.size(), 1u);
  // The x delimiter is needed because the message holds a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(events[0].second,
            R"({"pluginId":"stray","agentId":"claude","expectedPath":")" + srv.string() +
                R"x(","reason":"plugin 'stray' not in allow-list for agent 'claude' (run plugin )x"
                R"x(reinstall to refresh allowlist.json)"})x");
}

TEST_F(SessionMcpTest, FailuresLeaveTheSessionWithoutServers) {
  auto no_pool = rt::block_on(prepare_plugins_for_spawn(
      McpSpawnEnv{.app = std::make_shared<ManagedState>()}, McpSpawnRequest{"claude", "s-x"}));
  ASSERT_FALSE(no_pool);
  EXPECT_EQ(no_pool.error().message(), "quillbark.db connection not initialized");

  // A file where the session folder should be.
  capability_->mcp_port.set(4555);
  // s-blocked is then created as an ordinary file, so the session folder of the same name cannot
  // be made.
  fs::create_directories(dir_ / "data" / "sessions");
  { std::ofstream(dir_ / "data" / "sessions" / "s-blocked") << "x"; }
  auto blocked = prepare("claude", "s-blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create session dir "))
      << blocked.error().message();
}

}  // namespace
}  // namespace qb::agents
