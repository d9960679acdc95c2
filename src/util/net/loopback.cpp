/*
 * Opens a local listening socket on a system-chosen port and decides how an accept loop should
 * wait after a failed accept. The backoff object keeps its state between calls, so each loop needs
 * its own.
 */
#include "util/net/loopback.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

#include <cerrno>

namespace qb::net {

Result<std::uint16_t> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  // Port 0 was asked for, so the real number is known only after the bind.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  return local.port();
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  // no_descriptors is this process's own limit (EMFILE); ENFILE is the system-wide one.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::chrono::milliseconds AcceptBackoff::pause(const boost::system::error_code& ec) {
  if (!out_of_descriptors(ec)) return std::chrono::milliseconds(0);
  // 50-100 ms, varied so that several listeners out of descriptors together
  // do not all try again in the same instant.
  jitter_ = jitter_ * 1103515245u + 12345u;
  // Gives 50 to 100 inclusive. From jitter_ = 0 the first pause is 50 ms, the second 73.
  return std::chrono::milliseconds(50 + (jitter_ >> 16) % 51);
}

bool AcceptBackoff::should_log() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_log_ < std::chrono::seconds(1)) return false;
  last_log_ = now;
  return true;
}

}  // namespace qb::net
