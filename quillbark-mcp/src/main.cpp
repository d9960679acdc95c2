// quillbark-mcp: the tool server that agent programs start over standard
// input and output. Without "--connect" it takes the bridge port and bearer
// from its environment; with it, it finds the running studio through the
// handoff file at the first tool call.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/mcp/connect.h"
#include "core/mcp/instructions.h"
#include "core/mcp/mcp_server.h"
#include "core/mcp/pre_init.h"
#include "util/env/env.h"
#include "util/net/open_files.h"

namespace {

using qb::mcp::ToolServer;

// Decimal 0-65535 with an optional leading plus sign and nothing else.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<std::string, std::string> env_text(const char* name) {
  auto value = qb::env::get(name);
  if (!value) return std::unexpected(std::string(name) + ": environment variable not found");
  return std::move(*value);
}

std::expected<void, std::string> run_service(std::shared_ptr<ToolServer> server, int in_fd,
                                             std::shared_ptr<qb::mcp::LineWriter> out) {
  qb::mcp::McpService service(std::move(server), std::move(out));
  if (auto failed = service.serve(in_fd)) return std::unexpected(*failed);
  return {};
}

std::expected<void, std::string> run_env_mode() {
  auto port_text = env_text("QUILLBARK_BRIDGE_PORT");
  if (!port_text) return std::unexpected(port_text.error());
  auto port = parse_port(*port_text);
  if (!port) return std::unexpected("QUILLBARK_BRIDGE_PORT: " + port.error());
  auto bearer = env_text("QUILLBARK_BRIDGE_BEARER");
  if (!bearer) return std::unexpected(bearer.error());

  auto server = std::make_shared<ToolServer>();
  server->bearer = std::move(*bearer);
  server->client = std::make_shared<qb::mcp::HttpClient>();
  server->bridge_port = *port;
  return run_service(std::move(server), STDIN_FILENO,
                     std::make_shared<qb::mcp::LineWriter>(STDOUT_FILENO));
}

std::expected<void, std::string> run_connect_mode() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot read the current folder: " + ec.message());

  auto state = std::make_shared<qb::mcp::ConnectState>();
  state->current_folder = cwd;
  state->handoff_path = qb::mcp::handoff_path_from_env();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("cannot create the input pipe");
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 65536);

  auto out = std::make_shared<qb::mcp::LineWriter>(STDOUT_FILENO);
  // The pump is the pipe's only writer: the service reads the pipe's end only
  // after the pump closed it, so joining it after the service never waits.
  std::thread pump([pipe = pipe_fds[1], out] { qb::mcp::read_pre_init(STDIN_FILENO, pipe, out); });

  auto server = std::make_shared<ToolServer>();
  server->client = std::make_shared<qb::mcp::HttpClient>(
      qb::mcp::HttpClientOptions{.connect_timeout = qb::mcp::kConnectTimeLimit});
  server->connect = std::move(state);
  server->instructions = qb::mcp::kConnectInstructions;
  auto served = run_service(std::move(server), pipe_fds[0], std::move(out));
  pump.join();
  ::close(pipe_fds[0]);
  return served;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: from here on the program reads its variables
  // from this snapshot only.
  qb::env::init();
  // Each call in flight holds a connection to the studio; a failure here only
  // leaves the limit the agent program gave.
  (void)qb::net::raise_open_file_limit();
  bool connect = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--connect") connect = true;
  const auto done = connect ? run_connect_mode() : run_env_mode();
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
