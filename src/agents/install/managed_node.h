#pragma once
// The studio's own Node.js runtime in the data folder ("node"), set up once
// when an agent program must be installed and the machine has no Node that
// can run it.
//
//   CO_ASSIGN_OR_RETURN(std::string dir, co_await ensure_managed_node(env));
//
// A set-up downloads the release's archive into memory, compares its SHA-256
// with the release's digest before anything of it is written, unpacks it into
// "node.partial" (links only relative and inside the runtime, execute bits
// kept, setuid and setgid dropped, nothing written through a link), runs the
// unpacked bin/node to see it is the pinned version, and only then renames the
// folder to "node", so no reader ever sees half a runtime. One set-up runs at
// a time in the process; a runtime that is there (bin/node exists) is used as
// it is.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/install/node_release.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::install {

// Hears "downloading-node" and "extracting-node".
using PhaseSink = std::function<void(std::string_view phase)>;

struct ManagedNodeEnv {
  // managed_node_dir(): the data folder joined with "node"; none when the data
  // folder cannot be resolved.
  std::optional<std::filesystem::path> node_dir;
  NodeRelease release;
  PhaseSink phase{};
};

// The runtime's folder as text, or the failure's text ("cannot resolve local
// data dir", "Node download failed: HTTP 404 Not Found", "Node download
// checksum mismatch; aborting for safety.", "Node archive did not contain
// bin/node." and the others of the set-up).
rt::Task<Result<std::string>> ensure_managed_node(ManagedNodeEnv env);

// The blocking steps, for the task above: the HTTPS GET of the whole body.
Result<std::string> download_node_archive(const std::string& url);
// Unpacks a linux-x64 Node archive (.tar.gz, one top folder) into `partial`,
// which must not exist yet.
Result<void> unpack_node_archive(std::string_view bytes, const std::filesystem::path& partial);

}  // namespace qb::install
