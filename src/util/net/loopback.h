#pragma once
// Listening on 127.0.0.1 at a port the system picks: every local server of
// the studio serves this machine only.

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace qb::net {

// Opens, binds and listens; answers the port given. The error is the system's text.
Result<std::uint16_t> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace qb::net
