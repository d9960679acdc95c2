#pragma once
// A proxy on 127.0.0.1 for an agent program that must reach one checked host
// at exactly the addresses the check judged. The program is told to use it
// for HTTPS (HTTPS_PROXY), asks it for a tunnel ("CONNECT host:port") and the
// tunnel connects to those addresses only, so no later lookup of the name, by
// the program or anyone, decides where the program's key goes. Only the
// pinned host and port are tunnelled, and only for a request that carries the
// tunnel's own secret; the program's TLS runs end to end through it.
//
//   ASSIGN_OR_RETURN(auto tunnel, net::PinnedTunnel::open(pin));   // a runtime is current
//   command.env.emplace_back("HTTPS_PROXY", tunnel->proxy_url());
//   ... keep `tunnel` as long as the program runs; dropping it ends every tunnel ...

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/http/streaming_client.h"

namespace qb::net {

struct TunnelLimits {
  // Connections served at once, tunnels and requests still arriving alike; a
  // connection beyond waits to be accepted until one of them ends.
  std::size_t max_tunnels = 32;
  // The request's head, and the time it may take to arrive.
  std::size_t max_head_bytes = 8 * 1024;
  std::chrono::milliseconds head_time{10'000};
  // Per pinned address.
  std::chrono::milliseconds connect_time{10'000};
};

namespace detail {
struct TunnelState;
}

class PinnedTunnel {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves on the
  // current runtime. `pin` needs at least one address.
  static Result<std::shared_ptr<PinnedTunnel>> open(http::PinnedHost pin, TunnelLimits limits = {});

  ~PinnedTunnel();
  PinnedTunnel(const PinnedTunnel&) = delete;
  PinnedTunnel& operator=(const PinnedTunnel&) = delete;

  // "http://quillbark:<secret>@127.0.0.1:<port>", the form proxy settings take.
  std::string proxy_url() const;
  std::uint16_t port() const { return port_; }

  // Tunnels connected now.
  std::size_t open_tunnels() const;

 private:
  PinnedTunnel(std::shared_ptr<detail::TunnelState> state, std::uint16_t port);
  std::shared_ptr<detail::TunnelState> state_;
  std::uint16_t port_;
};

}  // namespace qb::net
