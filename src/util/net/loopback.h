#pragma once
// Listening on 127.0.0.1 at a port the system picks: every local server of
// the studio serves this machine only.
//
// A listener must outlive whatever its peers do: a flood of idle connections
// or a process out of descriptors makes accept fail for a while, and the
// listener waits and accepts again rather than ending (accept_pause).

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace qb::net {

// Opens, binds and listens; answers the port given. The error is the system's text.
Result<std::uint16_t> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor);

// What a listener does after a failed accept: the pause before the next
// accept (zero: at once), and whether the failure is worth a log line (at most
// one a second per listener, so a flood cannot fill the log).
class AcceptBackoff {
 public:
  std::chrono::milliseconds pause(const boost::system::error_code& ec);
  bool should_log();

 private:
  std::chrono::steady_clock::time_point last_log_{};
  unsigned jitter_ = 0;
};

// True for accept failures that clear only as descriptors or memory are given
// back, where trying again at once would spin.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace qb::net
