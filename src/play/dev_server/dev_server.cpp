/*
 * Starts, reuses, stops and reports on dev servers, with the DevServerState registry as the shared
 * state between the commands and the agent tool. A start runs its checks and the optional install
 * while earlier servers are still registered, then ends those, picks a port for Next or Vite,
 * spawns through an adapter and registers the result. Ownership does the stopping: an entry taken
 * out of the registry ends its server when it is destroyed. The agent tool starts nothing itself;
 * it emits a request and polls the registry until the wanted state shows or the time runs out.
 */
#include "play/dev_server/dev_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "play/dev_server/adapters.h"
#include "play/dev_server/launch_plan.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

#include <boost/json/serialize.hpp>

namespace qb::play {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kLifecycle = "dev_server::lifecycle";
constexpr auto kProbeLimit = std::chrono::milliseconds(400);

// An empty string still gives a path, though an empty one; an absent field alone means that there
// is no workspace root.
std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// Binding succeeds, or the machine has no such address family at all (a
// system without IPv6 must still get ports).
bool binds(int family, int type, std::uint16_t port) {
  // Close-on-exec keeps a child spawned at the same moment from inheriting this socket, which
  // would hold the port bound after the close below.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  // Other failures, such as running out of descriptors, count as not free.
  if (fd < 0) return errno == EAFNOSUPPORT;
  int rc = -1;
  if (family == AF_INET6) {
    // Limits the probe to IPv6. Without it the IPv6 wildcard can cover IPv4 as well, and the
    // result would mix both families instead of testing one.
    const int only = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // Worked out before the close, because close may overwrite errno.
  const bool missing_family = rc != 0 && family == AF_INET6 && errno == EADDRNOTAVAIL;
  ::close(fd);
  return rc == 0 || missing_family;
}

// Each probe closes its socket before the next one binds, so the four do not get in each other's
// way. The first refusal ends the chain.
bool free_everywhere(std::uint16_t port) {
  return binds(AF_INET6, SOCK_STREAM, port) && binds(AF_INET, SOCK_STREAM, port) &&
         binds(AF_INET6, SOCK_DGRAM, port) && binds(AF_INET, SOCK_DGRAM, port);
}

// Lets the system choose a TCP port: bind to port 0, then ask the socket which port it got. The
// socket is closed before returning, so another process may take the port afterwards.
std::optional<std::uint16_t> system_port(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The zeroed storage leaves the port field at 0, which is what asks the system to assign one.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  ::close(fd);
  return port;
}

}  // namespace

std::optional<std::uint16_t> pick_free_port() {
  // One generator per thread, seeded on the thread's first call, so concurrent callers need no
  // lock.
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(15000, 24999);
  for (int i = 0; i < 10; ++i) {
    const auto port = static_cast<std::uint16_t>(candidates(random));
    if (free_everywhere(port)) return port;
  }
  // Reached when ten random candidates were all refused. IPv4 is asked only if IPv6 yields no
  // port, as on a machine without IPv6. The port has just been bound for TCP, so what is tried
  // here is UDP.
  for (int i = 0; i < 10; ++i) {
    auto port = system_port(AF_INET6);
    if (!port) port = system_port(AF_INET);
    if (port && binds(AF_INET6, SOCK_DGRAM, *port) && binds(AF_INET, SOCK_DGRAM, *port))
      return port;
  }
  return std::nullopt;
}

namespace {
// A refused connection lands in ec and becomes false; without the redirect it would be thrown out
// of the coroutine. The socket closes as the coroutine ends.
rt::Task<bool> connect_once(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}
}  // namespace

rt::Task<bool> probe_port_alive(std::uint16_t port) {
  auto attempt = connect_once(port);
  // An attempt that outlasts the limit gives no value, which the next line treats like a refusal:
  // not alive.
  const auto connected = co_await rt::with_timeout(std::move(attempt), kProbeLimit);
  co_return connected.value_or(false);
}

rt::Task<Result<std::string>> dev_server_start(DevServers state, StartPayload payload,
                                               cmd::Channel events,
                                               std::optional<std::string> expected_fingerprint) {
  decision_trace::record_decision_trace(
      "dev-server-start",
      dev_server_trace_payload(payload.project_path, payload.framework, "requested"));
  const fs::path project(payload.project_path);
  const auto workspace = optional_path(payload.workspace_root);
  // The caller passes the fingerprint it was shown, and the command is worked out again from the
  // files as they are now. A mismatch answers with the new fingerprint after the prefix; a
  // framework without a command, such as static, leaves that part blank. This runs before anything
  // is installed or ended, so a refusal changes nothing.
  if (expected_fingerprint) {
    auto command = resolve_dev_command(project, payload.framework, workspace);
    if (!command) co_return std::unexpected(command.error());
    if (!*command) co_return fail(ErrorKind::Conflict, "command_changed: ");
    if ((*command)->fingerprint != *expected_fingerprint)
      co_return fail(ErrorKind::Conflict, "command_changed: " + (*command)->fingerprint);
  }
  // Checked before the install, the Node.js test and the reaping, so a second Play on a running
  // project returns the existing id and leaves its server alone. The port is dereferenced
  // unchecked, which relies on first_with_port handing back an entry that has one.
  if (auto prior = state->first_with_port(project)) {
    if (co_await probe_port_alive(*prior->port)) {
      QB_INFO(kLifecycle,
              "idempotent dev_server_start: prior server verified alive; reusing (no "
              "kill-before-respawn)",
              {"server_id", prior->server_id}, {"port", *prior->port},
              {"framework", prior->framework}, {"project", payload.project_path});
      // The new caller's channel saw none of the first start's events, so both are sent again
      // here. This call spawns no process, and the pid goes out as 0.
      json::object started;
      started["serverId"] = prior->server_id;
      started["port"] = *prior->port;
      started["pid"] = 0;
      started["framework"] = prior->framework;
      send_dev_server_event(events, "started", started);
      json::object ready;
      ready["serverId"] = prior->server_id;
      ready["port"] = *prior->port;
      send_dev_server_event(events, "portReady", ready);
      co_return prior->server_id;
    }
    QB_INFO(kLifecycle,
            "idempotent dev_server_start: prior server NOT alive on its port; falling through to "
            "respawn",
            {"server_id", prior->server_id}, {"port", *prior->port},
            {"project", payload.project_path});
  }
  const std::string& framework = payload.framework;
  const bool npm_framework = framework == "next" || framework == "vite" || framework == "generic";
  if (payload.install_first.value_or(false) && npm_framework &&
      !node_modules_present(project, workspace)) {
    // Runs while earlier servers are still registered, so a failed install returns without having
    // ended them. An absent install_first counts as false, and static projects skip this step.
    auto installed = co_await install_first(project, workspace);
    if (!installed) co_return std::unexpected(installed.error());
  }
  // The web starter's Vite refuses an old Node.js with a page of stack: say
  // it in one sentence before anything is ended.
  if (framework == "vite") {
    if (auto too_old = co_await node_too_old_for_vite())
      co_return fail(ErrorKind::Unavailable, *too_old);
  }
  {
    // The inner scope matters: the taken entries are destroyed at its closing brace, which ends
    // their servers before a port is picked and the new one is spawned. Keeping the vector longer
    // would let old and new servers overlap.
    std::vector<DevServerEntry> reaped = state->take_project(project);
    if (!reaped.empty())
      QB_INFO(kLifecycle, "kill-before-respawn: reaped prior dev server(s) for this project",
              {"reaped", reaped.size()}, {"project", payload.project_path});
  }
  std::optional<std::uint16_t> port;
  // Starts out as the error for an unknown framework. Neither branch below replaces it in that
  // case, and the check after them returns it.
  Result<SpawnedDevServer> spawned = fail(ErrorKind::InvalidInput, "Unsupported framework: " + framework);
  if (framework == "next" || framework == "vite" || framework == "generic") {
    ProcessAdapterStart start{.manager = project_package_manager(project, workspace),
                              .project = project, .events = events};
    if (framework == "generic") {
      // No port is chosen for a project's own script, so the entry's port stays empty; what the
      // adapter learns comes through reported_port.
      start.adapter = DevAdapter::Generic;
    } else {
      start.adapter = framework == "next" ? DevAdapter::Next : DevAdapter::Vite;
      port = pick_free_port();
      const std::string which = framework == "next" ? "Next" : "Vite";
      if (port)
        QB_INFO(kLifecycle, "spawning live " + which + " dev server on allocated free port",
                {"framework", framework}, {"port", *port}, {"project", payload.project_path});
      else
        QB_WARN(kLifecycle, "no free port available; falling back to default-port spawn",
                {"framework", framework}, {"project", payload.project_path});
      // May be empty when no free port was found; the framework then starts without an assigned
      // port.
      start.port = port;
    }
    spawned = start_process_adapter(std::move(start));
  } else if (framework == "static") {
    spawned = start_static_adapter(project, events);
  }
  if (!spawned) co_return std::unexpected(spawned.error());
  // Copied before the parts of spawned are moved into the entry, as the log line and the answer
  // still need it.
  std::string id = spawned->server_id;
  DevServerEntry entry{.static_site = std::move(spawned->static_site), .server_id = id,
                       .framework = framework, .project_path = project,
                       .workspace_root = workspace, .job = std::move(spawned->job),
                       .port = port, .reported_port = std::move(spawned->reported_port)};
  // From here the registry owns the job, so the server outlives this coroutine. On the error
  // return above nothing has been registered.
  state->insert(std::move(entry));
  if (framework == "next" || framework == "vite")
    QB_INFO(kLifecycle,
            std::string("registered live ") + (framework == "next" ? "Next" : "Vite") +
                " dev server in DevServerState",
            {"server_id", id}, {"framework", framework}, {"live_count", state->size()});
  co_return id;
}

// There is no explicit kill: the entry is a local, and the server it owns ends as the coroutine
// finishes. An id that is not in the registry answers NotFound.
rt::Task<Result<void>> dev_server_stop(DevServers state, std::string server_id) {
  auto entry = state->take(server_id);
  if (!entry) co_return fail(ErrorKind::NotFound, "Unknown server_id: " + server_id);
  co_return Result<void>{};
}

// Works out what Play would run, without starting it. The fingerprint is the value
// dev_server_start compares when it is passed back as expected_fingerprint.
rt::Task<Result<DevServerCommandLabel>> dev_server_command_label(StartPayload payload) {
  decision_trace::record_decision_trace(
      "dev-server-command-label",
      dev_server_trace_payload(payload.project_path, payload.framework, "read"));
  const fs::path project(payload.project_path);
  const auto workspace = optional_path(payload.workspace_root);
  auto command = resolve_dev_command(project, payload.framework, workspace);
  if (!command) co_return std::unexpected(command.error());
  DevServerCommandLabel label{.kind = payload.framework};
  // A static or not_previewable project has no command, so its label carries the kind alone.
  if (!*command) co_return label;
  label.display = (*command)->display;
  label.fingerprint = (*command)->fingerprint;
  // Set only when packages are missing, so its presence tells the caller that an install would
  // come first.
  if (!node_modules_present(project, workspace))
    label.install_display = install_display(install_plan(project, workspace));
  co_return label;
}

std::optional<DevServerFacts> find_dev_server_entry(std::vector<DevServerFacts> snapshot,
                                                    const fs::path& folder) {
  // Sorting makes the choice independent of the snapshot's order. For equal folder and framework,
  // an entry without a port comes before one with a port, as an empty optional compares lowest.
  std::ranges::sort(snapshot, [](const DevServerFacts& a, const DevServerFacts& b) {
    if (a.project_path != b.project_path) return a.project_path < b.project_path;
    if (a.framework != b.framework) return a.framework < b.framework;
    return a.port < b.port;
  });
  for (const DevServerFacts& e : snapshot)
    if (same_folder(e.project_path, folder)) return e;
  // Tried only after no entry matched the folder itself. With folder /repo, a project
  // /repo/apps/web whose workspace root is /repo matches. A project path with a ".." step is
  // refused, because /repo/../other begins with /repo yet lies outside it.
  for (const DevServerFacts& e : snapshot)
    if (e.workspace_root && same_folder(*e.workspace_root, folder) &&
        strictly_inside(e.project_path, folder) && !has_parent_step(e.project_path))
      return e;
  return std::nullopt;
}

// A null state or no matching entry gives the default status, not running. The entry is a copy, so
// the registry may change while the probe waits.
rt::Task<DevServerStatus> dev_server_status_for(std::shared_ptr<DevServerState> state,
                                                fs::path folder) {
  DevServerStatus status;
  if (!state) co_return status;
  const auto entry = find_dev_server_entry(state->snapshot(), folder);
  if (!entry) co_return status;
  status.running = true;
  status.framework = entry->framework;
  status.port = entry->port;
  // Stays empty when no port is recorded, which keeps "unknown" apart from "does not answer".
  if (entry->port) status.port_responding = co_await probe_port_alive(*entry->port);
  co_return status;
}

// Missing values are written as null, so the same five keys are present in each answer.
json::object dev_server_status_answer(const DevServerStatus& status) {
  json::object answer;
  answer["ok"] = true;
  answer["running"] = status.running;
  answer["framework"] = status.framework ? json::value(*status.framework) : json::value(nullptr);
  answer["port"] = status.port ? json::value(*status.port) : json::value(nullptr);
  answer["portResponding"] =
      status.port_responding ? json::value(*status.port_responding) : json::value(nullptr);
  return answer;
}

json::object dev_server_tool_answer(DevServerAction action, const DevServerStatus& status,
                                    bool settled, bool already_done) {
  json::object answer = dev_server_status_answer(status);
  answer["settled"] = settled;
  // The key is left out when false, so readers should test for its presence.
  if (already_done) answer["alreadyDone"] = true;
  if (settled && action == DevServerAction::Start)
    answer["next"] =
        "Tell the user to press Play in Quillbark (Preview for an app or a site). Do not run npm "
        "run dev.";
  if (!settled)
    answer["note"] =
        "The request was sent to Quillbark and the server has not settled yet. It may still be "
        "installing or starting, or this project may not be open in Quillbark. Call "
        "quillbark.dev_server_status to check before you ask again.";
  return answer;
}

namespace {
bool in_state(DevServerAction action, const DevServerStatus& s, bool waiting) {
  // Stop looks at the registry alone; whether something still answers on the port plays no part.
  if (action == DevServerAction::Stop) return !s.running;
  // Already started: a port that does not answer is not done. Settled after a
  // request: a server without a recorded port, or one whose port answers.
  if (!waiting) return s.running && s.port_responding != false;
  return s.running && (!s.port || s.port_responding == true);
}
}  // namespace

rt::Task<json::object> dev_server_tool(std::shared_ptr<DevServerState> state,
                                       DevServerAction action, std::string project_id,
                                       fs::path folder, bool install_dependencies,
                                       SettleTimes times) {
  // Looks before asking: a project already in the wanted state is answered at once and no request
  // reaches the front end.
  DevServerStatus status = co_await dev_server_status_for(state, folder);
  if (in_state(action, status, false))
    co_return dev_server_tool_answer(action, status, true, true);
  json::object request;
  request["projectId"] = project_id;
  request["action"] = action == DevServerAction::Start ? "start" : "stop";
  request["installDependencies"] = install_dependencies;
  // If the request cannot be sent there is nothing to wait for, so the refusal returns without
  // polling.
  if (!events::emit("dev-server-agent-request", json::serialize(request))) {
    json::object refused;
    refused["ok"] = false;
    refused["error"] = "request_not_sent";
    co_return refused;
  }
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    // Read afresh on each round, since the front end's action changes the registry while this
    // coroutine sleeps.
    status = co_await dev_server_status_for(state, folder);
    if (in_state(action, status, true)) co_return dev_server_tool_answer(action, status, true, false);
    // Stops when the next sleep would pass the limit. With the defaults, 29.8 s after the request,
    // 29.8 + 0.25 is over 30, so the loop ends there. The probe's own time comes on top of the
    // sleeps.
    if (std::chrono::steady_clock::now() + times.every > asked + times.limit) break;
    co_await rt::sleep_for(times.every);
  }
  co_return dev_server_tool_answer(action, status, false, false);
}

// The count is read first; the temporary vector is then destroyed before the caller gets control
// back.
std::size_t drain_dev_servers(DevServerState& state) {
  // The entries end their servers as this vector goes.
  return state.take_all().size();
}

}  // namespace qb::play
