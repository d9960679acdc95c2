#pragma once
// The dev server commands: Play and Stop of the front end, the label shown
// before Play, and what agents' tools and the exit drain read of the
// registry.
//
// A start reuses a live server of the same project (one whose recorded port
// answers), else installs first when asked, ends the project's other servers
// and starts the framework's adapter. Everything after the start's answer
// (the port, compile errors, the exit) arrives on the start call's channel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/command/args.h"
#include "play/dev_server/registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::play {

struct StartPayload {
  std::string project_path;
  std::string framework;
  std::optional<std::string> workspace_root;
  std::optional<bool> install_first;
};
QB_JSON_RECORD(StartPayload, field("projectPath", &StartPayload::project_path),
               field("framework", &StartPayload::framework),
               field("workspaceRoot", &StartPayload::workspace_root),
               field("installFirst", &StartPayload::install_first))

struct DevServerCommandLabel {
  std::optional<std::string> display{};
  std::string kind{};
  std::optional<std::string> fingerprint{};
  std::optional<std::string> install_display{};
};
QB_JSON_RECORD(DevServerCommandLabel, field("display", &DevServerCommandLabel::display),
               field("kind", &DevServerCommandLabel::kind),
               field("fingerprint", &DevServerCommandLabel::fingerprint),
               field("installDisplay", &DevServerCommandLabel::install_display))

using DevServers = cmd::State<DevServerState>;

rt::Task<Result<std::string>> dev_server_start(DevServers state, StartPayload payload,
                                               cmd::Channel events,
                                               std::optional<std::string> expected_fingerprint);
rt::Task<Result<void>> dev_server_stop(DevServers state, std::string server_id);
rt::Task<Result<DevServerCommandLabel>> dev_server_command_label(StartPayload payload);

// True when a TCP connection to 127.0.0.1 on the port completes within
// 400 ms; nothing is sent.
rt::Task<bool> probe_port_alive(std::uint16_t port);

// A port free on the IPv4 and IPv6 wildcards for TCP and UDP: ten random
// tries in 15000–24999, then ten the system assigns. Free, not reserved.
std::optional<std::uint16_t> pick_free_port();

// What agents' tools are told of a folder's server.
struct DevServerStatus {
  bool running = false;
  std::optional<std::string> framework;
  std::optional<std::uint16_t> port;
  std::optional<bool> port_responding;
};

// The entry of the folder itself, else of a project below it whose
// workspace root the folder is; entries sorted by folder, framework, port.
std::optional<DevServerFacts> find_dev_server_entry(std::vector<DevServerFacts> snapshot,
                                                    const std::filesystem::path& folder);
rt::Task<DevServerStatus> dev_server_status_for(std::shared_ptr<DevServerState> state,
                                                std::filesystem::path folder);

enum class DevServerAction : std::uint8_t { Start, Stop };
boost::json::object dev_server_status_answer(const DevServerStatus& status);
boost::json::object dev_server_tool_answer(DevServerAction action, const DevServerStatus& status,
                                           bool settled, bool already_done);

struct SettleTimes {
  std::chrono::milliseconds every{250};
  std::chrono::milliseconds limit{30000};
};
// Asks the front end to press Play or Stop for the project and waits for the
// registry to settle; a refusal is an answer with `ok` false.
rt::Task<boost::json::object> dev_server_tool(std::shared_ptr<DevServerState> state,
                                              DevServerAction action, std::string project_id,
                                              std::filesystem::path folder,
                                              bool install_dependencies, SettleTimes times = {});

// Ends every registered server; the number taken out.
std::size_t drain_dev_servers(DevServerState& state);

}  // namespace qb::play
