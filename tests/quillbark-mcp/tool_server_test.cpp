// The real quillbark-mcp over its standard input and output: run modes,
// screening before initialize, the handler's answers and tool calls through
// the studio's real bridge or a scripted stand-in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <thread>

#include "capability/bridge_server.h"
#include "capability/capability_fixture.h"
#include "capability/handoff_file.h"
#include "core/mcp/mcp_server.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "util/process/process_identity.h"
#include "version.h"

namespace qb::mcp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// McpChild passes this list as the whole environment, so nothing set for the test run leaks into
// the server. The override names the "local" folder under home, the same one write_handoff()
// writes below.
std::vector<std::string> base_env(const fs::path& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
          "QUILLBARK_LOCAL_DATA_OVERRIDE=" + (home / "local").string()};
}

// The two bridge variables let the server start without the --connect argument. Tests that make no
// bridge call pass port 1 and bearer "b", as nothing is contacted before a tool is called.
std::vector<std::string> env_mode(const fs::path& home, std::uint16_t port,
                                  std::string_view bearer) {
  auto env = base_env(home);
  env.push_back("QUILLBARK_BRIDGE_PORT=" + std::to_string(port));
  env.push_back("QUILLBARK_BRIDGE_BEARER=" + std::string(bearer));
  return env;
}

// The arguments are raw JSON text. An empty string leaves the member out altogether, which is a
// different request from passing "null". The answer is serialized again, so it can be compared
// with tool_result().
std::string call(McpChild& child, int id, std::string_view tool, std::string_view arguments = "") {
  std::string params = R"({"name":")" + std::string(tool) + "\"";
  if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
  return text(child.request(id, "tools/call", params + "}"));
}

// The tool result line of an InvokeResult, as the agent receives it.
std::string tool_result(int id, std::string_view invoke_result) {
  // The result appears twice in the answer: once as an escaped string in the content and once as
  // parsed JSON in structuredContent. The input must be valid JSON, since the parse result is
  // dereferenced.
  auto parsed = json::parse(invoke_result);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + text(json::Value(invoke_result)) +
         R"(}],"structuredContent":)" + text(*parsed) + R"(,"isError":false}})";
}

// The code is an index into the table: 0 for a studio that is not running, 1 for a folder that is
// no project, 2 for a call whose outcome is unknown. There is no range check, so pass just these
// three.
std::string tool_error(int code) {
  static const char* kTexts[] = {
      R"({"ok":false,"result":{"error":"quillbark_not_running","message":"Quillbark is not running. Open Quillbark and try again."}})",
      R"({"ok":false,"result":{"error":"not_a_quillbark_project","message":"This folder is not a Quillbark project. Open it in Quillbark first."}})",
      R"({"ok":false,"result":{"error":"delivery_unknown","message":"Quillbark did not answer this call, so it may or may not have run. Check Quillbark before you try again."}})"};
  return kTexts[code];
}

// The members a studio writes to name itself; this test process stands in for it.
std::string own_identity_members(std::int64_t start_time_shift = 0) {
  // The text starts with a comma because it is spliced in after other members. A shift of 1 yields
  // the right program path with a start time that is not this process's, which one handoff case
  // relies on.
  const auto self = process::own_identity();
  EXPECT_TRUE(self);
  if (!self) return "";
  return R"(,"app_exe":")" + self->exe + R"(","app_start_time":)" +
         std::to_string(static_cast<std::int64_t>(self->start_time) + start_time_shift);
}

void write_handoff(const fs::path& home, std::uint16_t port, std::uint32_t pid,
                   std::string_view secret = "secret-1", std::string_view extra = "",
                   std::optional<std::string> identity = std::nullopt) {
  // Without an identity the file names this test process, while an empty string leaves the
  // identity members out. The extra text goes in just before the closing brace, so it must start
  // with a comma; passing a key that is already there makes a repeated key.
  const fs::path run = home / "local" / "Quillbark" / "run";
  fs::create_directories(run);
  // The stream is a temporary, so the file is flushed and closed when the statement ends and a
  // child started afterwards reads it complete.
  std::ofstream(run / "cli-connect.json", std::ios::trunc)
      << R"({"bridge_port":)" << port << R"(,"connect_secret":")" << secret << R"(","app_pid":)"
      << pid << R"(,"app_version":"0.7.0","written_at":"now")"
      << identity.value_or(own_identity_members()) << extra << "}";
}

// A live process of another program, ended and reaped on destruction.
class OtherProgram {
 public:
  // The sleep lasts far longer than a test, so the id stays that of a live process until the
  // destructor kills and reaps it.
  OtherProgram() {
    char sleep[] = "sleep";
    char forever[] = "1000";
    char* argv[] = {sleep, forever, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~OtherProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// The bearer given here is what the server must send on the /invoke calls that follow, which lets
// a test tell one session from the next.
std::string connect_ok(std::string_view bearer) {
  return http_reply(200, R"({"ok":true,"bearer":")" + std::string(bearer) + "\"}");
}

// Runs the program once per case and tells a start from a refusal by its exit code and standard
// error. No bridge listens here, so these starts also show that initialize needs none.
TEST(ToolServerRunModes, OnlyAnExactConnectArgumentAndAValidPortStartTheServer) {
  qb::test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // beside HOME and PATH
    bool starts;
  };
  // The port follows number parsing into 16 bits: a leading plus and 0 pass, while 65536, a minus,
  // spaces and an empty value do not. The bearer may be empty but must be set. The argument has to
  // match --connect exactly, case included, but may stand anywhere among others.
  const Case cases[] = {
      {{}, {"QUILLBARK_BRIDGE_PORT=1", "QUILLBARK_BRIDGE_BEARER=b"}, true},
      {{}, {"QUILLBARK_BRIDGE_PORT=+65535", "QUILLBARK_BRIDGE_BEARER="}, true},
      {{}, {"QUILLBARK_BRIDGE_PORT=0", "QUILLBARK_BRIDGE_BEARER=b"}, true},
      {{}, {"QUILLBARK_BRIDGE_PORT=65536", "QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{}, {"QUILLBARK_BRIDGE_PORT= 1", "QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{}, {"QUILLBARK_BRIDGE_PORT=1 ", "QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{}, {"QUILLBARK_BRIDGE_PORT=", "QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{}, {"QUILLBARK_BRIDGE_PORT=-1", "QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{}, {"QUILLBARK_BRIDGE_PORT=1"}, false},
      {{}, {"QUILLBARK_BRIDGE_BEARER=b"}, false},
      {{"--connect"}, {}, true},
      {{"x", "--connect", "y"}, {}, true},
      {{"--Connect"}, {}, false},
      {{"--connect=1"}, {}, false},
  };
  for (const auto& c : cases) {
    auto env = base_env(home.path());
    env.insert(env.end(), c.env.begin(), c.env.end());
    McpChild child(c.args, env);
    // Arguments and environment are printed into each failure message, since the loop would not
    // otherwise show which case failed.
    const std::string where = testing::PrintToString(c.args) + testing::PrintToString(c.env);
    if (c.starts) {
      const auto init = child.initialize();
      EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-06-18") << where;
      EXPECT_EQ(child.finish(), 0) << where;
      EXPECT_EQ(child.err_text(), "") << where;
    } else {
      // A refused start ends with code 1, leaves standard output empty and writes exactly one
      // line, counted by its line feeds, to standard error. Standard output carries the protocol,
      // so an error text there would be read as a message.
      EXPECT_EQ(child.finish(), 1) << where;
      EXPECT_EQ(child.rest_out(), "") << where;
      EXPECT_TRUE(child.err_text().starts_with("Error: ")) << where << child.err_text();
      EXPECT_EQ(std::count(child.err_text().begin(), child.err_text().end(), '\n'), 1) << where;
    }
  }
}

// A ping is answered before initialize but does not count as one, so the end of input after it
// still gives exit code 1.
TEST(ToolServerRunModes, InputEndingBeforeInitializeIsAnErrorInBothModes) {
  qb::test::TempDir home;
  for (const bool connect : {false, true}) {
    // The bridge variables are set in both runs; just the argument differs.
    McpChild child(connect ? std::vector<std::string>{"--connect"} : std::vector<std::string>{},
                   env_mode(home.path(), 1, "b"));
    child.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(text(child.message()), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(child.finish(), 1);
    EXPECT_TRUE(child.err_text().starts_with("Error: ")) << child.err_text();
  }
}

// Silence cannot be observed directly, so the dropped lines are sent first and the next line that
// comes out must belong to the first request that deserves an answer.
TEST(ToolServerScreening, BeforeInitializeOnlyInitializePingAndNonJsonPass) {
  qb::test::TempDir home;
  // The environment names a bridge in both runs, yet the run with the argument lists 55 tools and
  // the other 56, so the argument decides the mode when both are present.
  for (const bool connect : {true, false}) {
    McpChild child(connect ? std::vector<std::string>{"--connect"} : std::vector<std::string>{},
                   env_mode(home.path(), 1, "b"));
    // Dropped: a notification, a null id, an array, a response, a blank line.
    child.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
    // A request with a null id is dropped here, while after initialize the handler answers one
    // with an Invalid Request error.
    child.send_line(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})");
    child.send_line(R"([{"jsonrpc":"2.0","id":9,"method":"tools/list"}])");
    child.send_line(R"({"jsonrpc":"2.0","id":9,"result":{}})");
    child.send_line("   ");
    // This line ends in a carriage return and a line feed, and the carriage return must not spoil
    // the parse. The answer to id "a" is the first output, which shows that none of the five lines
    // above was answered.
    child.send(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"
               "\r\n");
    EXPECT_EQ(
        child.line(),
        R"({"error":{"code":-32601,"message":"Method not found: tools/list"},"id":"a","jsonrpc":"2.0"})");
    child.send_line(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{}})");
    EXPECT_EQ(
        child.line(),
        R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":2,"jsonrpc":"2.0"})");
    // This id is 2 to the power of 64, one more than an unsigned 64-bit number can hold. It must
    // come back digit for digit and not as a rounded floating point number.
    child.send_line(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"server/discover"})");
    EXPECT_EQ(
        child.line(),
        R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":18446744073709551616,"jsonrpc":"2.0"})");
    child.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
               "\r\n");
    EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    // The version asked for is not the default of initialize(), so the equal version in the answer
    // shows that it was taken from the request.
    const auto init = child.initialize("2025-03-26");
    EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-03-26");
    // After initialize every request reaches the handler.
    EXPECT_EQ(child.request(4, "tools/list").at("result").at("tools").as_array().size(),
              connect ? 55u : 56u);
    // A late answer to one of the dropped lines would turn up in rest_out(), as finish() reads the
    // output to its end.
    EXPECT_EQ(child.finish(), 0) << child.err_text();
    EXPECT_EQ(child.rest_out(), "") << "dropped lines were never answered";
  }
}

// Covers both ends of line reading: a line too large for one pipe write, and a last line closed by
// the end of input alone.
TEST(ToolServerScreening, AVeryLongLineAndALastLineWithoutLineFeedArriveWhole) {
  qb::test::TempDir home;
  McpChild child({"--connect"}, base_env(home.path()));
  child.initialize();
  // Past the pipe's 64 KiB, so the pump waits for the service to read.
  const std::string big(300000, 'x');
  // send() goes on after partial writes, so the whole line arrives just if the child keeps reading
  // while it is being written. The one ping answer shows that the pieces were joined into one
  // message.
  child.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big + "\"}}");
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // send() adds no line feed, so the request is still open when finish() closes the input. It must
  // be served all the same, and its answer is then found in rest_out() and not through line().
  child.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.rest_out(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

// What JSON-RPC 2.0 calls an invalid request is answered as one, under the
// request's id when that id may be one; responses and notifications get no
// answer; ids come back exactly as sent.
TEST(ToolServerHandler, MessagesAreJudgedAsJsonRpcTwoPointZero) {
  qb::test::TempDir home;
  McpChild child({}, env_mode(home.path(), 1, "b"));
  child.initialize();
  // The id is passed as JSON text and pasted in as it stands. "null" is for requests whose own id
  // is missing or of a type that no id may have, such as true, an object or an array.
  auto invalid = [](std::string_view id) {
    return R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)" + std::string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string line;
    std::string answer;  // empty: none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":5})", invalid("1")},
      {R"({"jsonrpc":"2.0","id":2,"method":null})", invalid("2")},
      {R"({"jsonrpc":"2.0","id":3})", invalid("3")},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", invalid("4")},
      {R"({"jsonrpc":2.0,"id":5,"method":"ping"})", invalid("5")},
      {R"({"id":6,"method":"ping"})", invalid("6")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":[7],"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid("null")},
      {R"({"jsonrpc":"2.0","method":7})", invalid("null")},
      {R"([1])", invalid("null")},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      // Numbers beyond 64 bits, and any other spelling, come back as sent.
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"id":18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{}})"},
      {R"({"jsonrpc":"2.0","\u0069d":18446744073709551618,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551618,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":18446744073709551616,"method":"ping"})",
       invalid("18446744073709551616")},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"nope"},"id":18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"tool not found"},"id":18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"m"}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
  };
  // One child serves all the cases in turn, so each also shows that the invalid line before it did
  // not stop the server.
  for (const auto& c : cases) {
    child.send_line(c.line);
    if (c.answer.empty()) {
      // Nothing for it: the next line is the ping's.
      EXPECT_EQ(child.request(99, "ping").at("id"), 99) << c.line;
    } else {
      // line() is used in place of message() because parsing and writing again could change the
      // spelling of an id such as 1.50 or 1E2.
      EXPECT_EQ(child.line(), c.answer) << c.line;
    }
  }
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.rest_out(), "");
}

// A line over the cap is refused with a clear answer, in both modes, before
// and after initialize, and the next line is served.
TEST(ToolServerHandler, ALineOverTheCapIsRefusedAndReadingGoesOn) {
  const std::string refusal =
      R"({"error":{"code":-32600,"message":"Invalid Request: the message is longer than )" +
      std::to_string(kMaxLineBytes) + R"( bytes, so it was not read"},"id":null,"jsonrpc":"2.0"})";
  // The padding alone is as long as the cap, so with the JSON around it the line is sure to be
  // over it.
  const std::string too_long = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                               std::string(kMaxLineBytes, 'x') + "\"}}";
  for (const bool connect : {false, true}) {
    // Three of the four combinations run: environment mode after initialize, and connect mode both
    // before and after it.
    for (const bool before_initialize : {false, true}) {
      if (before_initialize && !connect) continue;  // only the pump reads before initialize
      qb::test::TempDir home;
      McpChild child(connect ? std::vector<std::string>{"--connect"} : std::vector<std::string>{},
                     connect ? base_env(home.path()) : env_mode(home.path(), 1, "b"));
      // The refusal carries a null id although the line held id 1, because the line was never
      // parsed.
      if (!before_initialize) child.initialize();
      child.send_line(too_long);
      EXPECT_EQ(child.line(), refusal) << connect << before_initialize;
      // When the long line came first, initialize has to work after it, which shows that the rest
      // of the refused line was skipped and not taken for a new message.
      if (before_initialize) child.initialize();
      EXPECT_EQ(text(child.request(2, "ping")), R"({"jsonrpc":"2.0","id":2,"result":{}})");
      EXPECT_EQ(child.finish(), 0) << child.err_text();
    }
  }
}

// The agent program may start the tool server with a desktop's low soft
// limit; every call in flight needs a descriptor.
TEST(ToolServerRunModes, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  // The child inherits the limits of this process, so the soft one is lowered around the spawn.
  // The test then reads the child's limit from outside and expects it raised.
  qb::test::TempDir home;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // With a hard limit of 64 or less there would be nothing to raise and the comparison below would
  // prove nothing.
  ASSERT_GT(own.rlim_max, 64u);
  const rlimit low{64, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  McpChild child({}, env_mode(home.path(), 1, "b"));
  // The own limit is restored right after the spawn, so that the rest of this test program does
  // not run with 64 descriptors. The child keeps the low limit it was started with.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  child.initialize();
  // Read after initialize has been answered, when the server's start-up is sure to be over.
  rlimit seen{};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);
  EXPECT_EQ(child.finish(), 0);
}

// Each version needs its own child, because just the first initialize of a process negotiates.
TEST(ToolServerHandler, InitializeNegotiatesKnownVersionsAndDescribesTheServer) {
  qb::test::TempDir home;
  // Pairs of the version asked for and the one answered. A known version comes back unchanged; an
  // unknown one gets 2025-11-25, whether it is a later date or an empty string.
  const std::pair<std::string, std::string> versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& [asked, answered] : versions) {
    McpChild child({}, env_mode(home.path(), 1, "b"));
    const auto init = child.initialize(asked);
    // The whole answer is compared, so it also shows that environment mode sends no instructions
    // member. That text is expected in connect mode alone, checked at the end of this test.
    EXPECT_EQ(
        text(init),
        R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + answered +
            R"(","capabilities":{"tools":{}},"serverInfo":{"name":"quillbark-mcp","version":")" +
            kProgramVersion + R"("}}})");
    // A later initialize is an ordinary request: our own version, unchanged.
    EXPECT_EQ(child.request(1, "initialize", R"({"protocolVersion":"2024-11-05"})")
                  .at("result")
                  .at("protocolVersion"),
              "2025-11-25");
    child.finish();
  }
  McpChild connect({"--connect"}, base_env(home.path()));
  // The reply is kept in a variable because the instructions below are a reference into it.
  const boost::json::value reply = connect.initialize();
  const auto& instructions = reply.at("result").at("instructions").as_string();
  EXPECT_TRUE(instructions.starts_with(
      "Quillbark project tools are connected. Follow these rules while you use them."));
  EXPECT_TRUE(instructions.ends_with("Only the user approves a sound."));
  connect.finish();
}

// Methods with nothing to offer get an empty list and not an error, while unsupported ones get
// -32601 with the bare method name as the message. Before initialize, the screening words the same
// error as "Method not found: " and the name.
TEST(ToolServerHandler, OtherMethodsGetTheirFixedAnswers) {
  qb::test::TempDir home;
  McpChild child({}, env_mode(home.path(), 1, "b"));
  child.initialize();
  const std::pair<std::string, std::string> cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"prompts/list", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {"resources/list", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"jsonrpc":"2.0","id":1,"result":{"completion":{"values":[]}}})"},
      {"resources/read",
       R"({"error":{"code":-32601,"message":"resources/read"},"id":1,"jsonrpc":"2.0"})"},
      {"logging/setLevel",
       R"({"error":{"code":-32601,"message":"logging/setLevel"},"id":1,"jsonrpc":"2.0"})"},
      {"tasks/get", R"({"error":{"code":-32601,"message":"tasks/get"},"id":1,"jsonrpc":"2.0"})"},
      {"x/unknown", R"({"error":{"code":-32601,"message":"x/unknown"},"id":1,"jsonrpc":"2.0"})"},
  };
  // The id 1 can be used again for each request, as each answer is read before the next request is
  // sent.
  for (const auto& [method, answer] : cases) EXPECT_EQ(text(child.request(1, method)), answer);
  EXPECT_EQ(child.finish(), 0);
}

// The golden listing holds one tool record per line, as the agent receives
// it; QUILLBARK_TEST_WRITE_GOLDEN=1 rewrites it from the program's answer.
std::string listing_lines(const json::Array& tools) {
  // The tools keep the order they arrived in, so a changed order shows up as a difference just as
  // a changed record does.
  std::string out;
  for (const auto& tool : tools) out += text(tool) + "\n";
  return out;
}

void expect_golden(const fs::path& golden, const std::string& actual) {
  // In write mode the file is replaced and nothing is compared, so such a run says nothing about
  // whether the listing is right. Read the difference in the golden file before keeping it.
  if (const char* write = std::getenv("QUILLBARK_TEST_WRITE_GOLDEN"); write && *write == '1') {
    std::ofstream(golden, std::ios::trunc | std::ios::binary) << actual;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  // A missing golden file ends this helper with a fatal failure. The calling test goes on to its
  // next check.
  ASSERT_TRUE(in) << golden;
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(actual, expected) << "the listing differs from " << golden;
}

// Checks the rules that hold for each tool record first, then the exact text against the golden
// files. Adding or removing a tool means changing the counts here and in the screening test, and
// writing both golden files again.
TEST(ToolServerHandler, TheListingMatchesTheGoldenCatalogueInBothModes) {
  qb::test::TempDir home;
  const fs::path fixtures = fs::path(QB_FIXTURES_DIR) / "mcp";
  McpChild env({}, env_mode(home.path(), 1, "b"));
  env.initialize();
  const auto tools = env.request(1, "tools/list").at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 56u);
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    const auto& record = tool.as_object();
    names.emplace_back(record.at("name").as_string());
    std::vector<std::string> keys;
    for (const auto& m : record) keys.emplace_back(m.key());
    // The keys are collected in the order the object holds them, so this checks their order as
    // well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema"}));
    for (const char* schema : {"inputSchema", "outputSchema"}) {
      EXPECT_FALSE(record.at(schema).as_object().contains("title"));
      EXPECT_FALSE(record.at(schema).as_object().contains("description"));
    }
    // All tools share one output schema, so each is compared with the first tool's.
    EXPECT_EQ(text(record.at("outputSchema")), text(tools[0].at("outputSchema")));
  }
  // is_sorted also accepts equal neighbours, so a repeated name would not fail here.
  EXPECT_TRUE(std::ranges::is_sorted(names)) << "listed by the bytes of their names";
  EXPECT_EQ(names.front(), "art_list_assets");
  EXPECT_EQ(names.back(), "write_own_artifact");
  expect_golden(fixtures / "tools_list.jsonl", listing_lines(tools));
  // Again in one process: the same schemas from the cache.
  EXPECT_EQ(listing_lines(env.request(2, "tools/list").at("result").at("tools").as_array()),
            listing_lines(tools));
  env.finish();

  McpChild connect({"--connect"}, base_env(home.path()));
  connect.initialize();
  // Connect mode lists one tool fewer, 55 against 56: record_decision is left out. Its listing has
  // a golden file of its own.
  const auto hidden = connect.request(1, "tools/list").at("result").at("tools").as_array();
  ASSERT_EQ(hidden.size(), 55u);
  for (const auto& tool : hidden) EXPECT_NE(tool.at("name"), "record_decision");
  expect_golden(fixtures / "tools_list_connect.jsonl", listing_lines(hidden));
  connect.finish();
}

// Each call here must be settled inside the server. The bridge is scripted to answer with success,
// so a call that wrongly got through would show up both in its answer and in the bridge's record.
TEST(ToolServerCalls, RoutingAndDecodingFailuresNeverReachTheBridge) {
  qb::test::TempDir home;
  ScriptedBridge bridge({{"/invoke", {http_reply(200, R"({"ok":true,"result":1})")}},
                         {"/connect", {connect_ok("b")}}});
  struct Case {
    bool connect;
    std::string params;
    std::string answer;
  };
  // A task member is judged before the tool is looked up in full: with a known tool the call is
  // refused as not task-based, with an unknown one as not implemented. In connect mode
  // record_decision with a task gets the same answer as an unknown name, but a plain call to it
  // gets an error of its own. Arguments of the wrong type are no protocol error: they come back as
  // a result with isError true, and the text names the first wrong value.
  const Case cases[] = {
      {false, R"({"name":"quillbark.ping"})",
       R"({"error":{"code":-32602,"message":"tool not found"},"id":1,"jsonrpc":"2.0"})"},
      {false, R"({"name":"Ping"})",
       R"({"error":{"code":-32602,"message":"tool not found"},"id":1,"jsonrpc":"2.0"})"},
      {false, R"({"name":"ping","task":{}})",
       R"({"error":{"code":-32602,"message":"Tool does not support task-based invocation"},"id":1,"jsonrpc":"2.0"})"},
      {false, R"({"name":"nope","task":{}})",
       R"({"error":{"code":-32603,"message":"Task processing not implemented"},"id":1,"jsonrpc":"2.0"})"},
      {true, R"({"name":"record_decision","task":{}})",
       R"({"error":{"code":-32603,"message":"Task processing not implemented"},"id":1,"jsonrpc":"2.0"})"},
      {true, R"({"name":"record_decision","arguments":{"summary":"s"}})",
       R"({"error":{"code":-32602,"message":"The tool record_decision is not available to an agent in your CLI."},"id":1,"jsonrpc":"2.0"})"},
      {false, R"({"name":"record_decision","arguments":{"refs":5}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `5`, expected a sequence"}],"isError":true}})"},
      {false, R"({"name":"record_decision","arguments":{"summary":null,"refs":["a",1.5]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: floating point `1.5`, expected a string"}],"isError":true}})"},
      {false, R"({"name":"record_decision","arguments":{"detail":true}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: boolean `true`, expected a string"}],"isError":true}})"},
  };
  // The handoff is valid, so in connect mode the studio could be reached. Without it an empty
  // record would prove nothing.
  write_handoff(home.path(), bridge.port(), static_cast<std::uint32_t>(::getpid()));
  for (const auto& c : cases) {
    McpChild child(c.connect ? std::vector<std::string>{"--connect"} : std::vector<std::string>{},
                   env_mode(home.path(), bridge.port(), "b"));
    child.initialize();
    EXPECT_EQ(text(child.request(1, "tools/call", c.params)), c.answer) << c.params;
    child.finish();
  }
  // seen() leaves out proof requests, so this says that no /connect and no /invoke was sent in any
  // of the cases.
  EXPECT_TRUE(bridge.seen().empty());
}

// Compares what the agent sends with what reaches the bridge: the arguments are decoded into the
// tool's own record and written out again, not passed through.
TEST(ToolServerCalls, ArgumentsAreForwardedAsTheRecordDecodesThem) {
  qb::test::TempDir home;
  ScriptedBridge bridge({{"/invoke", {http_reply(200, R"({"ok":true,"result":{"n":1.5}})")}}});
  McpChild child({}, env_mode(home.path(), bridge.port(), "bear-er"));
  child.initialize();
  // One expected answer serves the five calls, because they all use id 1 and the bridge repeats
  // its single reply.
  const std::string answer = tool_result(1, R"({"ok":true,"result":{"n":1.5}})");
  EXPECT_EQ(call(child, 1, "ping"), answer);
  EXPECT_EQ(call(child, 1, "ping", "null"), answer);
  EXPECT_EQ(call(child, 1, "ping", R"({"x":1})"), answer);
  // This tool takes no arguments from the agent. The body checked below is empty, so the remote
  // and the branch named here are dropped without an error.
  EXPECT_EQ(call(child, 1, "git_push", R"({"remote":"evil","branch":"main"})"), answer);
  EXPECT_EQ(call(child, 1, "record_decision", R"({"summary":"s","refs":["a"],"extra":1})"), answer);
  child.finish();
  const auto seen = bridge.seen();
  // Five calls, five requests: missing, null and unknown arguments are no reason to refuse a call.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/invoke");
    EXPECT_EQ(r.authorization, "Bearer bear-er");
  }
  EXPECT_EQ(seen[0].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[2].body, R"({"tool":"ping","args":{}})");
  EXPECT_EQ(seen[3].body, R"({"tool":"git_push","args":{}})");
  // Optional members the agent left out are sent as null, in the record's own order, and the
  // unknown "extra" is gone.
  EXPECT_EQ(
      seen[4].body,
      R"({"tool":"record_decision","args":{"summary":"s","detail":null,"impact":null,"refs":["a"]}})");
}

// Plays one raw bridge reply per case and checks what the agent is shown. Failures are passed on
// as an InvokeResult with ok false and the error text.
TEST(ToolServerCalls, BridgeAnswersBecomeInvokeResultsInEnvironmentMode) {
  qb::test::TempDir home;
  const std::string bad =
      R"({"ok":false,"result":{"error":"decode: error decoding response body"}})";
  // Just one of result and prefix is used. The prefix is for error texts whose ending varies, such
  // as those that go on with the address, where the port differs from run to run.
  struct Case {
    std::string reply;
    std::string result;  // the InvokeResult the agent sees; empty: only check the prefix
    std::string prefix = {};
  };
  // A good reply is reduced to ok and result, in that order, whatever else it held. A missing
  // result, a repeated key and a body that is no JSON share one decode error. The last two replies
  // break off: the empty one closes the connection before any answer, and the other promises 40
  // bytes but delivers 5.
  const Case cases[] = {
      {http_reply(200, R"({"ok":true,"result":null})"), R"({"ok":true,"result":null})"},
      {http_reply(200, R"({"x":[1],"result":{"a":2},"ok":false})"),
       R"({"ok":false,"result":{"a":2}})"},
      {http_reply(200, R"({"ok":true})"), bad},
      {http_reply(200, R"({"ok":true,"result":1,"ok":true})"), bad},
      {http_reply(200, "not json"), bad},
      {http_reply(401, R"({"ok":false,"error":"unauthorized"})"), "",
       "{\"ok\":false,\"result\":{\"error\":\"HTTP status client error (401) for url"},
      {http_reply(500, "{}"), "",
       "{\"ok\":false,\"result\":{\"error\":\"HTTP status server error (500) for url"},
      {"", "", "{\"ok\":false,\"result\":{\"error\":\"error reading response: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\"", "",
       "{\"ok\":false,\"result\":{\"error\":\"decode: error reading a body from connection: "},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, so its count at the end covers this one call.
    ScriptedBridge bridge({{"/invoke", {c.reply}}});
    McpChild child({}, env_mode(home.path(), bridge.port(), "b"));
    child.initialize();
    const auto answer = child.request(1, "tools/call", R"({"name":"ping"})");
    const std::string got = text(answer.at("result").at("structuredContent"));
    if (c.prefix.empty())
      EXPECT_EQ(text(answer), tool_result(1, c.result)) << c.reply;
    else
      EXPECT_TRUE(got.starts_with(c.prefix)) << got;
    // Even a failed bridge call leaves isError false. The agent has to read ok inside the result,
    // whereas arguments that cannot be decoded do set isError.
    EXPECT_EQ(answer.at("result").at("isError"), false);
    child.finish();
    EXPECT_EQ(bridge.count("/invoke"), 1u) << "no retry in environment mode";
  }
}

// For tests that send many calls before reading an answer; call() would wait for each one.
std::string call_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"ping"}})";
}

// Calls beyond the cap in flight are answered busy at once and never reach
// the bridge; once the held calls end, calls are served again.
TEST(ToolServerCalls, CallsBeyondTheCapAreAnsweredBusyAtOnce) {
  qb::test::TempDir home;
  const std::string pong = R"({"ok":true,"result":1})";
  ScriptedBridge bridge({{"/invoke", {http_reply(200, pong)}}});
  // Holding comes before the first call, so that no call can finish and make room for one of those
  // beyond the cap.
  bridge.hold_invokes();
  McpChild child({}, env_mode(home.path(), bridge.port(), "b"));
  child.initialize();
  const int cap = static_cast<int>(kMaxConcurrentCalls);
  constexpr int kBeyond = 3;
  // Sends ids 1 to cap + 3. The lines are read in order, so the first ones fill the cap and the
  // last three find it full.
  for (int id = 1; id <= cap + kBeyond; ++id) child.send_line(call_line(id));
  // The bridge has now received as many calls as the cap allows. None of them can be answered yet,
  // so what comes out next can just be the busy answers.
  ASSERT_TRUE(bridge.wait_for("/invoke", cap));
  for (int id = cap + 1; id <= cap + kBeyond; ++id)
    EXPECT_EQ(text(child.message()), R"({"error":{"code":-32000,"message":"server busy"},"id":)" +
                                         std::to_string(id) + R"(,"jsonrpc":"2.0"})");

  bridge.release_invokes();
  std::vector<std::string> answers;
  // The released calls finish in no fixed order, so exactly as many messages as were held are
  // collected and then compared as a set.
  for (int i = 0; i < cap; ++i) answers.push_back(text(child.message()));
  std::vector<std::string> expected;
  for (int id = 1; id <= cap; ++id) expected.push_back(tool_result(id, pong));
  // Both lists are sorted as text, which puts id 10 before id 2. That does not matter as long as
  // both are sorted the same way.
  std::ranges::sort(answers);
  std::ranges::sort(expected);
  EXPECT_EQ(answers, expected);
  // The count stands at the cap, so the three busy calls were turned away inside the server. It is
  // taken before the extra call below, which would add one.
  EXPECT_EQ(bridge.count("/invoke"), static_cast<std::size_t>(cap));

  // This call would be answered busy if the finished calls had not given their places back.
  EXPECT_EQ(call(child, 100, "ping"), tool_result(100, pong));
  EXPECT_EQ(child.finish(), 0);
}

// A call waiting on the studio holds up none of the messages after it,
// whether they came in the same write or while it waits; each call goes out
// as the bridge gets it.
TEST(ToolServerCalls, AWaitingCallHoldsUpNoMessageAfterIt) {
  qb::test::TempDir home;
  const std::string pong = R"({"ok":true,"result":1})";
  ScriptedBridge bridge({{"/invoke", {http_reply(200, pong)}}});
  bridge.hold_invokes();
  McpChild child({}, env_mode(home.path(), bridge.port(), "b"));
  child.initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // Both messages go out in one write, so the server may find them in one read. The ping must be
  // answered although the call before it is held.
  child.send(call_line(1) + "\n" + ping + "\n");
  EXPECT_EQ(text(child.message()), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(bridge.wait_for("/invoke", 1));
  // The first call is still held here, so a second arrival at the bridge shows that calls are not
  // queued behind one another.
  child.send_line(call_line(3));
  ASSERT_TRUE(bridge.wait_for("/invoke", 2)) << "the second call went out beside the first";
  child.send_line(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(text(child.message()), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  bridge.release_invokes();
  // Either call may finish first, hence the sorting. The texts differ first at the id, so the
  // answer to 1 comes before the answer to 3.
  std::vector<std::string> answers{text(child.message()), text(child.message())};
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{tool_result(1, pong), tool_result(3, pong)}));
  EXPECT_EQ(child.finish(), 0);
}

// Out of descriptors, a call fails as a call: the server answers every one
// and goes on serving.
TEST(ToolServerCalls, ManyCallsAtALowDescriptorLimitAreAllAnswered) {
  qb::test::TempDir home;
  const std::string pong = R"({"ok":true,"result":1})";
  ScriptedBridge bridge({{"/invoke", {http_reply(200, pong)}}});
  // Held calls keep their connections open, and that is what uses up the child's descriptors.
  bridge.hold_invokes();
  McpChild child({}, env_mode(home.path(), bridge.port(), "b"));
  // The hard limit is lowered too. The server raises its soft limit to the hard one, so lowering
  // the soft limit alone could be undone.
  const rlimit low{16, 16};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  child.initialize();
  const int calls = static_cast<int>(kMaxConcurrentCalls);
  for (int id = 1; id <= calls; ++id) child.send_line(call_line(id));
  // Calls that found no descriptor are answered while the others still wait.
  std::vector<int> ids;
  // Collects the id of each answer, be it a failure or a success. The assertion returns from the
  // lambda and not from the test; a line it rejects adds no id.
  auto note = [&ids](const std::string& line) {
    auto answer = json::parse(line);
    ASSERT_TRUE(answer && answer->is_object()) << line;
    ids.push_back(static_cast<int>(answer->as_object().at("id").to_number<std::int64_t>()));
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Each call ends up in one of two places: already answered, because it found no descriptor, or
  // held at the bridge. The loop ends when the two counts together reach the number sent, or at
  // the deadline.
  while (ids.size() + bridge.count("/invoke") < static_cast<std::size_t>(calls) &&
         std::chrono::steady_clock::now() < deadline) {
    // A short wait, because a call that reaches the bridge puts nothing on this output. The loop
    // has to come round to see the bridge's count grow.
    if (auto line = child.line(100ms)) note(*line);
  }
  // At least one call must have failed for want of a descriptor. Otherwise the limit was not
  // reached and the test shows nothing about it.
  EXPECT_FALSE(ids.empty());
  bridge.release_invokes();
  // After the release the held calls are answered as well, and the ids noted above count towards
  // the total.
  while (ids.size() < static_cast<std::size_t>(calls)) {
    auto line = child.line();
    ASSERT_TRUE(line) << "the server stopped answering";
    note(*line);
  }
  std::ranges::sort(ids);
  // The sorted ids must be exactly 1 to the number of calls, so a lost answer and a doubled one
  // both fail.
  std::vector<int> all(static_cast<std::size_t>(calls));
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(ids, all);
  // With the held calls finished their descriptors are free again, and a new call gets through.
  EXPECT_EQ(call(child, 100, "ping"), tool_result(100, pong));
  EXPECT_EQ(child.finish(), 0);
}

// Out of descriptors in connect mode, a call is told why it did not run,
// never that the studio is away, and the server goes on serving.
TEST(ToolServerConnect, OutOfDescriptorsACallIsToldSoAndTheServerGoesOn) {
  qb::test::TempDir home;
  const std::string pong = R"({"ok":true,"result":1})";
  ScriptedBridge bridge({{"/connect", {connect_ok("b1")}}, {"/invoke", {http_reply(200, pong)}}});
  bridge.hold_invokes();
  // The handoff names this test process, which is alive and matches its own identity, so the
  // handshake can succeed and the shortage of descriptors is the one obstacle left.
  write_handoff(home.path(), bridge.port(), static_cast<std::uint32_t>(::getpid()));
  McpChild child({"--connect"}, base_env(home.path()), home.path());
  child.initialize();
  // Set before the first call, so the handshake too has to manage with 16 descriptors.
  const rlimit low{16, 16};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const int calls = static_cast<int>(kMaxConcurrentCalls);
  for (int id = 1; id <= calls; ++id) child.send_line(call_line(id));
  const std::string too_many =
      R"({"ok":false,"result":{"error":"too_many_open_files","message":"quillbark-mcp has too many files and connections open to reach Quillbark, so this call did not run. Try again when fewer calls are waiting."}})";
  std::vector<std::string> refused;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Counts the same way as the test above: a call is either refused or has arrived at the bridge.
  // The answers come in any order, so the id is read from each line to build the text expected for
  // it.
  while (refused.size() + bridge.count("/invoke") < static_cast<std::size_t>(calls) &&
         std::chrono::steady_clock::now() < deadline) {
    auto line = child.line(100ms);
    if (!line) continue;
    auto answer = json::parse(*line);
    ASSERT_TRUE(answer && answer->is_object()) << *line;
    const int id = static_cast<int>(answer->as_object().at("id").to_number<std::int64_t>());
    // The whole line is compared. The answer for a studio that is not running would fail here, and
    // so would any other error.
    EXPECT_EQ(*line, tool_result(id, too_many));
    refused.push_back(*line);
  }
  EXPECT_FALSE(refused.empty());
  bridge.release_invokes();
  // The refused calls already have their answers, so just the rest are awaited. With 10 refused
  // out of 64, say, 54 lines must still come.
  for (std::size_t answered = refused.size(); answered < static_cast<std::size_t>(calls);
       ++answered)
    ASSERT_TRUE(child.line()) << "the server stopped answering";
  EXPECT_EQ(call(child, 100, "ping"), tool_result(100, pong));
  EXPECT_EQ(child.finish(), 0) << child.err_text();
}

// Scripts the bridge's replies to /connect and /invoke and checks both the agent's answer and how
// many requests of each kind it took, which is where a wrong retry would show.
TEST(ToolServerConnect, HandshakeOutcomesAndTheirRetries) {
  const std::string ok = http_reply(200, R"({"ok":true,"result":"done"})");
  const auto self = static_cast<std::uint32_t>(::getpid());
  // connects and invokes are the exact numbers of requests expected. A reply list is used in order
  // and its last entry repeats, so a list of one reply answers a retry the same way.
  struct Case {
    std::string name;
    std::vector<std::string> connect;
    std::vector<std::string> invoke;
    std::string result;
    std::size_t connects, invokes;
  };
  // A 401 on /invoke leads to one new handshake and one more try, hence 2 and 2; a second 401 ends
  // as not running. A 500 is not tried again. When the reply breaks off or lacks its result, the
  // call may have run, so the agent is told that delivery is unknown and nothing is repeated. The
  // refusal for a folder that is no project counts under status 200 but not under 404. A studio's
  // own refusal passes through unchanged.
  const Case cases[] = {
      {"plain", {connect_ok("b1")}, {ok}, R"({"ok":true,"result":"done"})", 1, 1},
      {"not a project",
       {http_reply(200, R"({"ok":false,"error":"not_a_project"})")},
       {ok},
       tool_error(1),
       1,
       0},
      {"refusal under 404",
       {http_reply(404, R"({"ok":false,"error":"not_a_project"})")},
       {ok},
       tool_error(0),
       1,
       0},
      {"empty bearer", {http_reply(200, R"({"ok":true,"bearer":""})")}, {ok}, tool_error(0), 1, 0},
      {"repeated key",
       {http_reply(200, R"({"ok":true,"ok":true,"bearer":"b"})")},
       {ok},
       tool_error(0),
       1,
       0},
      {"stale bearer",
       {connect_ok("b1"), connect_ok("b2")},
       {http_reply(401, "{}"), ok},
       R"({"ok":true,"result":"done"})",
       2,
       2},
      {"401 twice",
       {connect_ok("b1"), connect_ok("b2")},
       {http_reply(401, "{}")},
       tool_error(0),
       2,
       2},
      {"status 500", {connect_ok("b1")}, {http_reply(500, "{}")}, tool_error(0), 1, 1},
      {"cut off", {connect_ok("b1")}, {""}, tool_error(2), 1, 1},
      {"no result", {connect_ok("b1")}, {http_reply(200, R"({"ok":true})")}, tool_error(2), 1, 1},
      {"refusal passes",
       {connect_ok("b1")},
       {http_reply(200, R"({"ok":false,"result":{"error":"user_declined"}})")},
       R"({"ok":false,"result":{"error":"user_declined"}})",
       1,
       1},
  };
  for (const auto& c : cases) {
    // A new home, bridge and child for each case, so no session or reply count carries over to the
    // next.
    qb::test::TempDir home;
    ScriptedBridge bridge({{"/connect", c.connect}, {"/invoke", c.invoke}});
    write_handoff(home.path(), bridge.port(), self);
    McpChild child({"--connect"}, base_env(home.path()), home.path());
    child.initialize("2025-06-18", " ");
    EXPECT_EQ(call(child, 1, "ping"), tool_result(1, c.result)) << c.name;
    child.finish();
    EXPECT_EQ(bridge.count("/connect"), c.connects) << c.name;
    EXPECT_EQ(bridge.count("/invoke"), c.invokes) << c.name;
    const auto seen = bridge.seen();
    if (!seen.empty()) {
      // The first request is /connect, which carries the connect secret from the handoff and not
      // the session bearer that its answer hands out.
      EXPECT_EQ(seen[0].authorization, "Bearer secret-1") << c.name;
      EXPECT_EQ(seen[0].body, R"({"client":"unknown","cwd":")" + home.path().string() + "\"}")
          << "a blank client name is sent as unknown";
    }
  }
}

// Changes the handoff file or the environment in one way per case. A rejected handoff must look to
// the agent like a studio that is not running, and the listener must not be contacted at all.
TEST(ToolServerConnect, TheHandoffMustBeValidOwnedUnlinkedAndNameTheLiveStudioThatWroteIt) {
  qb::test::TempDir home;
  ScriptedBridge bridge({{"/connect", {connect_ok("b1")}},
                         {"/invoke", {http_reply(200, R"({"ok":true,"result":1})")}}});
  // The listener can prove the secret "s" that these handoffs carry, so a case that fails does so
  // because of the handoff and not the proof.
  bridge.hold_secret("s");
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Lives as long as the test, so its id belongs to a running process when its case comes up.
  OtherProgram other;
  const fs::path file = home / "local" / "Quillbark" / "run" / "cli-connect.json";
  // A process that has certainly ended: a child already reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> env;
    bool reaches;
  };
  // The first case shows that a handoff built this way does work, which gives the refusals their
  // meaning. A repeated app_pid is refused even though the first one is right. The link points to
  // a valid file, and the dot-dot path leads back to the right folder; both are refused for their
  // form and not for their content.
  const Case cases[] = {
      {"extra key accepted",
       [&] { write_handoff(home.path(), bridge.port(), self, "s", R"(,"x":1)"); },
       {},
       true},
      {"missing written_at",
       [&] {
         // Written by hand, since write_handoff() always adds written_at. The identity members are
         // missing from this file as well.
         std::ofstream(file, std::ios::trunc)
             << R"({"bridge_port":)" << bridge.port() << R"(,"connect_secret":"s","app_pid":)"
             << self << R"(,"app_version":"v"})";
       },
       {},
       false},
      {"repeated key",
       [&] { write_handoff(home.path(), bridge.port(), self, "s", R"(,"app_pid":1)"); },
       {},
       false},
      {"ended process",
       [&] { write_handoff(home.path(), bridge.port(), static_cast<std::uint32_t>(gone), "s"); },
       {},
       false},
      {"pid zero", [&] { write_handoff(home.path(), bridge.port(), 0, "s"); }, {}, false},
      // The studio ended and its id went to another program, whose process
      // now listens on the port or not: nothing may reach it.
      {"a live process of another program",
       [&] { write_handoff(home.path(), bridge.port(), other.pid(), "s"); },
       {},
       false},
      {"the same program started at another time",
       [&] { write_handoff(home.path(), bridge.port(), self, "s", "", own_identity_members(1)); },
       {},
       false},
      {"no identity, as an older studio wrote it",
       [&] { write_handoff(home.path(), bridge.port(), self, "s", "", ""); },
       {},
       false},
      {"a link",
       [&] {
         // The file is valid when written, then moved aside and replaced by a link to it, so the
         // link is the one thing that differs from an accepted handoff.
         write_handoff(home.path(), bridge.port(), self, "s");
         fs::rename(file, home / "real.json");
         fs::create_symlink(home / "real.json", file);
       },
       {},
       false},
      {"outside the user's folders",
       [&] { write_handoff(home.path(), bridge.port(), self, "s"); },
       {"HOME=/nonexistent-home", "XDG_DATA_HOME=/nonexistent-data"},
       false},
      {"a dot-dot piece",
       [&] { write_handoff(home.path(), bridge.port(), self, "s"); },
       {"QUILLBARK_LOCAL_DATA_OVERRIDE=" + (home / "local" / ".." / "local").string()},
       false},
  };
  for (const auto& c : cases) {
    // The cases share one home, so the handoff and the link's target from the case before are
    // removed first.
    fs::remove_all(home / "local");
    fs::remove(home / "real.json");
    c.prepare();
    auto env = base_env(home.path());
    for (const auto& e : c.env) {
      // A case's variable replaces the one of the same name. The equals sign is part of the
      // compared text: "HOME=/nonexistent-home" removes what starts with "HOME=" and leaves other
      // names that merely begin with HOME.
      std::erase_if(
          env, [&](const std::string& t) { return t.starts_with(e.substr(0, e.find('=') + 1)); });
      env.push_back(e);
    }
    // The bridge is shared by all the cases, so its total is noted before each. Proof requests are
    // counted too, because a rejected handoff must not even lead to one.
    const std::size_t before = bridge.seen().size() + bridge.proofs().size();
    McpChild child({"--connect"}, env, home.path());
    child.initialize();
    const std::string got = call(child, 1, "ping");
    child.finish();
    if (c.reaches) {
      EXPECT_EQ(got, tool_result(1, R"({"ok":true,"result":1})")) << c.name;
    } else {
      EXPECT_EQ(got, tool_result(1, tool_error(0))) << c.name;
      EXPECT_EQ(bridge.seen().size() + bridge.proofs().size(), before)
          << c.name << ": nothing is sent";
    }
  }
}

// Follows one server process through three states of the handoff: a first studio, a second one on
// another port with another secret, and none.
TEST(ToolServerConnect, ASessionIsReusedSharedAndRenewedWhenTheStudioRestarts) {
  qb::test::TempDir home;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string ok = http_reply(200, R"({"ok":true,"result":1})");
  ScriptedBridge first({{"/connect", {connect_ok("b1")}}, {"/invoke", {ok}}});
  write_handoff(home.path(), first.port(), self);
  McpChild child({"--connect"}, base_env(home.path()), home.path());
  child.initialize("2025-06-18", "cli-x");
  // Two calls at once with no session yet: one handshake between them.
  child.send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})");
  // Sent without waiting for the first answer, so both calls need a session while none exists yet.
  child.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping"}})");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(child.message().at("result").at("structuredContent").at("ok"), true);
  // One /connect for two /invoke requests: the second call used the session that the first one's
  // handshake opened, or waited for it.
  EXPECT_EQ(first.count("/connect"), 1u);
  EXPECT_EQ(first.count("/invoke"), 2u);
  EXPECT_EQ(first.seen()[0].body, R"({"client":"cli-x","cwd":")" + home.path().string() + "\"}");

  // The studio restarts elsewhere: the old session is dropped at once.
  std::optional<ScriptedBridge> second;
  // Built inside an optional because the bridge cannot be copied or moved and should not exist
  // before this point.
  second.emplace(std::map<std::string, std::vector<std::string>>{{"/connect", {connect_ok("b2")}},
                                                                 {"/invoke", {ok}}});
  second->hold_secret("secret-2");
  // The handoff still names the same process. Just the port and the secret have changed, and that
  // must be enough to drop the old session.
  write_handoff(home.path(), second->port(), self, "secret-2");
  EXPECT_EQ(call(child, 3, "ping"), tool_result(3, R"({"ok":true,"result":1})"));
  EXPECT_EQ(second->count("/connect"), 1u);
  // The last request seen is the /invoke, and it carries the second studio's bearer and not the
  // cached b1.
  EXPECT_EQ(second->seen().back().authorization, "Bearer b2");

  // The handoff disappears: not running, and nothing is sent.
  fs::remove(home / "local" / "Quillbark" / "run" / "cli-connect.json");
  // The session with the second studio would still work, but without a handoff it must not be
  // used.
  EXPECT_EQ(call(child, 4, "ping"), tool_result(4, tool_error(0)));
  // The two requests are the /connect and the /invoke of call 3, so call 4 added none.
  EXPECT_EQ(second->seen().size(), 2u);
  child.finish();
}

// The handoff is valid in each case, so the server goes as far as asking for the proof. What
// happens after a bad answer is what counts here.
TEST(ToolServerConnect, AListenerThatCannotProveTheSecretGetsNothingOfIt) {
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    // A scripted answer on the proof path takes the place of a computed one, so held matters just
    // where proof_script is empty.
    std::optional<std::string> held;        // the secret the listener proves with
    std::vector<std::string> proof_script;  // fixed answers instead of proving
  };
  const Case cases[] = {
      {"holds no secret", std::nullopt, {}},
      {"holds another secret", "secret-2", {}},
      {"answers a made-up proof",
       std::nullopt,
       {http_reply(200, R"({"proof":")" + zeros + R"("})")}},
      {"answers ok without proof", std::nullopt, {http_reply(200, R"({"ok":true})")}},
      {"closes without answering", std::nullopt, {""}},
  };
  for (const auto& c : cases) {
    qb::test::TempDir home;
    std::map<std::string, std::vector<std::string>> script{
        {"/connect", {connect_ok("b1")}},
        {"/invoke", {http_reply(200, R"({"ok":true,"result":1})")}}};
    // Left out when empty: an entry in the script, even one scripted to close the connection,
    // keeps the listener from computing a proof.
    if (!c.proof_script.empty()) script[std::string(kConnectProofPath)] = c.proof_script;
    ScriptedBridge listener(std::move(script));
    listener.hold_secret(c.held);
    write_handoff(home.path(), listener.port(), static_cast<std::uint32_t>(::getpid()));
    McpChild child({"--connect"}, base_env(home.path()), home.path());
    child.initialize();
    EXPECT_EQ(call(child, 1, "ping"), tool_result(1, tool_error(0))) << c.name;
    child.finish();
    // It was asked to prove, and learnt nothing: no secret, no folder, no call
    // and so none of its arguments.
    EXPECT_TRUE(listener.seen().empty()) << c.name;
    const auto proofs = listener.proofs();
    // One question for the one call: a failed proof is not asked for again. It carries no
    // Authorization header, because the listener has not yet shown that it knows the secret.
    ASSERT_EQ(proofs.size(), 1u) << c.name;
    EXPECT_EQ(proofs[0].authorization, "") << c.name;
    for (const std::string& kept :
         {std::string("secret-1"), home.path().string(), std::string("private-argument")})
      EXPECT_EQ(proofs[0].body.find(kept), std::string::npos) << c.name;
  }
}

// While alive, this process has no descriptor left: its soft limit stands
// at the lowest free descriptor.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // dup returns the lowest free number, so each number below it is taken. With 0 to 6 in use it
    // returns 7, and a soft limit of 7 allows just numbers below 7. This holds as long as nothing
    // lower is closed meanwhile.
    const int lowest = ::dup(STDERR_FILENO);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    // Just the soft limit changes. The hard one stays, so the destructor can raise the soft limit
    // back to its old value.
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

// Out of descriptors, the handshake's steps say that nothing could be
// looked at, not that no studio is there, so the call is told the real
// cause.
TEST(ToolServerConnect, OutOfDescriptorsEachHandshakeStepSaysSo) {
  // No replies are scripted, so a proof request is answered with a proof computed from the
  // listener's default secret, the one set in the handoff below.
  ScriptedBridge listener({});
  const auto self = process::own_identity();
  ASSERT_TRUE(self);
  HandoffFile handoff;
  // The steps are called directly in this process, so the handoff is filled in by hand and no file
  // or child is needed.
  handoff.bridge_port = listener.port();
  handoff.connect_secret = "secret-1";
  handoff.app_pid = static_cast<std::uint32_t>(::getpid());
  handoff.app_exe = self->exe;
  handoff.app_start_time = self->start_time;
  const HttpClient client(HttpClientOptions{.connect_timeout = kConnectTimeLimit});
  struct Case {
    std::string name;
    std::function<Verdict()> step;
  };
  const Case cases[] = {
      {"the studio's identity", [&] { return check_handoff_studio(handoff); }},
      {"the listener's proof", [&] { return check_listener_proof(client, handoff); }},
  };
  for (const auto& c : cases) {
    // Each step first has to succeed with descriptors to spare, so that the different verdict
    // below can be put down to the shortage alone.
    EXPECT_EQ(c.step(), Verdict::Yes) << c.name;
    Verdict exhausted = Verdict::Yes;
    {
      // The inner scope gives the descriptors back before the comparison, which may need one to
      // report a failure.
      NoDescriptorLeft none;
      exhausted = c.step();
    }
    EXPECT_EQ(exhausted, Verdict::NoDescriptor) << c.name;
  }
}

// A listener that takes the proof request and never answers does not hold
// the handshake, and every call behind it, for ever.
TEST(ToolServerConnect, AProofNeverAnsweredEndsAtTheTimeLimit) {
  qb::test::TempDir home;
  ScriptedBridge listener({{"/connect", {connect_ok("b1")}},
                           {"/invoke", {http_reply(200, R"({"ok":true,"result":1})")}}});
  // Held before the child starts, so that the very first proof request gets no answer.
  listener.hold_proofs();
  write_handoff(home.path(), listener.port(), static_cast<std::uint32_t>(::getpid()));
  McpChild child({"--connect"}, base_env(home.path()), home.path());
  child.initialize();
  child.send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})");
  // The wait has to outlast the server's own limit, so it is that limit plus 15 seconds, stretched
  // for slow runs. A shorter wait would fail while the server still had time left.
  EXPECT_EQ(text(child.message(qb::test::scaled(kConnectTimeLimit + 15s))),
            tool_result(1, tool_error(0)));
  EXPECT_EQ(listener.proofs().size(), 1u);
  // With no proof there was no /connect either, so neither the secret nor the call left the
  // server.
  EXPECT_TRUE(listener.seen().empty());
  // Lets the listener's waiting thread go on; the asker has given up by now.
  listener.release_invokes();
  EXPECT_EQ(child.finish(), 0);
}

// A process that becomes another program under the same id and start time
// once told to (the shell replaces itself with cat, which then echoes).
class Changeling {
 public:
  // exec keeps the process id and the start time but changes the program behind them, so a check
  // of id and time alone would take the two for the same process.
  Changeling() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The shell waits in read until a line arrives, so the process stays a shell until
    // become_cat() sends one.
    char sh[] = "sh", dash_c[] = "-c", script[] = "read line; exec cat";
    char* argv[] = {sh, dash_c, script, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Changeling() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Changeling(const Changeling&) = delete;
  Changeling& operator=(const Changeling&) = delete;
  pid_t pid() const { return pid_; }

  // Returns once cat runs in the shell's place.
  void become_cat() {
    // The shell's read takes "go" and leaves the second line in the pipe for cat. Reading "here"
    // back therefore proves that the exec has happened and the new identity can be looked up.
    const std::string_view lines = "go\nhere\n";
    ASSERT_EQ(::write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::string echoed;
    char c = 0;
    while (echoed != "here\n" && ::read(out_, &c, 1) == 1) echoed += c;
    ASSERT_EQ(echoed, "here\n");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

std::string identity_members_of(pid_t pid) {
  // Looks the process up at the time of the call, so for a Changeling the result depends on
  // whether it is taken before or after become_cat().
  const auto found = process::identity_of(pid);
  EXPECT_TRUE(found);
  if (!found) return "";
  return R"(,"app_exe":")" + found->exe + R"(","app_start_time":)" +
         std::to_string(found->start_time);
}

// A cached session is used only while the handoff names the very process
// that proved the secret; the same id and secret on another program prove
// afresh.
TEST(ToolServerConnect, ASessionIsReusedOnlyForTheStudioThatProvedTheSecret) {
  qb::test::TempDir home;
  const std::string ok = http_reply(200, R"({"ok":true,"result":1})");
  // Each /connect hands out the next bearer, b1 and then b2, so the bearer on a call tells which
  // handshake it came from.
  ScriptedBridge bridge({{"/connect", {connect_ok("b1"), connect_ok("b2")}}, {"/invoke", {ok}}});
  Changeling studio;
  const auto pid = static_cast<std::uint32_t>(studio.pid());
  // The handoff names the other process as the studio, while the listener runs in this one. That
  // lets the studio change its program without the bridge going away.
  write_handoff(home.path(), bridge.port(), pid, "secret-1", "", identity_members_of(studio.pid()));
  McpChild child({"--connect"}, base_env(home.path()), home.path());
  child.initialize();
  struct Step {
    std::string name;
    std::function<void()> before;
    // A running total and not a count per step: 1 after the second call means that the call asked
    // for no new proof.
    std::size_t proofs;
    std::string bearer;
  };
  const Step steps[] = {
      {"first call", [] {}, 1, "Bearer b1"},
      {"the same studio", [] {}, 1, "Bearer b1"},
      {"another program under the same id",
       [&] {
         // The order matters: the identity must be read after the change, or the handoff would
         // still name the shell. The id, port and secret stay as they were, so the program path is
         // the one difference.
         studio.become_cat();
         write_handoff(home.path(), bridge.port(), pid, "secret-1", "",
                       identity_members_of(studio.pid()));
       },
       2, "Bearer b2"},
  };
  int id = 0;
  for (const auto& step : steps) {
    step.before();
    ++id;
    EXPECT_EQ(call(child, id, "ping"), tool_result(id, R"({"ok":true,"result":1})")) << step.name;
    // The second step stays at 1 and b1, so the session was reused. The third reaches 2 and b2, so
    // the changed program had to prove the secret and connect again.
    EXPECT_EQ(bridge.proofs().size(), step.proofs) << step.name;
    EXPECT_EQ(bridge.seen().back().authorization, step.bearer) << step.name;
  }
  EXPECT_EQ(child.finish(), 0);
}

// Runs the studio's real bridge inside the test process on the capability fixture's state, so
// these tests cover both sides of the protocol without scripted replies.
class ToolServerWithStudio : public capability::test_support::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    fs::create_directories(tmp_ / "game" / "src");
    // Points project p1 at a real folder below the temporary one, so that connect mode can match a
    // child's working folder against it.
    exec("UPDATE projects SET path = '" + (tmp_ / "game").string() + "' WHERE id = 'p1'");
    capability::BridgeStartOptions options;
    // The bridge writes its handoff to local/Quillbark/run under the temporary folder, the place
    // that base_env(tmp_) makes the child look in. The two must stay in step, or connect mode
    // finds no studio.
    options.handoff_place = [this]() -> Result<capability::HandoffPlace> {
      return capability::HandoffPlace{tmp_ / "local" / "Quillbark" / "run", {tmp_.path()}};
    };
    options.host = host_;
    auto started = capability::start_capability_bridge(state_, managed_, options);
    // A failed start leaves bridge_ null and skips the test body, but TearDown still runs, hence
    // the check there.
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = *started;
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
  }
  std::shared_ptr<capability::CapabilityBridge> bridge_;
};

// Four children against one bridge: environment mode with a good and with a wrong bearer, then
// connect mode inside and outside the project.
TEST_F(ToolServerWithStudio, PingReachesTheStudioInBothModes) {
  const std::string pong =
      std::string(R"({"ok":true,"result":{"pong":true,"version":")") + kProgramVersion + R"("}})";
  // Environment mode makes no handshake, so the bearer that /connect would hand out is minted
  // here, for a session in project p1.
  const std::string bearer = state_->mint_session_bearer("session-1", std::string("p1"));
  {
    McpChild child({}, env_mode(tmp_.path(), bridge_->port(), bearer));
    child.initialize();
    EXPECT_EQ(call(child, 1, "ping"), tool_result(1, pong));
    const auto refused = child.request(2, "tools/call", R"({"name":"ping"})");
    EXPECT_EQ(refused.at("result").at("isError"), false);
    child.finish();
  }
  {
    // The wrong bearer gets a 401 from the real bridge. Environment mode passes it on as an error
    // result, where connect mode would make a new handshake.
    McpChild child({}, env_mode(tmp_.path(), bridge_->port(), "not-a-bearer"));
    child.initialize();
    EXPECT_TRUE(
        mcp::test::text(child.request(1, "tools/call", R"({"name":"ping"})")
                            .at("result")
                            .at("structuredContent"))
            .starts_with(R"({"ok":false,"result":{"error":"HTTP status client error (401))"));
    child.finish();
  }
  {
    // The child runs in game/src, a folder below the project's path, and the studio still finds
    // the project. The second ping checks that the session goes on working.
    McpChild child({"--connect"}, base_env(tmp_.path()), tmp_ / "game" / "src");
    child.initialize("2025-06-18", "claude-code");
    EXPECT_EQ(call(child, 1, "ping"), tool_result(1, pong));
    EXPECT_EQ(call(child, 2, "ping"), tool_result(2, pong));
    child.finish();
  }
  {
    // This folder is the parent of the project and not inside it, so the handshake is refused and
    // the agent is told to open the folder in Quillbark first.
    McpChild child({"--connect"}, base_env(tmp_.path()), tmp_.path());
    child.initialize();
    EXPECT_EQ(call(child, 1, "ping"), tool_result(1, tool_error(1)));
    child.finish();
  }
}

}  // namespace
}  // namespace qb::mcp::test

namespace qb::mcp::test {
namespace {

// The bridge takes 21 seconds for /invoke, just over 20, so a server that gave up on calls after
// 20 seconds would fail here.
TEST(ToolServerConnect, AnAnswerThatTakesLongerThan20SecondsStillArrives) {
  qb::test::TempDir home;
  ScriptedBridge bridge({{"/connect", {connect_ok("b1")}},
                         {"/invoke", {http_reply(200, R"({"ok":true,"result":"late"})")}}},
                        std::chrono::milliseconds(21000));
  write_handoff(home.path(), bridge.port(), static_cast<std::uint32_t>(::getpid()));
  McpChild child({"--connect"}, base_env(home.path()), home.path());
  child.initialize();
  // Sent without call(), which would wait for the answer with the default limit of 20 seconds and
  // give up before it came.
  child.send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})");
  // Other requests are served while the call waits.
  EXPECT_EQ(text(child.request(2, "ping")), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // 40 seconds leave room for the 21 of the answer. The ping's answer has already been read, so
  // this message must be the call's.
  EXPECT_EQ(text(child.message(std::chrono::seconds(40))),
            tool_result(1, R"({"ok":true,"result":"late"})"));
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace qb::mcp::test
