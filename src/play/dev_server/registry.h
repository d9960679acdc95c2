#pragma once
// The running dev servers of the studio, one entry per server, and the
// events a server reports on the channel of the start call that made it.
//
// Dropping an entry ends its server: a process server's whole group is
// ended, a static server stops listening. Taking an entry out of the map and
// dropping it is the one way a server is stopped.

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/command/args.h"
#include "play/dev_server/static_server.h"
#include "util/process/job.h"

namespace qb::play {

// Ends the process group it holds when the last copy goes. The entry holds
// it; the server's reader tasks never do, so the entry alone decides.
class ServerJob {
 public:
  ServerJob() = default;
  explicit ServerJob(process::JobHandle job) : job_(std::move(job)) {}
  ServerJob(ServerJob&&) noexcept = default;
  ServerJob& operator=(ServerJob&&) noexcept;
  ServerJob(const ServerJob&) = delete;
  ServerJob& operator=(const ServerJob&) = delete;
  ~ServerJob();
  pid_t pgid() const noexcept { return job_ ? job_.pgid() : 0; }

 private:
  process::JobHandle job_;
};

// What an adapter hands back: the server's id, the group that holds its
// processes (none for the static server) and the static server's handle.
// The port a server's output said it listens on (0 until it says), written
// by its stdout reader and read with its entry.
using ReportedPort = std::shared_ptr<std::atomic<std::uint16_t>>;

struct SpawnedDevServer {
  std::string server_id;
  std::shared_ptr<ServerJob> job;
  std::optional<StaticServerHandle> static_site;
  ReportedPort reported_port{};
};

struct DevServerEntry {
  std::optional<StaticServerHandle> static_site;
  std::string server_id;
  std::string framework;
  std::filesystem::path project_path;
  std::optional<std::filesystem::path> workspace_root;
  std::shared_ptr<ServerJob> job;
  // The port picked for next and vite.
  std::optional<std::uint16_t> port;
  // Vite binds its own port whatever it is given: the one it reports wins.
  ReportedPort reported_port{};
};

// What the status readers copy of an entry.
struct DevServerFacts {
  std::string server_id;
  std::string framework;
  std::filesystem::path project_path;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::uint16_t> port;
};

class DevServerState {
 public:
  void insert(DevServerEntry entry);
  // Taken out of the map; dropping what comes back ends the servers.
  std::optional<DevServerEntry> take(const std::string& server_id);
  std::vector<DevServerEntry> take_project(const std::filesystem::path& project);
  std::vector<DevServerEntry> take_all();
  // The first entry of the project that has a port, in map order.
  std::optional<DevServerFacts> first_with_port(const std::filesystem::path& project) const;
  std::vector<DevServerFacts> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DevServerEntry, std::less<>> entries_;
};

// One event of a start call's channel: {"type": …, "data": {…}}; a send to a
// channel nobody reads any more is ignored.
void send_dev_server_event(const cmd::Channel& events, std::string_view type,
                           const boost::json::object& data);

// {framework, project_hash: the first 12 hex digits of the path text's
// SHA-256, decision}
boost::json::object dev_server_trace_payload(std::string_view project_path,
                                             std::string_view framework,
                                             std::string_view decision);

}  // namespace qb::play
