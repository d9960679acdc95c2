#pragma once
// The Node.js release the studio sets up as its own runtime when the machine
// has none it can use: one fixed linux-x64 archive, fetched over HTTPS and
// trusted only when its SHA-256 equals the digest built in here.

#include <string>
#include <string_view>

namespace qb::install {

inline constexpr std::string_view kManagedNodeVersion = "24.17.0";

struct NodeRelease {
  // What `bin/node --version` must print, without the "v".
  std::string version;
  // An https address.
  std::string url;
  // 64 hexadecimal characters; case and surrounding white space do not count.
  std::string sha256;

  bool operator==(const NodeRelease&) const = default;
};

// The archive's name without its extension: "node-v24.17.0-linux-x64".
std::string node_archive_name(std::string_view version);

// The pinned release on the Node.js project's download server.
NodeRelease pinned_node_release();

}  // namespace qb::install
