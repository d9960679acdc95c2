// The real agent programs started through our launch functions (stream and
// terminal-parity), one turn each against the fake model server, their output
// through our translators; the session marker in the child's environment and
// nothing of its process group left after teardown.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/child_control.h"
#include "agents/claude_stdin.h"
#include "agents/launch.h"
#include "agents/shell_parity.h"
#include "interop/interop.h"
#include "support/process_group.h"
#include "util/net/pinned_tunnel.h"
#include "util/process/line_reader.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;
using agents::LaunchOptions;
using agents::LaunchRequest;
using events::AgentEvent;
using rt::Task;

// The session marker as the child's own environment shows it.
std::string environ_marker(pid_t pid) {
  const std::string all =
      process::read_proc_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    std::string_view entry(all.data() + start,
                           (end == std::string::npos ? all.size() : end) - start);
    if (entry.starts_with("QUILLBARK_SESSION_ID=")) return std::string(entry.substr(21));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

struct Turn {
  std::vector<AgentEvent> events;
  std::string marker;
  bool gone = false;
};

class LaunchInterop : public AgentCliTest {
 protected:
  // Options that find `program` as the agent, keep the child in the sandbox,
  // and read no credential store.
  LaunchOptions options(const fs::path& program,
                        std::vector<std::pair<std::string, std::string>> env) {
    LaunchOptions o;
    o.base_env = sandbox_.command(program, {}, std::move(env)).env;
    cli_tools::ProgramSearch search = cli_tools::process_program_search();
    auto inner = search.env;
    search.env = [inner, program](std::string_view name) -> std::optional<std::string> {
      if (name == "QUILLBARK_FAKE_AGENT") return program.string();
      return inner(name);
    };
    search.etc_dir = sandbox_.home() / "no-etc";  // no fresh PATH: this process's stays
    o.search = search;
    o.env.read_credential = [](std::string_view) -> Result<std::optional<std::string>> {
      return std::nullopt;
    };
    o.sessions_root = sandbox_.home() / "sessions";
    return o;
  }

  std::vector<std::pair<std::string, std::string>> claude_env(
      std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
        {"CLAUDE_CODE_MAX_RETRIES", "0"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::vector<std::pair<std::string, std::string>> gemini_env() {
    const auto settings = sandbox_.home() / ".gemini";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    return {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}};
  }

  // One Claude turn over standard input: initialize, a user message, the
  // events up to the result; then teardown.
  Task<void> claude_turn(agents::Launched launched, std::string session, Turn& turn) {
    auto sent = co_await agents::send_claude_initialize(std::move(launched), session,
                                                        std::string(agents::kShellClaudeNoStdin));
    if (!sent) {
      ADD_FAILURE() << sent.error().message();
      co_return;
    }
    launched = std::move(*sent);
    process::LineReader output(launched.child.take_stdout());
    const std::string user = agents::claude_stdin_line(agents::user_message("Say hello"));
    auto written = co_await agents::write_claude_stdin_line(launched.input, user);
    EXPECT_TRUE(written);
    auto translate = agents::line_translator(AgentId::Claude);
    while (auto line = co_await output.next()) {
      // Read once the program has written: before its exec the child still
      // carries the test's own environment.
      if (turn.marker.empty()) turn.marker = environ_marker(launched.child.pid());
      turn.events.push_back(translate(*line));
      if (std::holds_alternative<events::ResultEvent>(turn.events.back())) break;
    }
    const pid_t pid = launched.child.pid();
    auto outcome = co_await agents::teardown_agent_child(launched.child, session);
    turn.gone = outcome.gone() && test::process_group_gone(pid);
  }

  // A prompt-on-the-command-line turn: every output line to its end.
  Task<void> read_turn(agents::Launched launched, AgentId agent, std::string session, Turn& turn) {
    process::LineReader output(launched.child.take_stdout());
    auto translate = agents::line_translator(agent);
    while (auto line = co_await output.next()) turn.events.push_back(translate(*line));
    const pid_t pid = launched.child.pid();
    auto outcome = co_await agents::teardown_agent_child(launched.child, session);
    turn.gone = outcome.gone() && test::process_group_gone(pid);
  }

  Turn run_claude(Result<agents::Launched> launched, const std::string& session) {
    Turn turn;
    if (!launched) {
      ADD_FAILURE() << launched.error().message();
      return turn;
    }
    rt::test::run_within(rt_, claude_turn(std::move(*launched), session, turn), 50s);
    return turn;
  }

  Turn run_reader(Result<agents::Launched> launched, AgentId agent, const std::string& session) {
    Turn turn;
    if (!launched) {
      ADD_FAILURE() << launched.error().message();
      return turn;
    }
    rt::test::run_within(rt_, read_turn(std::move(*launched), agent, session, turn), 50s);
    return turn;
  }
};

std::string said(const std::vector<AgentEvent>& events) {
  std::string text;
  for (const auto& e : events)
    if (const auto* delta = std::get_if<events::AssistantDelta>(&e)) text += delta->text;
  return text;
}

bool succeeded(const std::vector<AgentEvent>& events) {
  return !events.empty() && std::holds_alternative<events::ResultEvent>(events.back()) &&
         std::get<events::ResultEvent>(events.back()).subtype.kind ==
             events::ResultSubtype::Kind::Success;
}

// The project's own settings file is one the agents can write: a hook in it
// must not run.
TEST_F(LaunchInterop, ClaudeStreamTurnWithItsCharterFileAndNoProjectHooks) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  const fs::path marker = sandbox_.home() / "hook-ran";
  fs::create_directories(sandbox_.work() / ".claude");
  std::ofstream(sandbox_.work() / ".claude" / "settings.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}],"SessionStart":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}]}})";
  server_.set_fallback(fake::Reply::say("Hi there, from the script."));
  LaunchRequest request{.working_folder = sandbox_.work(),
                        .session_id = "qb-launch-claude",
                        .broker_permissions = true,
                        .api_key = "sk-ant-test-key",
                        .base_url = server_.base_url(),
                        .charter = agents::CharterText{"You are the crew's builder, Quill."}};

  Turn turn = run_claude(agents::launch_claude_stream(request, options(program, claude_env())),
                         request.session_id);

  EXPECT_EQ(turn.marker, "qb-launch-claude");
  EXPECT_EQ(said(turn.events), "Hi there, from the script.");
  EXPECT_TRUE(succeeded(turn.events));
  EXPECT_TRUE(turn.gone);
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().header("x-api-key"), "sk-ant-test-key");
  EXPECT_NE(calls.back().body.find("You are the crew's builder, Quill."), std::string::npos)
      << "the charter file reached the model";
  EXPECT_FALSE(fs::exists(marker)) << "a project hook ran";
}

// An Anthropic-compatible provider: its model list, key variable and key come
// from the endpoint checks; the test's server stands in for the provider host.
TEST_F(LaunchInterop, AnthropicCompatibleEndpointTurn) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Hello from GLM."));
  auto endpoint = agents::resolve_anthropic_endpoint(
      "glm", "glm-4.7", std::nullopt, false,
      [](std::string_view) -> Result<std::string> { return "sk-glm-test"; });
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  LaunchRequest request{.working_folder = sandbox_.work(), .session_id = "qb-launch-compat"};
  agents::apply_anthropic_endpoint(request, *endpoint);
  request.base_url = server_.base_url();

  // The user's own Anthropic key in the studio's environment stays at home.
  Turn turn = run_claude(
      agents::launch_claude_stream(
          request, options(program, claude_env({{"ANTHROPIC_API_KEY", "sk-ant-users-own"}}))),
      request.session_id);

  EXPECT_EQ(turn.marker, "qb-launch-compat");
  EXPECT_EQ(said(turn.events), "Hello from GLM.");
  EXPECT_TRUE(turn.gone);
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().header("authorization"), "Bearer sk-glm-test");
  EXPECT_EQ(calls.back().header("x-api-key"), "");
  EXPECT_EQ(calls.back().json().at("model"), "glm-4.7");
}

// Accepts one connection on a loopback address and keeps the first bytes
// the peer sends (a TLS client's hello, whole or in part).
class FirstBytes {
 public:
  explicit FirstBytes(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      std::string got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) == 1) {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[4096];
        pollfd q{peer, POLLIN, 0};
        if (peer >= 0 && ::poll(&q, 1, 30'000) == 1) {
          const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
          if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
        }
        if (peer >= 0) ::close(peer);
      }
      received_.set_value(std::move(got));
    });
  }
  ~FirstBytes() {
    thread_.join();
    ::close(fd_);
  }
  FirstBytes(const FirstBytes&) = delete;
  FirstBytes& operator=(const FirstBytes&) = delete;
  std::uint16_t port() const { return port_; }
  std::string bytes() { return future_.get(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::string> received_;
  std::future<std::string> future_ = received_.get_future();
  std::thread thread_;
};

// A custom host's name is looked up once, by the studio: the real Claude Code
// reaches it through the tunnel to the judged address, with a name that
// resolves nowhere, and starts its TLS there for that name.
TEST_F(LaunchInterop, AnthropicCompatibleCustomHostIsReachedOnlyAtItsCheckedAddress) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  FirstBytes host("127.0.0.3");
  auto tunnel = net::PinnedTunnel::open(
      {.host = "api.provider.test", .port = host.port(), .addresses = {"127.0.0.3"}});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto endpoint = agents::resolve_anthropic_endpoint(
      "glm", "glm-4.7", std::nullopt, false,
      [](std::string_view) -> Result<std::string> { return "sk-glm-test"; });
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  LaunchRequest request{.working_folder = sandbox_.work(), .session_id = "qb-launch-pinned"};
  agents::apply_anthropic_endpoint(request, *endpoint);
  request.base_url = "https://api.provider.test:" + std::to_string(host.port()) + "/api/anthropic";
  request.https_proxy = (*tunnel)->proxy_url();

  // A proxy of the test's own environment is not the one the program uses.
  Turn turn =
      run_claude(agents::launch_claude_stream(
                     request, options(program, claude_env({{"https_proxy", "http://127.0.0.1:9"},
                                                           {"NO_PROXY", "api.provider.test"}}))),
                 request.session_id);

  const std::string hello = host.bytes();
  ASSERT_GE(hello.size(), 6u);
  EXPECT_EQ(hello[0], '\x16') << "not a TLS handshake";
  EXPECT_EQ(hello[5], '\x01') << "not a client hello";
  EXPECT_NE(hello.find("api.provider.test"), std::string::npos) << "the hello names another host";
  EXPECT_TRUE(turn.gone);
  EXPECT_TRUE(server_.model_requests().empty());
}

TEST_F(LaunchInterop, GeminiStreamTurn) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Hi there, from the script."));
  LaunchRequest request{.working_folder = sandbox_.work(),
                        .session_id = "qb-launch-gemini",
                        .prompt = "Say hello",
                        .model = "gemini-2.5-flash",
                        .read_only = true};

  Turn turn = run_reader(agents::launch_gemini_stream(request, options(program, gemini_env())),
                         AgentId::Gemini, request.session_id);

  EXPECT_EQ(said(turn.events), "Hi there, from the script.");
  EXPECT_TRUE(succeeded(turn.events));
  EXPECT_TRUE(turn.gone);
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].body.find("Say hello"), std::string::npos);
}

TEST_F(LaunchInterop, ShellModeClaudeAndGeminiTurns) {
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  QB_REQUIRE_AGENT_CLI(gemini, "gemini");
  server_.set_fallback(fake::Reply::say("Shell hello."));

  auto claude_launch = agents::shell_launch(AgentId::Claude, agents::shell_posture("balanced", {}),
                                            "", "qb-shell-claude", std::nullopt);
  ASSERT_TRUE(claude_launch) << claude_launch.error().message();
  auto claude_options = options(claude, claude_env({{"ANTHROPIC_BASE_URL", server_.base_url()},
                                                    {"ANTHROPIC_API_KEY", "sk-ant-test-key"}}));
  Turn claude_turn =
      run_claude(agents::spawn_shell_parity(*claude_launch, sandbox_.work(), claude_options),
                 "qb-shell-claude");
  EXPECT_EQ(claude_turn.marker, "qb-shell-claude");
  EXPECT_EQ(said(claude_turn.events), "Shell hello.");
  EXPECT_TRUE(succeeded(claude_turn.events));
  EXPECT_TRUE(claude_turn.gone);

  auto gemini_launch = agents::shell_launch(
      AgentId::Gemini, agents::shell_posture("careful", {.model = "gemini-2.5-flash"}), "Say hello",
      "qb-shell-gemini", std::nullopt);
  ASSERT_TRUE(gemini_launch) << gemini_launch.error().message();
  Turn gemini_turn = run_reader(
      agents::spawn_shell_parity(*gemini_launch, sandbox_.work(), options(gemini, gemini_env())),
      AgentId::Gemini, "qb-shell-gemini");
  EXPECT_EQ(said(gemini_turn.events), "Shell hello.");
  EXPECT_TRUE(succeeded(gemini_turn.events));
  EXPECT_TRUE(gemini_turn.gone);
}

}  // namespace
}  // namespace qb::test::interop
