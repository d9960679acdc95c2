// bridge-host NOFILE IDLE_MS DIR
//
// The studio's capability bridge and /mcp endpoint alone, in a process of
// their own whose descriptor limit (soft and hard) is NOFILE, so that a test
// can flood them from outside as a local user would. DIR holds the database
// with project p1. Prints "ready BRIDGE_PORT MCP_PORT BEARER" once serving,
// where BEARER belongs to a session of p1; stops when standard input ends.
// Connections idle for IDLE_MS are closed.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "capability/bridge_server.h"
#include "capability/capability_state.h"
#include "core/managed_state.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/net/open_files.h"
#include "util/rt/runtime.h"

int main(int argc, char** argv) {
  using namespace qb;
  if (argc != 4) return 2;
  const rlimit limit{std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[1], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  // As the studio does at start; here the hard limit holds it.
  if (!net::raise_open_file_limit()) return 3;
  const std::chrono::milliseconds idle(std::strtol(argv[2], nullptr, 10));
  const std::filesystem::path db_path = std::filesystem::path(argv[3]) / "quillbark.db";

  rt::Runtime runtime(2);
  if (!db::migrate_database(db_path)) return 4;
  db::PoolHandle pool{db::PoolOptions{.path = db_path}};
  auto inserted = pool.run_sync([](db::Connection& c) {
    return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/qb-one')");
  });
  if (!inserted) return 4;
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);
  auto managed = std::make_shared<ManagedState>();
  if (!managed->put(registry)) return 4;
  managed->seal();

  auto state = std::make_shared<capability::CapabilityState>();
  capability::BridgeStartOptions options;
  options.handoff_place = []() -> Result<capability::HandoffPlace> {
    return fail(ErrorKind::NotFound, "no handoff file for a test host");
  };
  options.limits.head_deadline = idle;
  options.mcp_limits.idle = idle;
  auto bridge = capability::start_capability_bridge(state, managed, options);
  if (!bridge || !state->mcp_port.get()) return 5;
  const std::string bearer = state->mint_session_bearer("session-1", std::string("p1"));
  std::printf("ready %u %u %s\n", static_cast<unsigned>((*bridge)->port()),
              static_cast<unsigned>(*state->mcp_port.get()), bearer.c_str());
  std::fflush(stdout);

  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  (*bridge)->stop();
  return 0;
}
