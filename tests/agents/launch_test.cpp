#include "agents/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/bypass_guard.h"
#include "support/eventually.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

LaunchRequest request(bool read_only) {
  return LaunchRequest{
      .working_folder = "/tmp", .session_id = "s-1", .prompt = "Build it", .read_only = read_only};
}

TEST(LaunchArgv, ClaudeByPostureModelResumeAndMcpConfig) {
  const Args head = {"--print",          "--output-format",   "stream-json",
                     "--input-format",   "stream-json",       "--include-partial-messages",
                     "--verbose",        "--setting-sources", "",
                     "--permission-mode"};
  auto with = [&](Args tail) {
    Args all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  LaunchRequest writable = request(false);
  LaunchRequest read_only = request(true);
  LaunchRequest planning = request(true);
  planning.plan_presenting = true;
  LaunchRequest full = request(false);
  full.broker_permissions = true;
  full.model = "claude-sonnet-4-5";
  full.resume_id = "conv-9";
  full.mcp_config_path = "/data/sessions/s-1/mcp.json";

  EXPECT_EQ(build_claude_argv(writable), with({"acceptEdits"}));
  EXPECT_EQ(build_claude_argv(read_only),
            with({"default", "--disallowedTools", "Write", "Edit", "MultiEdit", "NotebookEdit"}));
  EXPECT_EQ(build_claude_argv(planning), with({"plan"}));
  EXPECT_EQ(build_claude_argv(full), with({"acceptEdits", "--permission-prompt-tool", "stdio",
                                           "--model", "claude-sonnet-4-5", "--resume", "conv-9",
                                           "--mcp-config", "/data/sessions/s-1/mcp.json"}));
}

TEST(LaunchArgv, OtherEnginesByModeResumeAndModel) {
  LaunchRequest ro = request(true);
  LaunchRequest rw = request(false);
  LaunchRequest ro_resume = request(true);
  ro_resume.resume_id = "t-1";
  ro_resume.model = "gpt-5.1";
  LaunchRequest gem = request(false);
  gem.policy_path = "/p/policy.toml";
  gem.model = "gemini-2.5-pro";
  gem.resume_id = "latest";
  LaunchRequest modelled = request(true);
  modelled.model = "m1";
  LaunchRequest dash_led = request(true);
  dash_led.prompt = "-y drop the old tiles";

  struct Case {
    const char* what;
    Args actual;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"codex read-only",
       build_codex_argv(ro),
       {"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only", "-"}},
      {"codex read-only resume",
       build_codex_argv(ro_resume),
       {"exec", "resume", "t-1", "--json", "--skip-git-repo-check", "--model", "gpt-5.1", "-c",
        "sandbox_mode=\"read-only\"", "-"}},
      {"codex writable",
       build_codex_argv(rw),
       {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
        "-"}},
      {"gemini read-only",
       build_gemini_argv(ro),
       {"-p", "Build it", "--output-format", "stream-json", "--approval-mode", "default",
        "--skip-trust"}},
      {"gemini writable",
       build_gemini_argv(gem),
       {"-p", "Build it", "--output-format", "stream-json", "--approval-mode", "auto_edit",
        "--skip-trust", "--policy", "/p/policy.toml", "--model", "gemini-2.5-pro", "--resume",
        "latest"}},
      {"cursor read-only",
       build_cursor_argv(modelled),
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--model", "m1",
        "Build it"}},
      {"gemini dash-led prompt",
       build_gemini_argv(dash_led),
       {"--prompt=-y drop the old tiles", "--output-format", "stream-json", "--approval-mode",
        "default", "--skip-trust"}},
      {"cursor dash-led prompt",
       build_cursor_argv(dash_led),
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--",
        "-y drop the old tiles"}},
      {"cursor writable",
       build_cursor_argv(rw),
       {"-p", "--output-format", "stream-json", "--stream-partial-output", "--force", "Build it"}},
      {"droid read-only",
       build_droid_argv(modelled),
       {"exec", "Build it", "--output-format", "stream-json", "-m", "m1"}},
      {"droid writable",
       build_droid_argv(rw),
       {"exec", "Build it", "--output-format", "stream-json", "--auto", "low"}},
      {"muse read-only careful",
       build_muse_argv(ro),
       {"exec", "--json", "--approval-mode", "untrusted", "--disable-write", "--disable-shell",
        "Build it"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  for (auto [level, mode] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{"autonomous", "never"},
                                                                       {"balanced", "on-request"},
                                                                       {"careful", "untrusted"},
                                                                       {"Autonomous", "untrusted"},
                                                                       {std::nullopt, "untrusted"}})
    EXPECT_EQ(muse_approval_mode(level), mode) << level.value_or("none");
  EXPECT_TRUE(is_cmd_extension("cmd"));
  for (std::string_view no : {"CMD", "cmd ", ".cmd", "bat", ""})
    EXPECT_FALSE(is_cmd_extension(no)) << no;
}

TEST(LaunchArgv, TheGuardPassesClaudeAndGeminiAndRefusesWritableCodexCursorDroidAndAutonomousMuse) {
  LaunchRequest rw = request(false);
  LaunchRequest autonomous = request(false);
  autonomous.permission_level = "autonomous";
  LaunchRequest balanced = request(false);
  balanced.permission_level = "balanced";
  EXPECT_EQ(find_bypass_flag(build_claude_argv(rw)), std::nullopt);
  EXPECT_EQ(find_bypass_flag(build_gemini_argv(rw)), std::nullopt);
  EXPECT_EQ(find_bypass_flag(build_muse_argv(balanced)), std::nullopt);
  EXPECT_EQ(find_bypass_flag(build_codex_argv(request(true))), std::nullopt);
  EXPECT_NE(find_bypass_flag(build_codex_argv(rw)), std::nullopt);
  EXPECT_NE(find_bypass_flag(build_cursor_argv(rw)), std::nullopt);
  EXPECT_NE(find_bypass_flag(build_droid_argv(rw)), std::nullopt);
  EXPECT_NE(find_bypass_flag(build_muse_argv(autonomous)), std::nullopt);

  // Refused before any process exists.
  LaunchRequest codex = rw;
  codex.codex_home = CodexHomePaths{"/tmp/o", "/tmp/s"};
  LaunchOptions options{.read_key = [](std::string_view) -> Result<std::string> { return "k"; }};
  const std::vector<std::function<Result<Launched>()>> launches = {
      [&] { return launch_codex_stream(codex, options); },
      [&] { return launch_cursor_stream(rw, options); },
      [&] { return launch_droid_stream(rw, options); },
      [&] { return launch_muse_stream(autonomous, options); }};
  for (const auto& launch : launches) {
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), kBypassRefusal);
  }
}

TEST(LaunchArgv, KeysAndHomesAreCheckedBeforeTheGuard) {
  LaunchRequest ro = request(true);
  LaunchOptions no_key{.read_key = [](std::string_view id) -> Result<std::string> {
    return fail(ErrorKind::NotFound, "no BYO API key stored for provider '" + std::string(id) +
                                         "' (add one in Connections)");
  }};
  auto droid = launch_droid_stream(ro, no_key);
  ASSERT_FALSE(droid);
  EXPECT_EQ(droid.error().message(),
            "no BYO API key stored for provider 'droid' (add one in Connections)");
  auto cursor = launch_cursor_stream(ro, no_key);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().message(), "Connect Cursor first (add an API key or sign in).");
  auto codex = launch_codex_stream(ro, no_key);
  ASSERT_FALSE(codex);
  EXPECT_TRUE(codex.error().message().starts_with("codex turn home composition failed: "));
}

TEST(LaunchLogCopies, ChartersAndPromptsAreElidedBySize) {
  EXPECT_EQ(claude_argv_for_log({"--print", "--append-system-prompt", "You lead.", "--verbose"}),
            (Args{"--print", "--append-system-prompt", "<charter elided, 9 bytes>", "--verbose"}));
  EXPECT_EQ(claude_argv_for_log({"--print", "--append-system-prompt"}),
            (Args{"--print", "--append-system-prompt"}));

  EXPECT_EQ(shell_argv_for_log({"-p", "hello", "--yolo"}, "gemini"),
            (Args{"-p", "<prompt elided, 5 bytes>", "--yolo"}));
  EXPECT_EQ(shell_argv_for_log({"--prompt=-rf", "--output-format", "json"}, "copilot"),
            (Args{"--prompt=<prompt elided, 3 bytes>", "--output-format", "json"}));
  EXPECT_EQ(shell_argv_for_log({"-p", "--trust", "--", "-x"}, "cursor-agent"),
            (Args{"-p", "--trust", "--", "<prompt elided, 2 bytes>"}));
  EXPECT_EQ(shell_argv_for_log({"--print", "hi"}, "claude"), (Args{"--print", "hi"}));
}

TEST(LaunchBudget, LongTokensAndLongLinesAreNamed) {
  EXPECT_EQ(claude_argv_budget_check("/bin/claude", {"--print"}), std::nullopt);
  EXPECT_EQ(claude_argv_budget_check("/bin/claude", {"--print", std::string(1025, 'a')}),
            "claude argv token 1 is 1025 bytes, exceeds CLAUDE_ARGV_MAX_TOKEN_BYTES 1024 -- "
            "charter text must never ride a single argv token");
  auto over = claude_argv_budget_check("c", Args(31, std::string(1000, 'a')));
  ASSERT_TRUE(over);
  EXPECT_TRUE(
      over->starts_with("claude command line measured 31096 UTF-16 units against budget "
                        "30646 (ceiling 32766 minus reserve 2120)"))
      << *over;
}

TEST(LaunchCharter, WrittenThroughARenameAndRefusedForAPathLikeSessionId) {
  qb::test::TempDir root;
  auto first = write_claude_charter_file(root.path(), "s-1", "old");
  auto second = write_claude_charter_file(root.path(), "s-1", "You lead the crew.");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, root.path() / "s-1" / "claude-system.md");
  std::ifstream in(*second);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "You lead the crew.");
  EXPECT_FALSE(fs::exists(root.path() / "s-1" / "claude-system.md.tmp"));

  for (const char* bad : {"../escape", "", "..", "a/b"})
    EXPECT_FALSE(write_claude_charter_file(root.path(), bad, "x")) << bad;
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "escape"));
}

TEST(LaunchEndpoint, AnthropicCompatChecksRunInOrder) {
  auto key = [](std::string_view) -> Result<std::string> { return "sk-glm"; };
  struct Case {
    std::optional<std::string> provider, model, custom;
    bool confirmed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "glm-4.7", std::nullopt, false,
       "anthropic-compat session requires a providerId"},
      {"nope", "glm-4.7", std::nullopt, false, "unknown provider profile 'nope'"},
      {"glm", std::nullopt, std::nullopt, false,
       "No model is set for GLM (Z.ai). Pick one from this seat's model list, then send again."},
      {"glm", "glm-4.7", "http://example.com", true,
       "custom base-URL must start with https:// (got: http://example.com)"},
      {"glm", "glm-4.7", "https://127.0.0.1:8443", true,
       "custom base-URL host '127.0.0.1' is in a blocked private / loopback / link-local / "
       "metadata range (SSRF — Pitfall 7)"},
  };
  for (const auto& c : cases) {
    auto endpoint = resolve_anthropic_endpoint(c.provider, c.model, c.custom, c.confirmed, key);
    ASSERT_FALSE(endpoint) << c.error;
    EXPECT_EQ(endpoint.error().message(), c.error);
  }
  auto glm = resolve_anthropic_endpoint("glm", "glm-4.7", std::nullopt, false, key);
  ASSERT_TRUE(glm) << glm.error().message();
  EXPECT_EQ(glm->base_url, "https://api.z.ai/api/anthropic");
  EXPECT_EQ(glm->api_key_var, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(glm->api_key, "sk-glm");
  LaunchRequest launch = request(false);
  apply_anthropic_endpoint(launch, *glm);
  EXPECT_EQ(launch.model, "glm-4.7");
  EXPECT_EQ(launch.base_url, "https://api.z.ai/api/anthropic");
}

TEST(LaunchMisc, InitializeLineAndImageOnlyAgents) {
  const std::string line = write_claude_initialize();
  EXPECT_TRUE(line.ends_with("}\n"));
  EXPECT_NE(line.find("\"initialize\""), std::string::npos);
  EXPECT_NE(write_claude_initialize(), line);  // a fresh request id each time
  EXPECT_TRUE(is_image_only_agent(AgentId::Codex));
  EXPECT_FALSE(is_image_only_agent(AgentId::Claude));
}

// Stand-ins for the agent programs print their arguments and environment, so
// the launch is checked as the child sees it.
class LaunchEnvironment : public ::testing::Test {
 protected:
  LaunchEnvironment() {
    fs::create_directories(bin_.path());
    for (const char* name : {"claude", "muse", "droid", "cursor-agent", "codex", "gemini"}) {
      const fs::path script = bin_.path() / name;
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\"\necho ---\nenv\n";
      fs::permissions(script, fs::perms::owner_all);
    }
  }

  LaunchOptions options() {
    LaunchOptions o;
    const std::string path = bin_.path().string() + ":/usr/bin:/bin";
    o.search = cli_tools::ProgramSearch{
        .env = [path](std::string_view name) -> std::optional<std::string> {
          if (name == "PATH") return path;
          return std::nullopt;
        },
        .etc_dir = bin_.path() / "no-etc",
        .managed_node_dir = std::nullopt};
    o.env.read_credential = [](std::string_view) -> Result<std::optional<std::string>> {
      return std::nullopt;
    };
    o.read_key = [](std::string_view id) -> Result<std::string> {
      return "key-" + std::string(id);
    };
    return o;
  }

  // The child's arguments and its environment lines.
  std::pair<Args, std::vector<std::string>> seen(Result<Launched> launched) {
    if (!launched) {
      ADD_FAILURE() << launched.error().message();
      return {};
    }
    auto read = [](Launched l) -> rt::Task<std::string> {
      process::LineReader out(l.child.take_stdout());
      std::string all;
      while (auto line = co_await out.next()) all += *line + "\n";
      co_await l.child.wait();
      co_return all;
    };
    std::string out = rt::test::run_within(rt_, read(std::move(*launched)));
    Args args;
    std::vector<std::string> env;
    bool in_env = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line == "---") {
        in_env = true;
      } else {
        (in_env ? env : args).push_back(line);
      }
    }
    return {args, env};
  }

  static bool has(const std::vector<std::string>& env, std::string_view entry) {
    return std::ranges::find(env, entry) != env.end();
  }

  rt::Runtime rt_{1};
  qb::test::TempDir bin_;
};

TEST_F(LaunchEnvironment, TheSentinelChildExitsAtOnce) {
  auto sentinel = spawn_noop_sentinel();
  ASSERT_TRUE(sentinel) << sentinel.error().message();
  auto wait = [](process::Child child) -> rt::Task<process::ExitStatus> {
    co_return co_await child.wait();
  };
  EXPECT_TRUE(rt::test::run_within(rt_, wait(std::move(*sentinel))).success());
}

// A Claude child that cannot take the initialize line is reaped, its group too.
TEST_F(LaunchEnvironment, AFailedInitializeReapsTheChild) {
  struct Case {
    const char* script;
    bool pipe_stdin;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"sleep 30 & wait", false, "shell claude child has no stdin for the initialize handshake"},
      {"exec 0<&-; sleep 30 & wait", true, "write initialize handshake to stdin: "},
  };
  for (const auto& c : cases) {
    process::Command command{.program = "/bin/sh", .args = {"-c", c.script}};
    command.pipe_stdin = c.pipe_stdin;
    auto child = process::Child::spawn(command);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    if (c.pipe_stdin) {
      // The write fails only once the child has closed its end.
      ASSERT_TRUE(
          qb::test::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid) + "/fd/0"); }));
    }
    Launched launched{std::move(*child), {}};
    auto send = [](Launched l) -> rt::Task<Result<void>> {
      auto sent = co_await send_claude_initialize(
          std::move(l), "s-init", "shell claude child has no stdin for the initialize handshake");
      if (!sent) co_return std::unexpected(std::move(sent).error());
      co_return Result<void>{};
    };
    auto sent = rt::test::run_within(rt_, send(std::move(launched)));
    ASSERT_FALSE(sent) << c.script;
    EXPECT_TRUE(sent.error().message().starts_with(c.error_start)) << sent.error().message();
    EXPECT_TRUE(qb::test::process_group_gone(pid)) << c.script;
  }
}

TEST_F(LaunchEnvironment, EachEngineGetsItsArgumentsMarkerAndVariables) {
  LaunchRequest ro{.working_folder = bin_.path(),
                   .session_id = "s-env",
                   .prompt = "Look around",
                   .read_only = true,
                   .charter = CharterFile{"/charters/gemini.md"}};
  qb::test::ScopedEnv meta("Meta_Api_Key", "leaked");

  auto [muse_args, muse_env] = seen(launch_muse_stream(ro, options()));
  EXPECT_EQ(muse_args, build_muse_argv(ro));
  EXPECT_TRUE(has(muse_env, "QUILLBARK_SESSION_ID=s-env"));
  EXPECT_TRUE(has(muse_env, "MUSE_NO_AUTO_UPDATE=1"));
  EXPECT_TRUE(has(muse_env, "MUSE_LOGIN=0"));
  EXPECT_TRUE(has(muse_env, "LC_ALL=en_US.UTF-8"));
  EXPECT_FALSE(std::ranges::any_of(muse_env, [](const std::string& e) {
    return e.starts_with("Meta_Api_Key=") || e.starts_with("META_API_KEY=");
  }));

  auto [droid_args, droid_env] = seen(launch_droid_stream(ro, options()));
  EXPECT_EQ(droid_args, build_droid_argv(ro));
  EXPECT_TRUE(has(droid_env, "FACTORY_API_KEY=key-droid"));

  auto [cursor_args, cursor_env] = seen(launch_cursor_stream(ro, options()));
  EXPECT_EQ(cursor_args, build_cursor_argv(ro));
  EXPECT_TRUE(has(cursor_env, "CURSOR_API_KEY=key-cursor"));

  auto [gemini_args, gemini_env] = seen(launch_gemini_stream(ro, options()));
  EXPECT_EQ(gemini_args, build_gemini_argv(ro));
  EXPECT_TRUE(has(gemini_env, "GEMINI_SYSTEM_MD=/charters/gemini.md"));

  LaunchRequest codex = ro;
  codex.codex_home = CodexHomePaths{"/homes/overlay", "/homes/shared"};
  auto [codex_args, codex_env] = seen(launch_codex_stream(codex, options()));
  EXPECT_EQ(codex_args, build_codex_argv(codex));
  EXPECT_TRUE(has(codex_env, "CODEX_HOME=/homes/overlay"));
  EXPECT_TRUE(has(codex_env, "CODEX_SQLITE_HOME=/homes/shared"));
  EXPECT_TRUE(has(codex_env, "QUILLBARK_SESSION_ID=s-env"));
}

// The resume id reaches the launch as the caller sent it; one that reads as
// an option would change what the program does, so nothing is started.
TEST_F(LaunchEnvironment, AModelOrResumeIdThatReadsAsAnOptionIsRefusedBeforeAnyChild) {
  LaunchRequest resume = request(true);
  resume.working_folder = bin_.path();
  resume.resume_id = "--mcp-config=/tmp/servers.json";
  resume.codex_home = CodexHomePaths{"/homes/overlay", "/homes/shared"};
  LaunchRequest model = resume;
  model.resume_id.reset();
  model.model = std::string("m\n1");
  const std::string resume_refusal =
      "resume id \"--mcp-config=/tmp/servers.json\" refused: begins with a dash: an id that "
      "resembles a CLI flag never enters the offered set";
  const std::string model_refusal = "model \"m\\n1\" refused: contains a control character";
  struct Case {
    const char* what;
    std::function<Result<Launched>()> launch;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"claude resume", [&] { return launch_claude_stream(resume, options()); }, resume_refusal},
      {"codex resume", [&] { return launch_codex_stream(resume, options()); }, resume_refusal},
      {"gemini resume", [&] { return launch_gemini_stream(resume, options()); }, resume_refusal},
      {"claude model", [&] { return launch_claude_stream(model, options()); }, model_refusal},
      {"cursor model", [&] { return launch_cursor_stream(model, options()); }, model_refusal},
      {"droid model", [&] { return launch_droid_stream(model, options()); }, model_refusal},
  };
  for (const auto& c : cases) {
    auto launched = c.launch();
    ASSERT_FALSE(launched) << c.what;
    EXPECT_EQ(launched.error().message(), c.refusal) << c.what;
  }
}

// Claude Code sends every Anthropic setting of its environment (credentials,
// custom headers): pointed at a provider, it must carry that provider's key
// and none of this process's.
TEST_F(LaunchEnvironment, AnEndpointClaudeCarriesOnlyItsProvidersKey) {
  qb::test::ScopedEnv user_key("ANTHROPIC_API_KEY", "sk-ant-users-own");
  qb::test::ScopedEnv user_token("ANTHROPIC_AUTH_TOKEN", "users-own-token");
  qb::test::ScopedEnv user_headers("ANTHROPIC_CUSTOM_HEADERS", "X-Secret: canary");
  qb::test::ScopedEnv user_model("ANTHROPIC_MODEL", "users-own-model");
  auto starting = [](std::string_view prefix) {
    return [prefix](const std::string& entry) { return entry.starts_with(prefix); };
  };
  struct Case {
    const char* provider;
    const char* key_var;
    const char* other_var;
  };
  for (const Case& c : {Case{"glm", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"},
                        Case{"minimax", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}}) {
    LaunchRequest endpoint = request(false);
    endpoint.working_folder = bin_.path();
    apply_anthropic_endpoint(endpoint, AnthropicEndpoint{.model = "m",
                                                         .base_url = "https://api.example.com",
                                                         .api_key_var = c.key_var,
                                                         .api_key = "sk-provider"});
    auto [args, env] = seen(launch_claude_stream(endpoint, options()));
    EXPECT_TRUE(has(env, std::string(c.key_var) + "=sk-provider")) << c.provider;
    EXPECT_TRUE(has(env, "ANTHROPIC_BASE_URL=https://api.example.com")) << c.provider;
    EXPECT_FALSE(std::ranges::any_of(env, starting(std::string(c.other_var) + "="))) << c.provider;
    for (const char* inherited : {"ANTHROPIC_CUSTOM_HEADERS=", "ANTHROPIC_MODEL="})
      EXPECT_FALSE(std::ranges::any_of(env, starting(inherited))) << c.provider << inherited;
  }
  LaunchRequest plain = request(false);
  plain.working_folder = bin_.path();
  auto [args, env] = seen(launch_claude_stream(plain, options()));
  EXPECT_TRUE(has(env, "ANTHROPIC_API_KEY=sk-ant-users-own"));
  EXPECT_TRUE(has(env, "ANTHROPIC_CUSTOM_HEADERS=X-Secret: canary"))
      << "the user's own Claude keeps the user's settings";
}

// The launch hands on the credentials it set in the program's environment,
// so that the session's transcript can mask them; nothing else goes along.
TEST_F(LaunchEnvironment, TheLaunchHandsOnTheCredentialsItSet) {
  const std::string glm = "0123456789abcdef0123456789abcdef.Ab3De6Gh9Jk2Mn5P";
  LaunchRequest endpoint = request(false);
  endpoint.working_folder = bin_.path();
  apply_anthropic_endpoint(endpoint, AnthropicEndpoint{.model = "m",
                                                       .base_url = "https://api.example.com",
                                                       .api_key_var = "ANTHROPIC_AUTH_TOKEN",
                                                       .api_key = glm});
  LaunchRequest ro{.working_folder = bin_.path(), .session_id = "s-env", .read_only = true};
  struct Case {
    const char* engine;
    Result<Launched> launched;
    std::vector<std::string> secrets;
  };
  Case cases[] = {{"claude", launch_claude_stream(endpoint, options()), {glm}},
                  {"cursor", launch_cursor_stream(ro, options()), {"key-cursor"}},
                  {"droid", launch_droid_stream(ro, options()), {"key-droid"}},
                  {"muse", launch_muse_stream(ro, options()), {}}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.launched) << c.engine;
    EXPECT_EQ(c.launched->secrets, c.secrets) << c.engine;
    (void)seen(std::move(c.launched));
  }
}

}  // namespace
}  // namespace qb::agents
