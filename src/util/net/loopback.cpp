#include "util/net/loopback.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

namespace qb::net {

Result<std::uint16_t> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  return local.port();
}

}  // namespace qb::net
